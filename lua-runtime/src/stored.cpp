#include "lua_runtime/stored.hpp"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <map>
#include <mutex>

#include "internal.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/pools.hpp"

namespace lua::task {

namespace {

/// Writing a program file waits for the disk (fsync): done here, never on the path of the program. One thread,
/// so the files are written in the order the programs came.
constinit util::ProcessPool g_program_files{"lua-files", 1};

/// The texts of the received programs whose files are still to be written, by program name. Never destroyed:
/// the files' thread may still finish a write while the static destructors run.
struct Unwritten {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> texts;  // guarded by mutex
};
Unwritten& unwritten() {
  static auto* u = new Unwritten;
  return *u;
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
  return it != u.texts.end() ? it->second : nullptr;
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

orvik::task::Task to_proto(const LuaTask& t, bool simu, bool parallel) {
  const std::string name = ".raw." + md5_hex(t.code);
  bool queue = false;
  {
    Unwritten& u = unwritten();
    std::lock_guard lock(u.mutex);
    auto [it, added] = u.texts.try_emplace(name);
    if (added) it->second = std::make_shared<const std::string>(t.code);
    queue = added;  // else its file is queued already, with the same text
  }
  if (queue) {
    boost::asio::post(g_program_files.get(), [name] {
      if (const auto code = unwritten_program(name)) write_program(name, *code);
      Unwritten& u = unwritten();
      std::lock_guard lock(u.mutex);
      u.texts.erase(name);
    });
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
  return r;
}

}  // namespace lua::task
