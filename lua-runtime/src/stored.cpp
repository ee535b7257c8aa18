#include "lua_runtime/stored.hpp"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal.hpp"
#include "lua_runtime/parser.hpp"
#include "rc/task/exec.hpp"
#include "rc/tool.hpp"
#include "rc/velmar.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/pools.hpp"

namespace lua::task {

namespace {

/// Writing a program file waits for the disk (fsync): done here, never on the path of the program. One thread,
/// so the files are written in the order the programs came.
constinit util::ProcessPool g_program_files{"lua-files", 1};

/// Bytes counted by peer address (none at 0) and in all.
struct Counted {
  std::map<std::string, std::size_t, std::less<>> from;
  std::size_t bytes = 0;

  std::size_t of(std::string_view peer) const {
    const auto it = from.find(peer);
    return it != from.end() ? it->second : 0;
  }
  void add(std::string_view peer, std::size_t n) {
    if (n == 0) return;
    from[std::string(peer)] += n;
    bytes += n;
  }
  void remove(std::string_view peer, std::size_t n) {
    bytes -= n;
    if (const auto f = from.find(peer); f != from.end() && (f->second -= n) == 0) from.erase(f);
  }
};

/// What received programs wait for, in the words of a refusal.
struct Wait {
  std::string_view waiting;  // "waiting for ..."
  std::string_view when;     // "send it again once ..."
};
constexpr Wait kForFiles{"waiting for their files to be written", "they are written"};
constexpr Wait kForTurn{"waiting for their turn on the virtual machine", "they have started"};

/// The received programs waiting: the texts whose files are still to be written, by program name, and what they
/// hold; and the programs waiting for their turn on a virtual machine (each counted until its place is given
/// back). Never destroyed: the files' thread may still finish a write, and a client drop a place, while the static
/// destructors run.
struct Waiting {
  struct Text {
    std::shared_ptr<const std::string> code;
    std::string from;  // the peer address whose bytes it counts in
  };
  std::mutex mutex;
  std::map<std::string, Text, std::less<>> texts;  // guarded by mutex
  Counted files;                                    // the texts' bytes; guarded by mutex
  Counted turns;                                    // guarded by mutex
  std::map<std::string, std::size_t, std::less<>> held;  // guarded by mutex: the holds of each program's file
};
Waiting& waiting() {
  static auto* u = new Waiting;
  return *u;
}

static_assert(kUnwrittenPerPeer >= lua::parser::LuaPreParser::kMaxBuffer && kUnwrittenTotal >= kUnwrittenPerPeer,
              "an address with nothing waiting must be able to send a program of the largest size");

/// Why a program counting `size` bytes from `from` may not wait as `wait` says now, or nothing: the one rule of
/// what received programs may hold while they wait. With the lock held.
std::optional<std::string> beyond_bound(const Counted& c, const Wait& wait, std::string_view from, std::size_t size,
                                        std::size_t counts) {
  const std::size_t of_peer = c.of(from);
  if (of_peer + counts > kUnwrittenPerPeer) {
    return fmt::format("lua program of {} bytes refused: the programs from {} {} hold {} bytes, and at most {} may "
                       "wait; send it again once {}",
                       size, from, wait.waiting, of_peer, kUnwrittenPerPeer, wait.when);
  }
  if (c.bytes + counts > kUnwrittenTotal) {
    return fmt::format("lua program of {} bytes refused: the programs {} hold {} bytes, and at most {} may wait; "
                       "send it again once {}",
                       size, wait.waiting, c.bytes, kUnwrittenTotal, wait.when);
  }
  return std::nullopt;
}

/// A program's place among those waiting for their turn: given back when the last holder drops it.
struct Turn {
  explicit Turn(std::string_view f) : from(f) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (bytes == 0) return;
    Waiting& u = waiting();
    std::lock_guard lock(u.mutex);
    u.turns.remove(from, bytes);
  }
  std::string from;
  std::size_t bytes = 0;  // what it counts once taken; guarded by the registry's mutex until then
};

std::filesystem::path program_path(std::string_view name) {
  return util::paths::sys("/data/user/file/.dir_/.lua") / (std::string(name) + ".lua");
}

/// Whether a task that has not ended names the received program `name` (a start by its name reads its file).
bool named_by_task(std::string_view name) {
  velmar::tool::Tool* tool = velmar::get_tool();
  if (tool == nullptr) return false;
  return tool->task.has_task([&](const orvik::task::Task& t) {
    return !::task::exec::is_final(t.state()) && t.dir().empty() && t.name() == name;
  });
}

/// Whether the file of the received program `name` is needed: a hold of it lives, or a task names it. On
/// "lua-files".
bool needed(std::string_view name) {
  {
    Waiting& u = waiting();
    std::lock_guard lock(u.mutex);
    if (u.held.contains(name)) return true;
  }
  return named_by_task(name);
}

/// Removes the file of the received program `name`; on "lua-files".
void remove_program(std::string_view name) {
  std::error_code ec;
  // Nothing to remove: no file, or no directory to hold one.
  if (!std::filesystem::remove(program_path(name), ec) && ec && ec != std::errc::no_such_file_or_directory &&
      ec != std::errc::not_a_directory) {
    util::log::warn("lua::task", "failed to remove program {}: {}", name, ec.message());
  }
}

/// The last hold of the file of `name` has gone: the file goes too unless it is needed again, or its text still
/// waits to be written (whose write decides).
void settle(const std::string& name) {
  {
    Waiting& u = waiting();
    std::lock_guard lock(u.mutex);
    if (u.texts.contains(name)) return;
  }
  if (!needed(name)) remove_program(name);
}

/// A hold of a received program's file: the file is kept while one lives.
struct Hold {
  explicit Hold(std::string n) : name(std::move(n)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    if (!counted) return;
    Waiting& u = waiting();
    std::lock_guard lock(u.mutex);
    const auto it = u.held.find(name);
    if (it == u.held.end() || --it->second > 0) return;
    u.held.erase(it);
    boost::asio::post(g_program_files.get(), [name = std::move(name)] { settle(name); });
  }
  std::string name;
  bool counted = false;  // guarded by the registry's mutex until it is taken
};

/// The text `name` has been written or has failed to be: it leaves memory.
void forget(const std::string& name) {
  Waiting& u = waiting();
  std::lock_guard lock(u.mutex);
  const auto it = u.texts.find(name);
  if (it == u.texts.end()) return;
  u.files.remove(it->second.from, it->second.code->size());
  u.texts.erase(it);
}

/// Writes the file of the received program `name` unless it holds `code` already; on the files' thread.
void write_program(const std::string& name, const std::string& code) {
  const std::filesystem::path path = program_path(name);
  const std::filesystem::path dir = path.parent_path();
  if (const auto kept = util::fs::read_file(path); kept && *kept == code) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto w = util::fs::write_file_atomic(path, code); !w) {
    util::log::warn("lua::task", "failed to store program {}: {}", name, w.error().message());
  }
}

}  // namespace

