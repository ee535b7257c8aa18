// The file store as its callers see it, beside the references: an SQLite insert-or-replace transaction (WAL,
// synchronous=NORMAL) for set, alone and in a burst of fresh keys, a std::unordered_map lookup for get; and the
// writer's passes over batches of dirty keys beside the syncfs form of the pass, also beside another program's
// unwritten data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"
#include "kvdb/reserve.hpp"
#include "kvdb/testing/disk.hpp"

namespace {

using namespace std::chrono_literals;
using orvik_kvdb::Bytes;

// A fresh directory under $TMPDIR (or /tmp), removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "orvik-kvdb-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

const std::string kKey = "kinematic/tcp";
const std::string kValue =
    "{\n  \"position\": {\n    \"x\": 0.0,\n    \"y\": 0.0,\n    \"z\": 0.12\n  },\n  \"rotation\": {\n"
    "    \"euler_zyx\": {\n      \"x\": 0.0,\n      \"y\": 0.0,\n      \"z\": 0.0\n    }\n  }\n}";

void BM_KvdbSet(benchmark::State& state) {
  TempDir dir;
  // A short period keeps the queue of a tight loop small; callers never wait for the writer either way.
  auto db = orvik_kvdb::FileDb::open(dir.path / "0", 20ms).value();
  const Bytes value = Bytes::copy_of(kValue);
  for (auto _ : state) db->set(kKey, value);
  db->flush();
}
BENCHMARK(BM_KvdbSet);

// The same while the stores keep the daemon's reserve of room on the disk (kvdb/reserve.hpp): a change counts on
// it only as far as its file's allocated blocks go, which it checks first.
void BM_KvdbSetKeepingReserve(benchmark::State& state) {
  TempDir reserve_dir;
  if (orvik_kvdb::keep_reserve(reserve_dir.path / "reserve")) state.SkipWithError("no reserve");
  BM_KvdbSet(state);
  orvik_kvdb::testing::drop_reserve();
}
BENCHMARK(BM_KvdbSetKeepingReserve);

// The SQLite reference: a table of keys and values in WAL mode, each insert a transaction of its own.
class SqliteKv {
 public:
  explicit SqliteKv(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB);", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "BEGIN", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)", -1, &put_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
  }
  SqliteKv(const SqliteKv&) = delete;
  SqliteKv& operator=(const SqliteKv&) = delete;
  ~SqliteKv() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(put_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }
  bool insert(std::string_view key, std::string_view value) {
    sqlite3_step(begin_);
    sqlite3_reset(begin_);
    sqlite3_bind_text(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(put_) == SQLITE_DONE;
    sqlite3_reset(put_);
    sqlite3_step(commit_);
    sqlite3_reset(commit_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

void BM_SqliteInsertOrReplaceTransaction(benchmark::State& state) {
  TempDir dir;
  SqliteKv db(dir.path / "kv.sqlite");
  for (auto _ : state) {
    if (!db.insert(kKey, kValue)) state.SkipWithError("sqlite insert failed");
  }
}
BENCHMARK(BM_SqliteInsertOrReplaceTransaction);

std::vector<std::string> keys_of(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("pose_" + std::to_string(i * 7919 % 100000));
  return keys;
}

void BM_KvdbGet(benchmark::State& state) {
  TempDir dir;
  auto db = orvik_kvdb::FileDb::open(dir.path / "0", 300ms).value();
  const auto keys = keys_of(1000);
  for (const auto& k : keys) db->set(k, Bytes::copy_of(kValue));
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<Bytes> v = db->get(keys[i]);
    benchmark::DoNotOptimize(v);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_KvdbGet);

void BM_UnorderedMapLookup(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  const auto keys = keys_of(1000);
  for (const auto& k : keys) map.emplace(k, kValue);
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i]);
    benchmark::DoNotOptimize(it->second.data());
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapLookup);

// The same lookup when the caller takes the value with it (a copy; the store hands out a shared reference).
void BM_UnorderedMapLookupAndCopy(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  const auto keys = keys_of(1000);
  for (const auto& k : keys) map.emplace(k, kValue);
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<std::string> v;
    if (auto it = map.find(keys[i]); it != map.end()) v = it->second;
    benchmark::DoNotOptimize(v);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapLookupAndCopy);

// The writer's pass as it was when a batch of 16 files or more was synced with one syncfs: every file staged
// without a sync, one syncfs (which also writes every other program's unwritten data on the file system), every
// file renamed in, then one directory sync; a smaller batch had each file fdatasynced before its rename. The
// reference the store's own writer is measured against.
bool syncfs_pass(const std::filesystem::path& dir, const orvik_kvdb::op::SetMany& batch) {
  struct Staged {
    std::string tmp;
    std::string name;
  };
  const bool batched = batch.values.size() >= 16;
  std::vector<Staged> staged;
  static std::uint64_t counter = 0;
  for (const auto& [key, value] : batch.values) {
    Staged s{(dir / ("~tmp." + std::to_string(counter++))).string(), (dir / orvik_kvdb::file_name_of(key)).string()};
    const int fd = ::open(s.tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const auto bytes = value.view();
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    (batched || ::fdatasync(fd) == 0);
    if (::close(fd) != 0 || !ok) return false;
    if (!batched && ::rename(s.tmp.c_str(), s.name.c_str()) != 0) return false;
    if (batched) staged.push_back(std::move(s));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool ok = staged.empty() || ::syncfs(dfd) == 0;
  for (const auto& s : staged) ok = ok && ::rename(s.tmp.c_str(), s.name.c_str()) == 0;
  ok = ok && ::fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}

enum Form : std::int64_t { kStore = 0, kSyncfs = 1 };

bool pass(Form form, const std::filesystem::path& dir, const orvik_kvdb::op::SetMany& batch) {
  return form == kStore ? orvik_kvdb::fsdb_exec(dir, batch).has_value() : syncfs_pass(dir, batch);
}

// One pass of the writer over a batch of changed keys, each replaced atomically, then one directory sync: the
// store's writer (form 0) beside the syncfs form (form 1), over the batch sizes a writer meets.
void BM_WriterPass(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  TempDir dir;
  std::filesystem::create_directories(dir.path / "0");
  orvik_kvdb::op::SetMany batch;
  for (const auto& k : keys_of(static_cast<std::size_t>(state.range(1)))) {
    batch.values.emplace(k, Bytes::copy_of(kValue));
  }
  if (!pass(form, dir.path / "0", batch)) state.SkipWithError("write failed");  // the files exist: replaced below
  for (auto _ : state) {
    if (!pass(form, dir.path / "0", batch)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
  state.SetLabel(form == kStore ? "store" : "syncfs");
}
BENCHMARK(BM_WriterPass)
    ->ArgNames({"form", "keys"})
    ->ArgsProduct({{kStore, kSyncfs}, {4, 16, 64, 256, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// One pass of 100 keys while another program has 64 MiB written and not yet synced on the same file system (put
// there before each pass, outside the timing): the pass's time is its own only when it syncs its own files.
// The store's writer (form 0) beside the syncfs form (form 1).
void BM_WriterPassBesideDirtyData(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  TempDir dir;
  std::filesystem::create_directories(dir.path / "0");
  orvik_kvdb::op::SetMany batch;
  for (const auto& k : keys_of(100)) batch.values.emplace(k, Bytes::copy_of(kValue));
  const std::string chunk(1 << 20, 'd');
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::FILE* f = std::fopen((dir.path / "other").c_str(), "wb");
      for (int i = 0; f != nullptr && i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
      if (f != nullptr) std::fclose(f);
    }
    state.ResumeTiming();
    if (!pass(form, dir.path / "0", batch)) state.SkipWithError("write failed");
  }
  state.SetLabel(form == kStore ? "store" : "syncfs");
}
BENCHMARK(BM_WriterPassBesideDirtyData)
    ->ArgName("form")
    ->Arg(kStore)
    ->Arg(kSyncfs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

constexpr int kBurst = 10'000;
const std::string kBurstValue(100, 'b');

// A burst of 10,000 fresh keys of 100 bytes set one after the other, as one caller sees it: the time per key
// ("per_key") includes every wait for room in the backlog while the writer writes the burst. Each burst starts
// with the earlier ones written; the writer's pace is what the earlier passes of the process measured.
void BM_KvdbSetBurst(benchmark::State& state) {
  TempDir dir;
  auto db = orvik_kvdb::FileDb::open(dir.path / "0", orvik_kvdb::FileDb::kFlushPeriod).value();
  const Bytes value = Bytes::copy_of(kBurstValue);
  int round = 0;
  for (auto _ : state) {
    const std::string prefix = "burst" + std::to_string(round++) + "_";
    for (int i = 0; i < kBurst; ++i) {
      if (!db->set(prefix + std::to_string(i), value)) state.SkipWithError("set refused");
    }
    state.PauseTiming();
    db->flush(std::chrono::minutes(5));
    state.ResumeTiming();
  }
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBurst,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The pace the writers measured by the end: the bound in keys of this size, and the fixed part of a pass.
  const orvik_kvdb::Backlog b = orvik_kvdb::backlog();
  state.counters["bound_keys"] =
      static_cast<double>(b.bound) / static_cast<double>(orvik_kvdb::Backlog::kKeyCost + kBurstValue.size());
  state.counters["fixed_ms"] = static_cast<double>(b.fixed.count()) / 1e6;
  state.counters["us_per_file"] =
      static_cast<double>(b.ps_per_unit) * static_cast<double>(orvik_kvdb::Backlog::kKeyCost) / 1e6;
}
BENCHMARK(BM_KvdbSetBurst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same burst while the stores keep the daemon's reserve of room on the disk (kvdb/reserve.hpp), which bounds
// what they acknowledge unwritten by what it may take on the disk besides the backlog's pace.
void BM_KvdbSetBurstKeepingReserve(benchmark::State& state) {
  TempDir reserve_dir;
  if (orvik_kvdb::keep_reserve(reserve_dir.path / "reserve")) state.SkipWithError("no reserve");
  BM_KvdbSetBurst(state);
  orvik_kvdb::testing::drop_reserve();
}
BENCHMARK(BM_KvdbSetBurstKeepingReserve)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The reference of the burst: the same 10,000 fresh keys, each inserted in a transaction of its own.
void BM_SqliteInsertBurst(benchmark::State& state) {
  TempDir dir;
  SqliteKv db(dir.path / "kv.sqlite");
  int round = 0;
  for (auto _ : state) {
    const std::string prefix = "burst" + std::to_string(round++) + "_";
    for (int i = 0; i < kBurst; ++i) {
      if (!db.insert(prefix + std::to_string(i), kBurstValue)) state.SkipWithError("sqlite insert failed");
    }
  }
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBurst,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SqliteInsertBurst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
