#pragma once
// Bit-field reading and writing over byte buffers, least significant bit first: fields follow one another, the
// first starting at bit 0 of byte 0; bit k of the stream is bit (k mod 8) of byte (k div 8), so a byte-aligned
// multi-byte field is a little-endian integer. The process image and the CAN frames are packed this way.
//
// Reader and Writer work on caller-owned buffers and never allocate; every operation is noexcept and reports a
// short buffer as a value. Enumerations are read through their own checks: a value without a name fails with
// UnmatchedValue, naming the enumeration.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace controller::net::bits {

/// Why a field could not be read or written.
struct Error {
  enum class Kind : std::uint8_t {
    NotEnoughData,   ///< the buffer ends before the field: `requested` bits wanted, `left` bits remain
    UnmatchedValue,  ///< a read enumeration field holds `value`, which `enumeration` does not define
  };
  Kind kind = Kind::NotEnoughData;
  std::size_t requested = 0;
  std::size_t left = 0;
  std::string_view enumeration;  ///< a static name, e.g. "FunctionCode"
  std::uint64_t value = 0;

  static constexpr Error not_enough(std::size_t requested, std::size_t left) noexcept {
    return Error{Kind::NotEnoughData, requested, left, {}, 0};
  }
  static constexpr Error unmatched(std::string_view enumeration, std::uint64_t value) noexcept {
    return Error{Kind::UnmatchedValue, 0, 0, enumeration, value};
  }
  friend bool operator==(const Error&, const Error&) = default;
};

/// Reads fields in sequence from a byte buffer.
class Reader {
 public:
  constexpr explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  /// The next `width` bits (1..64) as an unsigned number; the position advances only on success.
  constexpr std::expected<std::uint64_t, Error> read(unsigned width) noexcept {
    const std::size_t left = bits_left();
    if (width > left) return std::unexpected(Error::not_enough(width, left));
    std::uint64_t v = 0;
    std::size_t byte = pos_ / 8;
    const unsigned shift = static_cast<unsigned>(pos_ % 8);
    if (shift == 0 && width % 8 == 0) {
      if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        std::memcpy(&v, bytes_.data() + byte, width / 8);  // the low bytes of v, in order
      } else {
        for (unsigned k = 0; k < width / 8; ++k) v |= std::uint64_t{bytes_[byte + k]} << (8 * k);
      }
    } else {
      // Gather the bytes the field touches (at most 9), least significant first, then drop the leading bits.
      unsigned have = 0;
      v = std::uint64_t{bytes_[byte]} >> shift;
      have = 8 - shift;
      while (have < width) {
        ++byte;
        v |= std::uint64_t{bytes_[byte]} << have;
        have += 8;
      }
      if (width < 64) v &= (std::uint64_t{1} << width) - 1;
    }
    pos_ += width;
    return v;
  }
  /// One bit as a boolean.
  constexpr std::expected<bool, Error> read_bool() noexcept {
    auto v = read(1);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  }
  /// `n` whole bytes into `out` (the position need not be byte aligned).
  constexpr std::expected<void, Error> read_bytes(std::span<std::uint8_t> out) noexcept {
    const std::size_t left = bits_left();
    const std::size_t n = out.size();
    if (n * 8 > left) return std::unexpected(Error::not_enough(n * 8, left));
    const std::size_t at = pos_ / 8;
    const unsigned shift = static_cast<unsigned>(pos_ % 8);
    for (std::size_t i = 0; i < n; ++i) {
      unsigned v = static_cast<unsigned>(bytes_[at + i]) >> shift;
      if (shift != 0) v |= static_cast<unsigned>(bytes_[at + i + 1]) << (8 - shift);
      out[i] = static_cast<std::uint8_t>(v);
    }
    pos_ += n * 8;
    return {};
  }

  constexpr std::size_t position() const noexcept { return pos_; }  ///< bits read so far
  constexpr std::size_t bits_left() const noexcept { return bytes_.size() * 8 - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

/// Writes fields in sequence into a byte buffer. Only the bits of each field are touched; bits not yet written
/// keep what the buffer held.
class Writer {
 public:
  constexpr explicit Writer(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  /// The low `width` bits (1..64) of `value` (higher bits are cut); nothing is written when the field does not fit.
  constexpr std::expected<void, Error> write(std::uint64_t value, unsigned width) noexcept {
    const std::size_t left = bits_left();
    if (width > left) return std::unexpected(Error::not_enough(width, left));
    std::size_t byte = pos_ / 8;
    unsigned shift = static_cast<unsigned>(pos_ % 8);
    if (shift == 0 && width % 8 == 0) {
      if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        std::memcpy(bytes_.data() + byte, &value, width / 8);
      } else {
        for (unsigned k = 0; k < width / 8; ++k) bytes_[byte + k] = static_cast<std::uint8_t>(value >> (8 * k));
      }
    } else {
      if (width < 64) value &= (std::uint64_t{1} << width) - 1;
      unsigned remaining = width;
      while (remaining > 0) {
        const unsigned take = remaining < 8 - shift ? remaining : 8 - shift;
        const auto mask = static_cast<std::uint8_t>(((1u << take) - 1) << shift);
        bytes_[byte] = static_cast<std::uint8_t>((bytes_[byte] & ~mask) | ((value << shift) & mask));
        value >>= take;
        remaining -= take;
        shift = 0;
        ++byte;
      }
    }
    pos_ += width;
    return {};
  }
  constexpr std::expected<void, Error> write_bool(bool v) noexcept { return write(v ? 1 : 0, 1); }
  constexpr std::expected<void, Error> write_bytes(std::span<const std::uint8_t> in) noexcept {
    const std::size_t left = bits_left();
    if (in.size() * 8 > left) return std::unexpected(Error::not_enough(in.size() * 8, left));
    for (auto b : in) (void)write(b, 8);
    return {};
  }

  constexpr std::size_t position() const noexcept { return pos_; }  ///< bits written so far
  constexpr std::size_t bits_left() const noexcept { return bytes_.size() * 8 - pos_; }

 private:
  std::span<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace controller::net::bits

/// "not enough data: 32 bits requested, 8 left", "unmatched value 12 of FunctionCode".
template <>
struct fmt::formatter<controller::net::bits::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const controller::net::bits::Error& e, Ctx& ctx) const {
    if (e.kind == controller::net::bits::Error::Kind::NotEnoughData) {
      return fmt::format_to(ctx.out(), "not enough data: {} bits requested, {} left", e.requested, e.left);
    }
    return fmt::format_to(ctx.out(), "unmatched value {} of {}", e.value, e.enumeration);
  }
};
