// Key <-> file name: the application/x-www-form-urlencoded byte serializer and parser, and the names of long keys.
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>

#include "file_io.hpp"
#include "kvdb/ops.hpp"
#include "util/utf8.hpp"

namespace orvik_kvdb {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string key_to_file_name(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> file_name_to_key(std::string_view raw) {
  const std::string name = util::utf8::lossy(raw);
  std::string_view rest = name;
  std::string_view piece;
  bool found = false;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (!piece.empty()) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  piece = piece.substr(0, piece.find('='));
  std::string bytes;
  bytes.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 && hex_value(piece[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return util::utf8::lossy(bytes);
}

namespace {

constexpr std::string_view kLongKeyMark = "~";
constexpr std::size_t kKeyHashHex = 64;  // SHA-256 in hex
// The readable start of a long key's name: what is left of the limit once the mark and the hash are added.
constexpr std::size_t kLongKeyLead = kMaxFileName - kLongKeyMark.size() - kKeyHashHex;

// None only when the library fails (out of memory).
std::optional<std::string> key_hash_hex(std::string_view key) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr) != 1 || len * 2 != kKeyHashHex) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(kKeyHashHex);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kLowerHex[md[i] >> 4]);
    out.push_back(kLowerHex[md[i] & 0xF]);
  }
  return out;
}

}  // namespace

namespace detail {

ValueFile value_file(std::string_view key) {
  ValueFile f{key_to_file_name(key), {}};
  if (f.name.size() <= kMaxFileName) return f;
  const std::optional<std::string> hash = key_hash_hex(key);
  if (!hash) return f;  // the name the file system refuses: the writer logs the key as kept in memory only
  // Cut the readable start before an escape rather than through it.
  std::size_t lead = kLongKeyLead;
  if (f.name[lead - 1] == '%') {
    lead -= 1;
  } else if (f.name[lead - 2] == '%') {
    lead -= 2;
  }
  f.name.resize(lead);
  f.name += kLongKeyMark;
  f.name += *hash;
  f.head = std::to_string(key.size());
  f.head.push_back('\n');
  f.head.append(key);
  return f;
}

std::optional<std::pair<std::string, std::string_view>> read_long_key_file(std::string_view name,
                                                                          std::string_view content) {
  // Cheap checks of the name first: most files are plain keys.
  if (name.size() < kLongKeyMark.size() + kKeyHashHex + 1) return std::nullopt;
  const std::string_view mark = name.substr(name.size() - kKeyHashHex - kLongKeyMark.size(), kLongKeyMark.size());
  if (mark != kLongKeyMark) return std::nullopt;
  const std::size_t line = content.find('\n');
  if (line == std::string_view::npos || line == 0) return std::nullopt;
  std::size_t size = 0;
  const auto [end, ec] = std::from_chars(content.data(), content.data() + line, size);
  if (ec != std::errc{} || end != content.data() + line || size > content.size() - line - 1) return std::nullopt;
  std::string key(content.substr(line + 1, size));
  // The name must be the one this key is given; anything else is a plain name that happens to hold "~".
  if (value_file(key).name != name) return std::nullopt;
  return std::pair<std::string, std::string_view>(std::move(key), content.substr(line + 1 + size));
}

}  // namespace detail

std::string file_name_of(std::string_view key) { return detail::value_file(key).name; }

}  // namespace orvik_kvdb
