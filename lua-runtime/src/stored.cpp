#include "lua_runtime/stored.hpp"

#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

/// The received programs' files on disk as the files' thread knows them, so that a program beyond the bound
/// costs no scan of the programs' directory: their sizes, and their ages (the order in which this process wrote
/// or received again each one, newest highest; files it has not written since it started are older than all of
/// them, in the order of their times on disk, whose clock may give files written in the same tick the same time).
/// Built by one scan of the directory, then kept true by the directory's change notices (inotify), which name
/// every file created, written, renamed, touched or removed there, by this process or any other (the user file
/// area's operations, a restore): each file named is looked at again, on its own. A scan is made again when the
/// notices cannot tell (the queue overflowed, the directory was removed, renamed or replaced: one stat of it a
/// pass sees another one at its path), and every pass when notices cannot be had. On "lua-files" only.
class KeptFiles {
 public:
  std::size_t count() const { return files_.size(); }
  std::uintmax_t bytes() const { return bytes_; }

  /// Takes in what changed on disk since the last pass.
  void refresh() {
    struct stat dir{};
    if (::stat(dir_.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
      forget_all();  // nothing to keep: scanned again once it is back
      return;
    }
    if (!watched_ || dir.st_dev != dev_ || dir.st_ino != ino_ || !take_notices()) scan(dir);
  }

  /// This process has written the file of `name`, or received it again: the newest.
  void written(const std::string& name) {
    look_at(name);
    if (const auto it = files_.find(name); it != files_.end()) set_age(it, ++written_);
  }

  /// Removes the oldest files for which `may_go` holds, while there are more than `count` files or `bytes` bytes;
  /// `go` removes one and says whether it is gone. The names removed.
  template <class MayGo, class Go>
  std::vector<std::string> trim(std::size_t count, std::uintmax_t bytes, MayGo may_go, Go go) {
    std::vector<std::string> removed;
    for (auto it = oldest_.begin(); it != oldest_.end() && (files_.size() > count || bytes_ > bytes);) {
      const std::string name(std::get<2>(*it));
      if (!may_go(name) || !go(name)) {
        ++it;
        continue;
      }
      it = oldest_.erase(it);
      const auto f = files_.find(name);
      bytes_ -= f->second.size;
      files_.erase(f);
      removed.push_back(name);
    }
    return removed;
  }

 private:
  struct File {
    std::uintmax_t size = 0;
    std::uint64_t order = 0;  // this process's order of writing; 0 for a file it has not written
    std::int64_t time = 0;    // the time on disk, in ns
  };
  using Files = std::map<std::string, File, std::less<>>;
  using Age = std::tuple<std::uint64_t, std::int64_t, std::string_view>;  // the name a key of files_

  static constexpr std::uint32_t kNotices = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                            IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

  /// The program name of a directory entry that is a received program's file; none otherwise.
  static std::optional<std::string_view> program_of(std::string_view file) {
    constexpr std::string_view kTail = ".lua";
    if (!file.ends_with(kTail)) return std::nullopt;
    file.remove_suffix(kTail.size());
    return is_received_name(file) ? std::optional(file) : std::nullopt;
  }

  /// Reads the notices queued; false when a scan must be made instead. Each file named is looked at again.
  bool take_notices() {
    alignas(inotify_event) char buf[16384];
    std::set<std::string, std::less<>> named;
    for (;;) {
      const ssize_t n = ::read(notices_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) return false;
        if (e->wd != watch_) continue;  // of a watch given up
        if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return false;
        if (e->len == 0) continue;
        if (const auto name = program_of(e->name)) named.emplace(*name);
      }
    }
    for (const auto& name : named) look_at(name);
    return true;
  }

