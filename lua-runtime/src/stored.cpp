#include "lua_runtime/stored.hpp"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "internal.hpp"
#include "lua_runtime/parser.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/pools.hpp"

namespace lua::task {

namespace {

/// Writing a program file waits for the disk (fsync): done here, never on the path of the program. One thread,
/// so the files are written in the order the programs came.
constinit util::ProcessPool g_program_files{"lua-files", 1};

/// The texts of the received programs whose files are still to be written, by program name, and what they hold.
/// Never destroyed: the files' thread may still finish a write while the static destructors run.
struct Unwritten {
  struct Text {
    std::shared_ptr<const std::string> code;
    std::string from;  // the peer address whose bytes it counts in
  };
  std::mutex mutex;
  std::map<std::string, Text, std::less<>> texts;         // guarded by mutex
  std::map<std::string, std::size_t, std::less<>> from;  // bytes by peer address, none at 0; guarded by mutex
  std::size_t bytes = 0;                                  // guarded by mutex
};
Unwritten& unwritten() {
  static auto* u = new Unwritten;
  return *u;
}

static_assert(kUnwrittenPerPeer >= lua::parser::LuaPreParser::kMaxBuffer && kUnwrittenTotal >= kUnwrittenPerPeer,
              "an address with nothing waiting must be able to send a program of the largest size");

/// Why a text of `size` bytes from `from` may not wait for its file now, or nothing. With the lock held.
std::optional<std::string> beyond_bound(const Unwritten& u, std::string_view from, std::size_t size) {
  const auto it = u.from.find(from);
  const std::size_t of_peer = it != u.from.end() ? it->second : 0;
  if (of_peer + size > kUnwrittenPerPeer) {
    return fmt::format("lua program of {} bytes refused: the programs from {} waiting for their files to be "
                       "written hold {} bytes, and at most {} may wait; send it again once they are written",
                       size, from, of_peer, kUnwrittenPerPeer);
  }
  if (u.bytes + size > kUnwrittenTotal) {
    return fmt::format("lua program of {} bytes refused: the programs waiting for their files to be written hold "
                       "{} bytes, and at most {} may wait; send it again once they are written",
                       size, u.bytes, kUnwrittenTotal);
  }
  return std::nullopt;
}

/// The text `name` has been written or has failed to be: it leaves memory.
void forget(const std::string& name) {
  Unwritten& u = unwritten();
  std::lock_guard lock(u.mutex);
  const auto it = u.texts.find(name);
  if (it == u.texts.end()) return;
  const std::size_t size = it->second.code->size();
  u.bytes -= size;
  if (const auto f = u.from.find(it->second.from); f != u.from.end() && (f->second -= size) == 0) u.from.erase(f);
  u.texts.erase(it);
}

/// Writes the file of the received program `name` unless it holds `code` already; on the files' thread.
void write_program(const std::string& name, const std::string& code) {
  const std::filesystem::path dir = util::paths::sys("/data/user/file/.dir_/.lua");
  const std::filesystem::path path = dir / (name + ".lua");
  if (const auto kept = util::fs::read_file(path); kept && *kept == code) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto w = util::fs::write_file_atomic(path, code); !w) {
    util::log::warn("lua::task", "failed to store program {}: {}", name, w.error().message());
  }
}

}  // namespace

std::shared_ptr<const std::string> unwritten_program(std::string_view name) {
  Unwritten& u = unwritten();
  std::lock_guard lock(u.mutex);
  const auto it = u.texts.find(name);
  return it != u.texts.end() ? it->second.code : nullptr;
}

namespace detail {
void on_program_files(std::function<void()> f) { boost::asio::post(g_program_files.get(), std::move(f)); }
}  // namespace detail

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 15];
  }
  return out;
}

std::expected<Received, std::string> to_proto(const LuaTask& t, bool simu, bool parallel, std::string_view from) {
  const std::string name = ".raw." + md5_hex(t.code);
  auto code = std::make_shared<const std::string>(t.code);  // copied before the lock, which others wait for
  {
    Unwritten& u = unwritten();
    std::lock_guard lock(u.mutex);
    if (const auto it = u.texts.find(name); it != u.texts.end()) {
      code = it->second.code;  // its file is queued already, with the same text
    } else {
      if (auto why = beyond_bound(u, from, code->size())) return std::unexpected(std::move(*why));
      u.texts.emplace(name, Unwritten::Text{code, std::string(from)});
      if (!code->empty()) u.from[std::string(from)] += code->size();
      u.bytes += code->size();
      boost::asio::post(g_program_files.get(), [name] {
        if (const auto text = unwritten_program(name)) write_program(name, *text);
        forget(name);
      });
    }
  }
  orvik::task::Task r;
  r.set_id(0);
  r.set_event_id(t.id);
  r.set_name(name);
  r.set_dir("");
  for (const auto& p : t.params) r.add_params(p);
  r.set_loop_to(t.loop_to);
  r.set_loop_count(0);
  r.set_state(orvik::task::WAIT);
  r.set_kind(orvik::task::LUA);
  r.set_pre_pause(0);
  r.set_is_parallel(parallel);
  r.set_is_simu(simu);
  return Received{std::move(r), std::move(code)};
}

}  // namespace lua::task
