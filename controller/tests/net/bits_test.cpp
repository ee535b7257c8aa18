// Bit-field reading and writing: packing checked against a bit-at-a-time model, short buffers, neighbours kept.
#include "controller/net/bits.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace file_bits_test {
namespace {

using ::controller::net::bits::Error;
using ::controller::net::bits::Reader;
using ::controller::net::bits::Writer;

// The packing rule spelled out one bit at a time: bit k of the stream is bit (k mod 8) of byte (k div 8).
std::uint64_t model_read(const std::vector<std::uint8_t>& b, std::size_t pos, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned k = 0; k < width; ++k) {
    const std::size_t bit = pos + k;
    v |= std::uint64_t{(b[bit / 8] >> (bit % 8)) & 1u} << k;
  }
  return v;
}

TEST(Bits, FieldsOfEveryWidthAndOffsetFollowTheBitOrder) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> bytes(24);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    Reader r(bytes);
    std::size_t pos = 0;
    while (true) {
      const unsigned width = 1 + static_cast<unsigned>(rng() % 64);
      if (pos + width > bytes.size() * 8) break;
      auto v = r.read(width);
      ASSERT_TRUE(v);
      ASSERT_EQ(*v, model_read(bytes, pos, width)) << "width " << width << " at bit " << pos;
      pos += width;
    }
  }
}

TEST(Bits, WrittenFieldsReadBackAndTouchOnlyTheirBits) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> bytes(24);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const auto before = bytes;
    const std::size_t at = rng() % 40;
    const unsigned width = 1 + static_cast<unsigned>(rng() % 64);
    const std::uint64_t value = rng();
    Writer w(bytes);
    // Move to the field's start by rewriting the leading bits with themselves.
    for (std::size_t k = 0; k < at; ++k) ASSERT_TRUE(w.write(model_read(before, k, 1), 1));
    ASSERT_TRUE(w.write(value, width));
    const std::uint64_t want = width == 64 ? value : value & ((std::uint64_t{1} << width) - 1);
    EXPECT_EQ(model_read(bytes, at, width), want);
    // Every bit outside the field is as it was.
    for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      if (bit >= at && bit < at + width) continue;
      ASSERT_EQ((bytes[bit / 8] >> (bit % 8)) & 1, (before[bit / 8] >> (bit % 8)) & 1) << "bit " << bit;
    }
  }
}

TEST(Bits, AShortBufferNamesTheBitsWantedAndLeftAndKeepsThePosition) {
  const std::array<std::uint8_t, 3> bytes{0x12, 0x34, 0x56};
  Reader r(bytes);
  ASSERT_EQ(*r.read(4), 0x2u);
  auto v = r.read(32);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), Error::not_enough(32, 20));
  EXPECT_EQ(fmt::format("{}", v.error()), "not enough data: 32 bits requested, 20 left");
  EXPECT_EQ(*r.read(20), 0x56341u);  // nothing was consumed by the failed read

  std::array<std::uint8_t, 2> out{0xAA, 0xAA};
  Writer w(out);
  ASSERT_TRUE(w.write(0, 12));
  auto s = w.write(0x1F, 5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::not_enough(5, 4));
  EXPECT_EQ(out[1], 0xA0);  // the failed field wrote nothing
  std::array<std::uint8_t, 2> in{};
  Reader r2(std::span<const std::uint8_t>(out).first(1));
  EXPECT_EQ(r2.read_bytes(in).error(), Error::not_enough(16, 8));
}

TEST(Bits, UnmatchedValuesNameTheEnumeration) {
  EXPECT_EQ(fmt::format("{}", Error::unmatched("FunctionCode", 12)), "unmatched value 12 of FunctionCode");
}

}  // namespace
}  // namespace file_bits_test
