// The file store as its callers see it, beside the references: an SQLite insert-or-replace transaction (WAL,
// synchronous=NORMAL) for set, a std::unordered_map lookup for get; and writer passes over batches of dirty keys,
// also beside another program's unwritten data.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvdb/kvdb.hpp"
#include "kvdb/ops.hpp"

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

void BM_SqliteInsertOrReplaceTransaction(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path / "kv.sqlite").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB);", nullptr, nullptr, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)", -1, &put, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(put, 1, kKey.data(), static_cast<int>(kKey.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) state.SkipWithError("sqlite insert failed");
    sqlite3_reset(put);
    sqlite3_step(commit);
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(put);
  sqlite3_finalize(commit);
  sqlite3_close(db);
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

// One pass of the writer: 1,000 changed keys, each replaced atomically, then one directory sync.
void BM_WriterPass1000DirtyKeys(benchmark::State& state) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "0");
  orvik_kvdb::op::SetMany batch;
  for (const auto& k : keys_of(1000)) batch.values.emplace(k, Bytes::copy_of(kValue));
  for (auto _ : state) {
    if (!orvik_kvdb::fsdb_exec(dir.path / "0", batch)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriterPass1000DirtyKeys)->Unit(benchmark::kMillisecond)->Iterations(5);

// One pass over a batch of the sizes a writer meets (16 and more were once synced with one syncfs).
void BM_WriterPassDirtyKeys(benchmark::State& state) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "0");
  orvik_kvdb::op::SetMany batch;
  for (const auto& k : keys_of(static_cast<std::size_t>(state.range(0)))) {
    batch.values.emplace(k, Bytes::copy_of(kValue));
  }
  for (auto _ : state) {
    if (!orvik_kvdb::fsdb_exec(dir.path / "0", batch)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriterPassDirtyKeys)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(10);

// One pass of 100 keys while another program has 64 MiB written and not yet synced on the same file system (put
// there before each pass, outside the timing): the pass's time is its own only when it syncs its own files.
void BM_WriterPassBesideDirtyData(benchmark::State& state) {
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
    if (!orvik_kvdb::fsdb_exec(dir.path / "0", batch)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriterPassBesideDirtyData)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
