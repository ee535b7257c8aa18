// The "base64" value codec of the JSON mapping (see proto/json_ext.hpp).
#include <array>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/json_ext.hpp"
#include "proto/json_registry.hpp"

namespace orvik_proto::json {

namespace pb = google::protobuf;

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values stop at 63, so 0xff can't clash with one. The pad character is in neither alphabet
// and maps here too, so padding must be tested before the lookup.
constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

using Table = std::array<std::uint8_t, 256>;

// Inverts an alphabet at compile time: the entry at a character's byte value is its position in
// the alphabet.
constexpr Table make_table(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

// invalid_byte lets base64_decode see which character stopped the standard alphabet, and so
// whether the other one is worth trying.
struct Failure {
  std::string text;
  unsigned char invalid_byte = 0;  // set for "Invalid byte" failures
};

std::string invalid_byte(std::size_t offset, unsigned char b) { return fmt::format("Invalid byte {}, offset {}.", b, offset); }

// Decodes with one alphabet. Errors are checked in the order the stored texts were produced
// with: the length first, then the symbols front to back, padding only in the last group of up
// to eight characters, then the spare bits of the last symbol.
std::expected<std::string, Failure> decode_with(std::string_view in, const Table& table) {
  const std::size_t len = in.size();
  const std::size_t rem = len % 8;
  // These lengths leave one symbol over after whole quads, six bits that can't fill a byte:
  // "QUJDR" has 5 characters. A foreign last character is reported first; a pad character gets the
  // remainder text instead.
  if (rem == 1 || rem == 5) {
    const auto last = static_cast<unsigned char>(in.back());
    if (last != kPad && table[last] == kInvalid) return std::unexpected(Failure{invalid_byte(len - 1, last), last});
    return std::unexpected(Failure{"Encoded text cannot have a 6-bit remainder."});
  }
  // The last group is the last eight characters, or the shorter rest after whole groups of eight:
  // at most eight symbols (48 bits) to gather.
  const std::size_t trailing = rem == 0 ? 8 : rem;
  // Sixteen characters give start 8, ten also give 8, and empty input gives 0. Padding before
  // start counts as an invalid byte.
  const std::size_t start = len > trailing ? len - trailing : 0;

  std::string out;
  out.reserve(len / 4 * 3 + 2);
  // Old bits may shift out of the top of acc, as only the lowest ones are still needed. start is a
  // multiple of eight, so the loop ends with no bits pending.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < start; ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    const std::uint8_t v = table[b];
    if (v == kInvalid) return std::unexpected(Failure{invalid_byte(i, b), b});
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }

  // The last group: symbols, then optional padding that may not start in the first two places
  // of a quad and may not be followed by a symbol.
  std::uint64_t leftover = 0;
  std::size_t morsels = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = 0; start + i < len; ++i) {
    const auto b = static_cast<unsigned char>(in[start + i]);
    if (b == kPad) {
      if (i % 4 < 2) {
        // The offset is that of the first pad, even when a later one breaks the rule: "QUI====="
        // fails at the fifth character but reports offset 3.
        const std::size_t at = start + (padding > 0 ? first_padding : i);
        return std::unexpected(Failure{invalid_byte(at, b), b});
      }
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    if (padding > 0) return std::unexpected(Failure{invalid_byte(start + first_padding, kPad), kPad});
    last_symbol = b;
    const std::uint8_t v = table[b];
    if (v == kInvalid) return std::unexpected(Failure{invalid_byte(start + i, b), b});
    // Symbols are packed from the top of the word: the first is shifted by 58, the second by 52,
    // the eighth by 16.
    leftover |= static_cast<std::uint64_t>(v) << (64 - (morsels + 1) * 6);
    ++morsels;
  }
  std::size_t ready = 0;
  // Whole bytes held by the symbols, in bits. Padding isn't counted, so "QQ" and "QQ==" both give
  // one byte. Zero symbols occur only for empty input, since a group can't begin with padding.
  switch (morsels) {
    case 0: ready = 0; break;
    case 2: ready = 8; break;
    case 3: ready = 16; break;
    case 4: ready = 24; break;
    case 6: ready = 32; break;
    case 7: ready = 40; break;
    case 8: ready = 48; break;
    default: return std::unexpected(Failure{"Encoded text cannot have a 6-bit remainder."});
  }
  // Bits below the whole bytes must be zero, so that one byte string has one spelling of its
  // symbols. "QQ" leaves four zero bits and decodes to "A"; "QR" leaves 0001 and is refused.
  const std::uint64_t mask = ready == 0 ? ~std::uint64_t{0} : (~std::uint64_t{0} >> ready);
  if ((leftover & mask) != 0) {
    return std::unexpected(
        Failure{fmt::format("Invalid last symbol {}, offset {}.", last_symbol, start + morsels - 1)});
  }
  for (std::size_t k = 0; k < ready / 8; ++k) out.push_back(static_cast<char>((leftover >> (56 - 8 * k)) & 0xff));
  return out;
}

// The field is set only after the whole text has decoded, so a failure leaves the message as it
// was.
ReadOutcome read_base64(Reader& r, pb::Message& msg, const pb::FieldDescriptor& field) {
  Type t;
  if (!r.peek(t)) return ReadOutcome::Failed;
  if (t != Type::String) {
    (void)r.fail_invalid_type("a base64 string");
    return ReadOutcome::Failed;
  }
  std::string_view text;
  if (!r.read_string(text)) return ReadOutcome::Failed;
  auto bytes = base64_decode(text);
  if (!bytes) {
    (void)r.fail(std::move(bytes.error()));
    return ReadOutcome::Failed;
  }
  msg.GetReflection()->SetString(&msg, &field, std::move(*bytes));
  return ReadOutcome::Value;
}

// The field is checked before anything is written, so a refusal leaves the writer untouched.
// Presence isn't consulted: an empty field is written as an empty string.
bool write_base64(Writer& w, const pb::Message& msg, const pb::FieldDescriptor& field, std::string& error) {
  if (field.is_repeated() || field.type() != pb::FieldDescriptor::TYPE_BYTES) {
    error = fmt::format("base64 codec on field `{}` that is not a single bytes field", field.name());
    return false;
  }
  std::string scratch;
  const std::string& bytes = msg.GetReflection()->GetStringReference(msg, &field, &scratch);
  w.key(field.name());
  w.string(base64_encode(bytes));
  return true;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four symbols from the top: "Man" becomes "TWFu".
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kStandard[(v >> 18) & 63]);
    out.push_back(kStandard[(v >> 12) & 63]);
    out.push_back(kStandard[(v >> 6) & 63]);
    out.push_back(kStandard[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes remain, and the missing low bits stay zero, as decoding demands: "A" becomes
  // "QQ==" and "AB" becomes "QUI=".
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kStandard[(v >> 18) & 63]);
    out.push_back(kStandard[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kStandard[(v >> 6) & 63] : kPad);
    out.push_back(kPad);
  }
  return out;
}

// Tries the standard alphabet first, and the URL-safe one only if '-' or '_' was the character
// refused. "-_8=" thus decodes on the second try to FB FF. Text mixing '+' or '/' with '-' or '_'
// fails in both, and the error returned is then that of the second try.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto standard = decode_with(text, kStandardTable);
  if (standard) return std::move(*standard);
  const unsigned char b = standard.error().invalid_byte;
  if (b == '-' || b == '_') {
    auto url = decode_with(text, kUrlSafeTable);
    if (url) return std::move(*url);
    return std::unexpected(std::move(url.error().text));
  }
  return std::unexpected(std::move(standard.error().text));
}

void register_json_extensions() {
  // Repeated or concurrent calls register the codec just once.
  static std::once_flag once;
  std::call_once(once, [] { register_field_codec("base64", FieldCodec{&read_base64, &write_base64}); });
}

}  // namespace orvik_proto::json