std::shared_ptr<const std::string> unwritten_program(std::string_view name) {
  Waiting& u = waiting();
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
  const std::size_t size = code->size();
  const std::size_t turn_counts = std::max(size, kTurnLeast);
  auto turn = std::make_shared<Turn>(from);  // counts nothing until it is taken below
  auto hold = std::make_shared<Hold>(name);  // counted once taken below
  {
    Waiting& u = waiting();
    std::lock_guard lock(u.mutex);
    const auto queued = u.texts.find(name);
    if (queued == u.texts.end()) {
      if (auto why = beyond_bound(u.files, kForFiles, from, size, size)) return std::unexpected(std::move(*why));
    }
    if (auto why = beyond_bound(u.turns, kForTurn, from, size, turn_counts)) return std::unexpected(std::move(*why));
    u.turns.add(from, turn_counts);
    turn->bytes = turn_counts;
    ++u.held[name];
    hold->counted = true;
    if (queued != u.texts.end()) {
      code = queued->second.code;  // its file is queued already, with the same text
    } else {
      u.texts.emplace(name, Waiting::Text{code, std::string(from)});
      u.files.add(from, size);
      boost::asio::post(g_program_files.get(), [name] {
        if (const auto text = unwritten_program(name)) {
          // A program that has ended by now needs no file: not written, and one of the same text goes.
          if (needed(name)) {
            write_program(name, *text);
          } else {
            remove_program(name);
          }
        }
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
  return Received{std::move(r), std::move(code), std::shared_ptr<const void>(std::move(turn)),
                  std::shared_ptr<const void>(std::move(hold))};
}

void remove_unneeded_programs() {
  boost::asio::post(g_program_files.get(), [] {
    const std::filesystem::path dir = program_path("x").parent_path();
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      constexpr std::string_view kHead = ".raw.", kTail = ".lua";
      if (file.size() != kHead.size() + 32 + kTail.size() || !file.starts_with(kHead) || !file.ends_with(kTail)) {
        continue;
      }
      const std::string name = file.substr(0, file.size() - kTail.size());
      if (std::ranges::all_of(std::string_view(name).substr(kHead.size()),
                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        names.push_back(name);
      }
    }
    for (const auto& name : names) settle(name);
  });
}

TurnsHeld turns_held(std::string_view from) {
  Waiting& u = waiting();
  std::lock_guard lock(u.mutex);
  return {u.turns.of(from), u.turns.bytes};
}

}  // namespace lua::task
