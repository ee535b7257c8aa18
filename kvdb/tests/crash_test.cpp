// What a start shows never goes back in time, however often the process that writes the stores is killed: a child
// sets and removes keys of a store root's databases, creates and renames named directories and flushes, and is
// killed with SIGKILL at a moment chosen at random; at each reopen every key holds what the last successful flush
// made durable or something written after it, and never anything older than what an earlier reopen showed.
//
// The case below is the bounded one the suite runs. ORVIK_KVDB_CRASH_ROUNDS raises its number of kills, and
// ORVIK_KVDB_CRASH_BURNERS starts that many processes that spin beside it on the cores it may use (run it under
// `taskset -c 0,1` to share two cores): a loaded machine delays the writers' threads against one another, which
// is where a kill finds the states a quiet machine seldom shows (kvdb/README.md).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <orvik/db.pb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kvdb/dbs.hpp"
#include "kvdb/testing/disk.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_root.hpp"

namespace orvik_kvdb::dbs {
namespace file_crash_test {
namespace {

using namespace std::chrono_literals;

constexpr int kKeys = 12;
// A fresh store root after this many kills, so that directories keep being created (a root holds 20 at most).
constexpr int kRoundsPerRoot = 8;

std::string key_name(int k) { return "k" + std::to_string(k); }

// A value names the change that wrote it (its number among every change of the run), the database and the key it
// was written to; a padding of its own length follows, so that values differ in size.
std::string value_of(std::uint64_t seq, std::uint32_t id, std::string_view key) {
  return fmt::format("{}:{}:{}:", seq, id, key) + std::string(seq * 7919 % 1500, 'v');
}

struct Decoded {
  std::uint64_t seq = 0;
  std::uint32_t id = 0;
  std::string key;
};
std::optional<Decoded> decode(std::string_view v) {
  Decoded d;
  const auto field = [&](auto& out) {
    const auto colon = v.find(':');
    if (colon == std::string_view::npos) return false;
    const auto part = v.substr(0, colon);
    v.remove_prefix(colon + 1);
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::string>) {
      out = std::string(part);
      return true;
    } else {
      return std::from_chars(part.data(), part.data() + part.size(), out).ec == std::errc{};
    }
  };
  if (!field(d.seq) || !field(d.id) || !field(d.key)) return std::nullopt;
  return d;
}

using Entries = std::vector<std::pair<std::string, std::uint32_t>>;

Entries entries_of(const orvik::db::Dirs& dirs) {
  Entries out;
  for (const auto& d : dirs.dirs()) out.emplace_back(d.name(), d.id());
  return out;
}

// The number the root gives the next directory of `table`.
std::uint32_t next_id(const Entries& table) {
  const auto used = [&](std::uint32_t n) {
    return std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.second == n; });
  };
  auto id = static_cast<std::uint32_t>(table.size()) + 1;
  if (used(id)) {
    for (id = 1; used(id); ++id) {
    }
  }
  return id;
}

// ---- The child: changes the stores until it is killed, noting each change before it makes it -------------------

