#include "lua_runtime/stored.hpp"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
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

/// Whether the file of the received program `name` must stay: a hold of it lives, or a task that has not ended
/// names it. On "lua-files".
bool needed(std::string_view name) {
  {
    Waiting& u = waiting();
    std::lock_guard lock(u.mutex);
    if (u.held.contains(name)) return true;
  }
  return named_by_task(name);
}

/// The programs' directory's list of the received programs removed to keep within the bound, a name a line, the
/// newest last: a start by the name of one of them is told why its file is missing. It keeps its newest part.
std::filesystem::path removed_list() { return program_path("x").parent_path() / ".raw.removed"; }
constexpr std::size_t kRemovedListMax = 64u << 10;

/// Adds `names` to the list of removed programs, keeping its newest half once it passes kRemovedListMax. A
/// failure only loses the reason a later start is given. On "lua-files".
void note_removed(const std::vector<std::string>& names) {
  if (names.empty()) return;
  const std::filesystem::path list = removed_list();
  {
    std::ofstream out(list, std::ios::app | std::ios::binary);
    for (const auto& n : names) out << n << '\n';
    if (!out) util::log::warn("lua::task", "failed to note the removed programs in {}", list.string());
  }
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(list, ec); ec || size <= kRemovedListMax) return;
  const auto all = util::fs::read_file(list);
  if (!all) return;
  std::string_view kept = *all;
  kept.remove_prefix(kept.size() - kRemovedListMax / 2);
  kept.remove_prefix(std::min(kept.size(), kept.find('\n') + 1));  // from a whole line on
  (void)util::fs::write_file_atomic(list, kept);
}

/// The order in which this process wrote or received again each received program's file, newest highest: files
/// it has not written since it started are older than all of them, in the order of their times on disk (whose
/// clock may give files written in the same tick the same time). Files no longer on disk leave it. On
/// "lua-files" only.
std::map<std::string, std::uint64_t, std::less<>>& written_order() {
  static auto* order = new std::map<std::string, std::uint64_t, std::less<>>;
  return *order;
}
std::uint64_t g_written = 0;  // the last number given in written_order; on "lua-files"

void mark_written(const std::string& name) { written_order()[name] = ++g_written; }

/// Keeps the received programs' files within the bound: beyond kKeptPrograms files or kKeptProgramBytes bytes,
/// the oldest that no program holds and no task that has not ended names are removed until it holds, and noted
/// (note_removed). Files that must stay count but are never removed. On "lua-files".
void keep_within_bound() {
  struct File {
    std::string name;
    std::uintmax_t size = 0;
    std::uint64_t order = 0;  // written_order's; 0 for a file of an earlier process
    std::filesystem::file_time_type time{};
  };
  const std::filesystem::path dir = program_path("x").parent_path();
  std::vector<File> files;
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    constexpr std::string_view kTail = ".lua";
    if (!file.ends_with(kTail) || !is_received_name(std::string_view(file).substr(0, file.size() - kTail.size()))) {
      continue;
    }
    std::error_code size_ec, time_ec;
    File f{file.substr(0, file.size() - kTail.size()), it->file_size(size_ec), 0, it->last_write_time(time_ec)};
    if (size_ec || time_ec) continue;  // gone meanwhile
    bytes += f.size;
    files.push_back(std::move(f));
  }
  auto& order = written_order();
  {
    std::set<std::string_view> on_disk;
    for (const File& f : files) on_disk.insert(f.name);
    std::erase_if(order, [&](const auto& e) { return !on_disk.contains(e.first); });
  }
  if (files.size() <= kKeptPrograms && bytes <= kKeptProgramBytes) return;
  for (auto& f : files) {
    if (const auto it = order.find(f.name); it != order.end()) f.order = it->second;
  }
  std::ranges::sort(files, [](const File& a, const File& b) {
    return std::tie(a.order, a.time, a.name) < std::tie(b.order, b.time, b.name);
  });
  std::size_t count = files.size();
  std::vector<std::string> removed;
  for (const File& f : files) {
    if (count <= kKeptPrograms && bytes <= kKeptProgramBytes) break;
    if (needed(f.name)) continue;
    std::error_code rm;
    if (!std::filesystem::remove(program_path(f.name), rm) && rm) {
      util::log::warn("lua::task", "failed to remove program {}: {}", f.name, rm.message());
      continue;
    }
    order.erase(f.name);
    removed.push_back(f.name);
    --count;
    bytes -= f.size;
  }
  note_removed(removed);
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
    // The files beyond the bound that only this hold kept may go now.
    boost::asio::post(g_program_files.get(), [] { keep_within_bound(); });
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

/// Writes the file of the received program `name` unless it holds `code` already (then it only counts as written
/// now, as the newest); on the files' thread.
void write_program(const std::string& name, const std::string& code) {
  const std::filesystem::path path = program_path(name);
  const std::filesystem::path dir = path.parent_path();
  if (const auto kept = util::fs::read_file(path); kept && *kept == code) {
    std::error_code ec;
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ec);
    mark_written(name);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto w = util::fs::write_file_atomic(path, code); !w) {
    util::log::warn("lua::task", "failed to store program {}: {}", name, w.error().message());
    return;
  }
  mark_written(name);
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
        if (const auto text = unwritten_program(name)) write_program(name, *text);
        forget(name);
        keep_within_bound();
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

void bound_received_programs() { boost::asio::post(g_program_files.get(), [] { keep_within_bound(); }); }

bool is_received_name(std::string_view name) {
  constexpr std::string_view kHead = ".raw.";
  return name.size() == kHead.size() + 32 && name.starts_with(kHead) &&
         std::ranges::all_of(name.substr(kHead.size()),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool removed_program(std::string_view name) {
  const auto list = util::fs::read_file(removed_list());
  if (!list) return false;
  for (std::size_t at = 0; at < list->size();) {
    const std::size_t eol = std::min(list->find('\n', at), list->size());
    if (std::string_view(*list).substr(at, eol - at) == name) return true;
    at = eol + 1;
  }
  return false;
}

TurnsHeld turns_held(std::string_view from) {
  Waiting& u = waiting();
  std::lock_guard lock(u.mutex);
  return {u.turns.of(from), u.turns.bytes};
}

}  // namespace lua::task
