// Per-window cost of the process image codecs: the 200-byte buffer with all seven CAN slots in use in both
// directions (six joints and the flange board's Modbus chunk), decoded into records and encoded back. A plain
// copy of the 200 bytes is the floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "controller/net/can/frame.hpp"
#include "controller/net/pdo.hpp"

namespace {

namespace pdo = controller::net::comboard::hardware::ethercat::pdo;
namespace can = controller::net::can;

// Fills the send and receive halves of one record, so a single frame feeds the encode benchmarks
// directly and the decode benchmarks through busy_bytes.
pdo::FrameData busy_frame() {
  pdo::FrameData f;
  for (std::size_t i = 0; i < 6; ++i) {
    auto& s = f.send.can.can[i];
    // Slots count from 0 but joint addresses from 1: slot 0 gets joint_address(1), slot 5
    // joint_address(6).
    s.extid.address = can::joint_address(i + 1);
    s.extid.real_ctrl_cmd = can::RealCtrlCmd::Position;
    s.extid.real_query_cmd = can::RealQueryCmd::Temperature;
    s.data = can::joint::JointSendData{static_cast<std::uint16_t>(1000 * i + 17), 0x0F, 0, 0, 0};
    auto& r = f.recv.can.can[i];
    // The reply carries its request's identifier, so this copy has to follow the extid assignments
    // above.
    r.extid = s.extid;
    // `i` is unsigned, so -7 * i wraps around and the cast to 16 bits brings the negative value
    // back: slot 5 gives -35, beside 999 * 5 = 4995.
    r.data = can::joint::JointRecvData{static_cast<std::int16_t>(-7 * i), 3, static_cast<std::uint16_t>(999 * i),
                                       0x10, 0x27};
  }
  auto& out = f.send.can.can[6];
  out.extid.address = can::Address::Flange;
  out.extid.real_ctrl_cmd = can::RealCtrlCmd::Running485;
  out.data = can::flange::FlangeSendData{3, {0x11, 0x03, 0x0F, 0, 0x00, 0x10, 0x00, 0x02}};
  auto& in = f.recv.can.can[6];
  in.extid.address = can::Address::Flange;
  in.extid.real_ctrl_cmd = can::RealCtrlCmd::Start485;
  in.data = can::flange::FlangeRecvData{0, {8, 0x11, 0x03, 0x04, 0x00, 0x2A, 0xFE, 0}};
  f.send.pdo7026.arm_power = true;
  f.send.pdo7026.do_val = 0x5;
  f.send.pdo7027 = {1200, 3400};
  f.send.pdo7029 = {pdo::SerialNumber{7}, pdo::FunctionCode::Empty, 0};
  f.recv.pdo6016.arm_power = true;
  f.recv.pdo6016.d_mb_in = 0x3;
  f.recv.pdo6017 = {100, 200};
  f.recv.pdo6019 = {pdo::SerialNumber{6}, pdo::FunctionCode::Empty, 0};
  return f;
}

// The bytes come from the encoder itself, so the decoders read the layout that write produces. The
// array starts zeroed, which keeps any byte that write leaves alone defined.
std::array<std::uint8_t, pdo::kFrameBytes> busy_bytes() {
  std::array<std::uint8_t, pdo::kFrameBytes> b{};
  (void)busy_frame().write(b);
  return b;
}

void BM_ImageDecode(benchmark::State& state) {
  const auto bytes = busy_bytes();
  // One record is reused by all iterations, so its construction stays outside the timing, unlike
  // in the by-value form below.
  pdo::FrameData f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto r = pdo::FrameData::read_into(bytes, f);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ImageDecode);

// The same through the by-value form.
void BM_ImageDecodeValue(benchmark::State& state) {
  const auto bytes = busy_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto f = pdo::FrameData::read(bytes);
    // Takes the whole decoded result, so that decoding fields nobody reads is not dropped as dead
    // work.
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ImageDecodeValue);

void BM_ImageEncode(benchmark::State& state) {
  const auto frame = busy_frame();
  std::array<std::uint8_t, pdo::kFrameBytes> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(&frame);
    auto r = frame.write(out);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ImageEncode);

// One window of the drive loop's codec work: decode the input image, encode the next output image.
void BM_ImageWindow(benchmark::State& state) {
  const auto bytes = busy_bytes();
  // Outlives the iterations and is the encoder's only source; the records decoded into `in` never
  // reach it.
  pdo::FrameData persistent = busy_frame();
  pdo::FrameData in;
  std::array<std::uint8_t, pdo::kFrameBytes> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    auto r_in = pdo::FrameData::read_into(bytes, in);
    benchmark::DoNotOptimize(r_in);
    // Runs inside the timed loop ahead of write, so its cost counts and even the first encode sees
    // the slots as the reset leaves them.
    persistent.send.can.reset(6);
    auto r = persistent.write(out);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ImageWindow);

void BM_ImageCopy(benchmark::State& state) {
  const auto bytes = busy_bytes();
  std::array<std::uint8_t, pdo::kFrameBytes> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    // Exposes the destination's address, so that the clobber after it forces the copied bytes out
    // to memory; otherwise the unread copy could be removed.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ImageCopy);

}  // namespace

BENCHMARK_MAIN();