class Notes {
 public:
  explicit Notes(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  // One line per write: whatever the kill interrupts, every line before it is whole.
  void line(const std::string& text) {
    const std::string l = text + "\n";
    if (fd_ < 0 || ::write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) ::_exit(5);
  }
  [[noreturn]] void fail(const std::string& why) {
    line("X " + why);
    ::_exit(6);
  }

 private:
  int fd_;
};

[[noreturn]] void play(const std::filesystem::path& store, const std::filesystem::path& notes_file,
                       std::uint64_t seq, std::uint64_t seed, int ready_fd) {
  Notes notes(notes_file);
  auto dbs = Dbs::open(store);
  Entries table = entries_of(dbs->get_dirs());
  const char b = 1;
  if (::write(ready_fd, &b, 1) != 1) ::_exit(4);
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto name_of = [](const std::string& n) { return n.empty() ? std::string("/") : n; };
  const auto ok = [&](const Changed& c, const char* what) {
    if (!c) notes.fail(fmt::format("{} refused: {}", what, display(c.error())));
  };
  // Paced, so that the writers' own passes (every flush period) come between the changes as well as the flushes:
  // which of two stores writes first is then the disk's and the scheduler's choice.
  std::size_t flush_in = 20 + pick(100);
  for (;; std::this_thread::sleep_for(std::chrono::microseconds(pick(2000)))) {
    const std::size_t roll = pick(1000);
    if (roll < 15 && table.size() < kMaxDirs) {
      std::string name;
      do {
        name = "d" + std::to_string(pick(1000));
      } while (std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.first == name; }));
      const std::uint32_t id = next_id(table);
      notes.line(fmt::format("C {} {} {}", ++seq, name, id));
      if (!dbs->create_dir(name)) notes.fail("create_dir " + name + " failed");
      table.emplace_back(name, id);
      if (auto db = dbs->db(name); !db || db->dir() != store / std::to_string(id)) {
        notes.fail(fmt::format("{} is not database {}", name, id));
      }
      continue;
    }
    if (roll < 21 && !table.empty()) {
      auto& entry = table[pick(table.size())];
      std::string to;
      do {
        to = "r" + std::to_string(pick(1000));
      } while (std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.first == to; }));
      notes.line(fmt::format("U {} {} {}", ++seq, entry.first, to));
      if (!dbs->update_dir(entry.first, to)) notes.fail("update_dir " + entry.first + " failed");
      entry.first = to;
      continue;
    }
    if (--flush_in == 0) {
      // Every database of the table, as the daemon's stores would all be: what was changed before is durable.
      const std::uint64_t before = seq;
      bool all = dbs->db("")->flush(60s);
      for (const auto& [name, id] : table) all = dbs->db(name)->flush(60s) && all;
      if (!all) notes.fail("a flush failed");
      notes.line(fmt::format("D {}", before));
      flush_in = 20 + pick(100);
      continue;
    }
    const std::string dir = pick(10) < 3 || table.empty() ? std::string() : table[pick(table.size())].first;
    const std::uint32_t id =
        dir.empty() ? 0
                    : std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == dir; })->second;
    const std::string key = key_name(static_cast<int>(pick(kKeys)));
    auto db = dbs->db(dir);
    if (!db) notes.fail("no database for " + name_of(dir));
    if (roll < 700) {
      notes.line(fmt::format("S {} {} {}", ++seq, name_of(dir), key));
      ok(db->set(key, Bytes::copy_of(value_of(seq, id, key))), "set");
    } else {
      notes.line(fmt::format("R {} {} {}", ++seq, name_of(dir), key));
      ok(db->remove(key), "remove");
    }
  }
}

// ---- The parent: what each key may show at a reopen -------------------------------------------------------------

// One state of a key: written (present) or removed by the change `seq`; a directory's keys are absent from its
// creation on.
struct Version {
  std::uint64_t seq = 0;
  bool present = false;
};
// A directory as the run knows it: database 0 (created 0) or a named one, by the change that created it.
struct Dir {
  std::string name;
  std::uint32_t id = 0;
  std::uint64_t created = 0;
  bool operator==(const Dir&) const = default;
};
struct Table {
  std::uint64_t seq = 0;
  std::vector<Dir> dirs;
};

class Model {
 public:
  /// What the children did: changes begun and flushes ended.
  std::pair<std::uint64_t, std::uint64_t> done() const { return {changes_, flushes_}; }
  /// The run's next change number.
  std::uint64_t next_seq() const { return seq_; }