  /// Scans the directory `dir` (as stat gave it), watched from now on; the ages this process gave stay.
  void scan(const struct stat& dir) {
    int failed = 0;  // the error that leaves it unwatched
    if (notices_ < 0 && (notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0) failed = errno;
    watched_ = false;
    if (notices_ >= 0) {
      if (watch_ >= 0) (void)::inotify_rm_watch(notices_, watch_);
      if ((watch_ = ::inotify_add_watch(notices_, dir_.c_str(), kNotices)) < 0) failed = errno;
      // What is queued is older than the scan below. A directory replaced since the stat is watched while the
      // one of the stat is recorded: the next pass sees them differ and scans again.
      alignas(inotify_event) char buf[16384];
      while (::read(notices_, buf, sizeof buf) > 0) {
      }
      watched_ = watch_ >= 0;
    }
    if (!watched_ && !told_) {
      told_ = true;
      util::log::warn("lua::task", "the programs' directory cannot be watched ({}): it is scanned for every program",
                      std::strerror(failed));
    }
    dev_ = dir.st_dev;
    ino_ = dir.st_ino;
    Files before = std::move(files_);
    files_.clear();
    oldest_.clear();
    bytes_ = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      const auto name = program_of(file);
      if (!name) continue;
      const auto was = before.find(*name);
      look_at(std::string(*name), was != before.end() ? was->second.order : 0);
    }
  }

  /// Looks at the file of `name` on disk again: known with its size and time, or, gone, forgotten. `order` for a
  /// file not known yet.
  void look_at(const std::string& name, std::uint64_t order = 0) {
    const auto it = files_.find(name);
    struct stat st{};
    if (::stat((dir_ / (name + ".lua")).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (it != files_.end()) {
        oldest_.erase(age_of(*it));
        bytes_ -= it->second.size;
        files_.erase(it);
      }
      return;
    }
    const std::int64_t time = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (it == files_.end()) {
      const auto added = files_.emplace(name, File{size, order, time}).first;
      oldest_.insert(age_of(*added));
      bytes_ += size;
      return;
    }
    bytes_ = bytes_ - it->second.size + size;
    it->second.size = size;
    oldest_.erase(age_of(*it));
    it->second.time = time;
    oldest_.insert(age_of(*it));
  }

  void set_age(Files::iterator it, std::uint64_t order) {
    oldest_.erase(age_of(*it));
    it->second.order = order;
    oldest_.insert(age_of(*it));
  }

  static Age age_of(const Files::value_type& f) { return {f.second.order, f.second.time, f.first}; }

  void forget_all() {
    files_.clear();
    oldest_.clear();
    bytes_ = 0;
    watched_ = false;
  }

  const std::filesystem::path dir_ = program_path("x").parent_path();
  Files files_;
  std::set<Age> oldest_;     // files_ by age, the oldest first
  std::uintmax_t bytes_ = 0;  // of files_
  std::uint64_t written_ = 0;  // the last order given
  int notices_ = -1;          // the inotify instance; -1 while none could be had
  int watch_ = -1;            // its watch of the directory
  bool watched_ = false;      // the notices tell every change of the directory files_ was scanned from
  dev_t dev_ = 0;             // that directory's
  ino_t ino_ = 0;
  bool told_ = false;         // that it cannot be watched
};

KeptFiles& kept_files() {
  static auto* kept = new KeptFiles;  // never destroyed: the files' thread may still work at the exit
  return *kept;
}

/// Keeps the received programs' files within the bound: beyond kKeptPrograms files or kKeptProgramBytes bytes,
/// the oldest that no program holds and no task that has not ended names are removed until it holds, and noted
/// (note_removed). Files that must stay count but are never removed. On "lua-files".
void keep_within_bound() {
  KeptFiles& kept = kept_files();
  kept.refresh();
  if (kept.count() <= kKeptPrograms && kept.bytes() <= kKeptProgramBytes) return;
  const auto removed = kept.trim(
      kKeptPrograms, kKeptProgramBytes, [](const std::string& name) { return !needed(name); },
      [](const std::string& name) {
        std::error_code rm;
        if (!std::filesystem::remove(program_path(name), rm) && rm) {
          util::log::warn("lua::task", "failed to remove program {}: {}", name, rm.message());
          return false;
        }
        return true;
      });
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
    kept_files().written(name);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto w = util::fs::write_file_atomic(path, code); !w) {
    util::log::warn("lua::task", "failed to store program {}: {}", name, w.error().message());
    return;
  }
  kept_files().written(name);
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
