// Typed JSON read/write and protobuf decode/encode of a joint move request (~130 bytes) and of a
// 10,000-point trajectory, beside RapidJSON (DOM parse, Writer), nlohmann::json (parse, dump) and
// libprotobuf (ParseFromString, SerializeToString) on the same bytes.
//
// The heap is kept between iterations for every contender: glibc otherwise hands freed pages of a
// large read back to the system after each iteration and faults them in again on the next, and
// that page-fault cost (tens of microseconds each on a shared VM) would drown what is measured.
// Run with LD_PRELOAD of libjemalloc to measure under the daemon's allocator instead.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>

#include <random>
#include <string>

#include "orvik/motion.pb.h"
#include "proto/json_mapping.hpp"
#include "proto/pb.hpp"
#include "proto/posture.hpp"

namespace {

namespace json = orvik_proto::json;
namespace motion = orvik_proto::orvik::motion;
namespace posture = orvik_proto::orvik::posture;

// Built on the first call and kept until exit, so the reference stays valid. Callers fetch it as
// an argument, before their timed loop starts.
const std::string& move_text() {
  static const std::string text =
      R"({"pose":{"kind":"JOINT","joint":{"joint":[0.1,-0.25,1.5708,0.0,-1.2,3.14159]}},)"
      R"("param":{"velocity":0.5,"acc":1.2,"time":0.0,"radius":0.01}})";
  return text;
}

// Holds 10,000 points of 6 joints with 3 values each, so 180,000 random doubles beside the
// constant durations. The fixed seed repeats the same values on every run, and the other
// trajectory inputs are all derived from this one message.
const motion::Trajectory& trajectory() {
  static const motion::Trajectory t = [] {
    motion::Trajectory t;
    t.set_kind(motion::PVAT);
    std::mt19937 rng{7};
    std::uniform_real_distribution<double> v(-3.0, 3.0);
    for (int i = 0; i < 10000; ++i) {
      auto* p = t.add_data();
      p->set_duration(0.01);
      for (int j = 0; j < 6; ++j) {
        auto* jm = p->add_joints();
        jm->set_pose(v(rng));
        jm->set_velocity(v(rng));
        jm->set_acc(v(rng));
      }
    }
    return t;
  }();
  return t;
}

const std::string& trajectory_text() {
  // Our own writer produces the text once, and all three JSON readers then parse these same bytes.
  static const std::string text = *json::to_json(trajectory());
  return text;
}

const std::string& trajectory_bytes() {
  // Both decoders read these bytes, and the encode benchmarks use their length for the throughput
  // figure.
  static const std::string bytes = orvik_proto::pb::encode(trajectory());
  return bytes;
}

// The message is constructed and destroyed in each pass, so its allocations are part of the time.
// Reusing one message would let it keep its capacity and measure something else.
template <class T>
void read_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    T m;
    auto r = json::read(text, m);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(m);
  }
  // Iterations times input length gives the bytes per second, which makes the small move request
  // and the large trajectory comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_rapidjson(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // A new document per pass means its memory pool is also set up and released within the timing.
    // The parse is not in situ, so the text is unchanged for the next pass.
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Builds the whole tree and, like the other readers, includes destroying it in the time.
    // Malformed text would throw here.
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is read once before the loop, so only writing is timed. The rate counts the length of
// this source text, not of the output, which gives all three writers the same byte count even if
// they format numbers differently.
template <class T>
void write_ours(benchmark::State& state, const std::string& text) {
  T m;
  (void)json::read(text, m);
  for (auto _ : state) {
    // Starts empty in each pass, so growing the string is part of the cost, as it is for the fresh
    // buffer and the returned string of the other two writers.
    std::string out;
    auto r = json::write(m, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_rapidjson(benchmark::State& state, const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    // Walks the parsed tree and sends each value to the writer as an event; the tree itself is
    // only read, so it serves all passes.
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write_nlohmann(benchmark::State& state, const std::string& text) {
  auto j = nlohmann::json::parse(text);
  for (auto _ : state) {
    // Without an indent argument the dump is compact, with no line breaks or padding.
    auto s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_MoveRead_Ours(benchmark::State& s) { read_ours<motion::MoveRequest>(s, move_text()); }
void BM_MoveRead_RapidJson(benchmark::State& s) { read_rapidjson(s, move_text()); }
void BM_MoveRead_Nlohmann(benchmark::State& s) { read_nlohmann(s, move_text()); }
void BM_MoveWrite_Ours(benchmark::State& s) { write_ours<motion::MoveRequest>(s, move_text()); }
void BM_MoveWrite_RapidJson(benchmark::State& s) { write_rapidjson(s, move_text()); }
void BM_MoveWrite_Nlohmann(benchmark::State& s) { write_nlohmann(s, move_text()); }
// The first call of trajectory_text() generates the trajectory and its text, which is slow; it
// happens while the argument is evaluated, outside the timing.
void BM_TrajectoryRead_Ours(benchmark::State& s) { read_ours<motion::Trajectory>(s, trajectory_text()); }
void BM_TrajectoryRead_RapidJson(benchmark::State& s) { read_rapidjson(s, trajectory_text()); }
void BM_TrajectoryRead_Nlohmann(benchmark::State& s) { read_nlohmann(s, trajectory_text()); }
void BM_TrajectoryWrite_Ours(benchmark::State& s) { write_ours<motion::Trajectory>(s, trajectory_text()); }
void BM_TrajectoryWrite_RapidJson(benchmark::State& s) { write_rapidjson(s, trajectory_text()); }
void BM_TrajectoryWrite_Nlohmann(benchmark::State& s) { write_nlohmann(s, trajectory_text()); }

void BM_TrajectoryDecode_Ours(benchmark::State& state) {
  const std::string& bytes = trajectory_bytes();
  for (auto _ : state) {
    // An empty message per pass, as in the libprotobuf variant, so both decoders pay for
    // allocating all 10,000 points and their joints.
    motion::Trajectory t;
    auto r = orvik_proto::pb::decode(bytes, t);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_TrajectoryDecode_Libprotobuf(benchmark::State& state) {
  const std::string& bytes = trajectory_bytes();
  for (auto _ : state) {
    motion::Trajectory t;
    benchmark::DoNotOptimize(t.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_TrajectoryEncode_Ours(benchmark::State& state) {
  const motion::Trajectory& t = trajectory();
  for (auto _ : state) benchmark::DoNotOptimize(orvik_proto::pb::encode(t));
  // If the encoded bytes do not exist yet, this call creates them, but only after the timed loop
  // has ended.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * trajectory_bytes().size()));
}

void BM_TrajectoryEncode_Libprotobuf(benchmark::State& state) {
  const motion::Trajectory& t = trajectory();
  for (auto _ : state) {
    std::string out;
    // Replaces the string's content after working out the encoded size, so the string is sized
    // once rather than grown piece by piece.
    t.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * trajectory_bytes().size()));
}

// The same trajectory with one plain double holding -0.0, which a record leaves out and
// libprotobuf writes: the encoder cannot keep the generated bytes as they are.
void BM_TrajectoryEncodeNegativeZero_Ours(benchmark::State& state) {
  // Works on a copy, because the shared trajectory is also the input of the other benchmarks and
  // must keep its values.
  static const motion::Trajectory t = [] {
    motion::Trajectory copy = trajectory();
    // One value near the middle, point 5000 of 0 to 9999, is enough. -0.0 compares equal to 0.0
    // and differs only in its sign bit.
    copy.mutable_data(5000)->mutable_joints(3)->set_pose(-0.0);
    return copy;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(orvik_proto::pb::encode(t));
  // Uses the length of the unmodified trajectory, so the rate is directly comparable with
  // BM_TrajectoryEncode_Ours.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * trajectory_bytes().size()));
}

}  // namespace

BENCHMARK(BM_MoveRead_Ours);
BENCHMARK(BM_MoveRead_RapidJson);
BENCHMARK(BM_MoveRead_Nlohmann);
BENCHMARK(BM_MoveWrite_Ours);
BENCHMARK(BM_MoveWrite_RapidJson);
BENCHMARK(BM_MoveWrite_Nlohmann);
// The unit changes only how times are printed; the trajectory cases handle far more data than the
// move requests above, which keep the default nanoseconds.
BENCHMARK(BM_TrajectoryRead_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryRead_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryRead_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryWrite_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryWrite_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryWrite_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryDecode_Libprotobuf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryEncode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryEncode_Libprotobuf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrajectoryEncodeNegativeZero_Ours)->Unit(benchmark::kMillisecond);
// Written out instead of using BENCHMARK_MAIN because the allocator has to be configured before
// any benchmark allocates.
int main(int argc, char** argv) {
  // 512 << 20 is 536,870,912 bytes, which still fits the int that mallopt takes. Free memory at
  // the top of the heap is returned to the system only beyond this size.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  // A mistyped flag ends the program here, before any benchmark has run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