  /// Takes the notes of a killed child. False, with the reason, when the child said it went wrong.
  bool take_notes(const std::string& text, std::string& why) {
    std::istringstream in(text);
    std::string line;
    std::uint64_t last = seq_;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "X") {
        why = line;
        return false;
      }
      std::uint64_t seq = 0;
      words >> seq;
      if (kind == "D") {
        durable_ = seq;
        ++flushes_;
        continue;
      }
      ++changes_;
      last = seq;
      Table next = tables_.back();
      next.seq = seq;
      if (kind == "C") {
        Dir d;
        words >> d.name >> d.id;
        d.created = seq;
        next.dirs.push_back(d);
        tables_.push_back(next);
      } else if (kind == "U") {
        std::string from, to;
        words >> from >> to;
        for (auto& d : next.dirs) {
          if (d.name == from) d.name = to;
        }
        tables_.push_back(next);
      } else if (kind == "S" || kind == "R") {
        std::string dir, key;
        words >> dir >> key;
        const Dir* d = find(tables_.back(), dir == "/" ? "" : dir);
        if (d == nullptr) {
          why = "a change of an unknown directory: " + line;
          return false;
        }
        state(*d, key).versions.push_back({seq, kind == "S"});
      }
    }
    seq_ = last + 1;
    return true;
  }

  /// Checks what the reopened root `dbs` shows against what it may show, then takes it as the state the next
  /// child starts from. Every fault found is added to `faults`.
  void check(Dbs& dbs, int round, std::vector<std::string>& faults) {
    const Entries seen = entries_of(dbs.get_dirs());
    // The table is a key of database 0 as any other: durable at the last flush, never older than last shown.
    const Table* shown = nullptr;
    const std::uint64_t table_floor = floor_of(table_seqs(), durable_, tables_.front().seq);
    for (const auto& t : tables_) {
      if (t.seq < table_floor) continue;
      Entries e;
      for (const auto& d : t.dirs) e.emplace_back(d.name, d.id);
      if (e == seen) {
        shown = &t;
        break;
      }
    }
    if (shown == nullptr) {
      faults.push_back(fmt::format("round {}: the directory table {} is none the changes since change {} made",
                                   round, describe(seen), table_floor));
      return;
    }
    std::map<std::pair<std::uint64_t, std::string>, KeyState> kept;
    std::vector<Dir> dirs = shown->dirs;
    dirs.insert(dirs.begin(), Dir{"", 0, 0});
    for (const Dir& d : dirs) {
      const auto db = dbs.db(d.name);
      if (!db) {
        faults.push_back(fmt::format("round {}: directory {:?} of the table has no database", round, d.name));
        continue;
      }
      for (const auto& key : db->scan_keys([](std::string_view) { return true; })) {
        if (key == "list_dir" && d.id == 0) continue;
        if (key.size() < 2 || key[0] != 'k' || std::stoi(key.substr(1)) >= kKeys) {
          faults.push_back(fmt::format("round {}: database {} holds a key never written: {:?}", round, d.id, key));
        }
      }
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = key_name(k);
        KeyState& ks = state(d, key);
        const std::uint64_t floor = floor_of(ks.seqs(), durable_, ks.floor);
        const auto value = db->get(key);
        std::optional<Version> match;
        if (value) {
          const auto v = decode(value->view());
          if (!v || v->id != d.id || v->key != key) {
            faults.push_back(fmt::format("round {}: {} of database {} holds another key's value: {:?}", round, key,
                                         d.id, value->view().substr(0, 40)));
            continue;
          }
          for (const auto& ver : ks.versions) {
            if (ver.present && ver.seq == v->seq && ver.seq >= floor) match = ver;
          }
          if (!match) {
            faults.push_back(fmt::format(
                "round {}: {} of directory {:?} (database {}) holds the value of change {}, older than change {} "
                "that the last flush or an earlier start showed (it may show: {})",
                round, key, d.name, d.id, v->seq, floor, ks.describe(floor)));
            continue;
          }
        } else {
          for (const auto& ver : ks.versions) {
            if (!ver.present && ver.seq >= floor) {
              match = ver;
              break;
            }
          }
          if (!match) {
            faults.push_back(fmt::format(
                "round {}: {} of directory {:?} (database {}) is missing, while change {} that the last flush or "
                "an earlier start showed holds it (it may show: {})",
                round, key, d.name, d.id, floor, ks.describe(floor)));
            continue;
          }
        }
        kept[{d.created, key}] = KeyState{{*match}, match->seq};
      }
    }
    // What was shown is on disk: the next child starts from it, and no later start may show anything older.
    keys_ = std::move(kept);
    tables_ = {Table{shown->seq, shown->dirs}};
    durable_ = 0;
  }

 private:
  struct KeyState {
    std::vector<Version> versions;
    std::uint64_t floor = 0;  // nothing older may be shown
    std::vector<std::uint64_t> seqs() const {
      std::vector<std::uint64_t> s;
      for (const auto& v : versions) s.push_back(v.seq);
      return s;
    }
    std::string describe(std::uint64_t from) const {
      std::string out;
      for (const auto& v : versions) {
        if (v.seq >= from) out += fmt::format("{}{}{} ", v.present ? "set " : "removed ", v.seq, "");
      }
      return out;
    }
  };

  // The oldest state that may be shown: the one the last flush made durable, and never older than `floor`.
  static std::uint64_t floor_of(const std::vector<std::uint64_t>& seqs, std::uint64_t durable, std::uint64_t floor) {
    std::uint64_t at_flush = 0;
    for (const auto s : seqs) {
      if (s <= durable) at_flush = std::max(at_flush, s);
    }
    return std::max(at_flush, floor);
  }
  std::vector<std::uint64_t> table_seqs() const {
    std::vector<std::uint64_t> s;
    for (const auto& t : tables_) s.push_back(t.seq);
    return s;
  }
  static const Dir* find(const Table& t, const std::string& name) {
    static const Dir zero{"", 0, 0};
    if (name.empty()) return &zero;
    for (const auto& d : t.dirs) {
      if (d.name == name) return &d;
    }
    return nullptr;
  }
  KeyState& state(const Dir& d, const std::string& key) {
    auto [it, made] = keys_.try_emplace({d.created, key});
    // A directory's keys are absent from its creation on.
    if (made) it->second = KeyState{{Version{d.created, false}}, d.created};
    return it->second;
  }
  static std::string describe(const Entries& e) {
    std::string out = "[";
    for (const auto& [name, id] : e) out += fmt::format(" {}={}", name, id);
    return out + " ]";
  }

  std::uint64_t seq_ = 1;
  std::uint64_t durable_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t flushes_ = 0;
  std::vector<Table> tables_{Table{}};
  std::map<std::pair<std::uint64_t, std::string>, KeyState> keys_;
};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Processes that spin on the cores this one may use, ended with it.
class Burners {
 public:
  explicit Burners(int n) {
    for (int i = 0; i < n; ++i) {
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Burners() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Burners(const Burners&) = delete;
  Burners& operator=(const Burners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

TEST(Crash, WhatAStartShowsNeverGoesBackInTime) {
  const int rounds = env_int("ORVIK_KVDB_CRASH_ROUNDS", 24);
  const Burners burners(env_int("ORVIK_KVDB_CRASH_BURNERS", 0));
  test_support::TempRoot root;
  const auto store = root.path() / "data/user/db";
  const auto notes = root.path() / "notes";
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> kill_after_us(0, 700'000);
  Model model;
  std::vector<std::string> faults;
  std::uint64_t changes = 0;
  std::uint64_t flushes = 0;
  const auto count = [&] {
    changes += model.done().first;
    flushes += model.done().second;
  };
  int round = 0;
  for (; round < rounds && faults.empty(); ++round) {
    if (round % kRoundsPerRoot == 0) {
      count();
      std::filesystem::remove_all(root.path() / "data");
      model = Model{};
    }
    std::filesystem::remove(notes);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    testing::end_sync_threads();  // the child starts its own
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      play(store, notes, model.next_seq() - 1, 1000 + static_cast<std::uint64_t>(round), ready[1]);
    }
    ::close(ready[1]);
    char b = 0;
    const bool opened = ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    if (opened) std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string why;
    ASSERT_TRUE(model.take_notes(test_support::read_text(notes), why)) << "round " << round << ": " << why;
    ASSERT_TRUE(opened && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the child ended by itself, status " << status;
    auto dbs = Dbs::open(store);
    model.check(*dbs, round, faults);
  }
  count();
  std::printf("note: %d kill(s), %llu change(s) begun, %llu flush(es) ended\n", round,
              static_cast<unsigned long long>(changes), static_cast<unsigned long long>(flushes));
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace file_crash_test
}  // namespace orvik_kvdb::dbs
