/*
 * Reads a YAML file into a node tree and answers typed lookups by key path. load fetches the
 * bytes, parses them and stores the root in Impl. The typed getters take a value's text from
 * Impl::scalar, which walks the tree with find, and get_string returns that text as it is while
 * the others convert it under the rules here, not yaml-cpp's. Errors travel back unchanged as
 * text, so callers see the message of the step that failed.
 */
#include "loader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvik_rc_config::detail {

struct Loader::Impl {
  YAML::Node root;

  // Walks "a.b[2].c"; the node or an error text.
  std::expected<YAML::Node, std::string> find(std::string_view key) const {
    // Walk by rebinding (reset), never by assignment: assigning a yaml-cpp node writes into the document.
    YAML::Node node;
    node.reset(root);
    std::string_view rest = key;
    auto missing = [&] { return std::unexpected(fmt::format("configuration property {:?} not found", key)); };
    while (!rest.empty()) {
      // For "joints[2].dh.a" the first pass takes "joints" and leaves "[2].dh.a"; the bracket loop
      // uses up "[2]", and the dot is dropped before "dh" is taken.
      std::size_t cut = rest.find_first_of(".[");
      std::string_view name = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
      // An empty name is no error: a key starting with "[" indexes the root itself, and an empty
      // key yields the root.
      if (!name.empty()) {
        if (!node.IsMap()) return missing();
        // The const overload of operator[] looks a key up without adding it to the map.
        const YAML::Node& cnode = node;
        const YAML::Node child = cnode[std::string(name)];
        if (!child.IsDefined()) return missing();
        node.reset(child);
      }
      while (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return missing();
        std::size_t index = 0;
        const std::string_view digits = rest.substr(1, close - 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        // Refuses "[]", "[-1]" and "[1x]": the index must be plain digits filling the brackets.
        if (ec != std::errc{} || p != digits.data() + digits.size()) return missing();
        if (!node.IsSequence() || index >= node.size()) return missing();
        const YAML::Node& cnode = node;
        node.reset(cnode[index]);
        rest.remove_prefix(close + 1);
      }
      if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    }
    return node;
  }

  // Quotes are gone from the returned text, so a quoted "6" also reads as an integer. A key
  // present without a value is reported as "nothing", not as missing.
  std::expected<std::string, std::string> scalar(std::string_view key, std::string_view want) const {
    auto node = find(key);
    if (!node) return std::unexpected(node.error());
    if (!node->IsScalar()) {
      return std::unexpected(fmt::format("invalid type for {:?}: expected {}, found {}", key, want,
                                         node->IsSequence() ? "a list" : node->IsMap() ? "a map" : "nothing"));
    }
    return node->Scalar();
  }
};

namespace {

std::string invalid(std::string_view key, std::string_view want, std::string_view found) {
  return fmt::format("invalid value for {:?}: expected {}, found {:?}", key, want, found);
}

// Succeeds when the whole text is one number that fits T: "2.5" stops at the dot, "-3" fails for
// unsigned types, and "300" overflows std::uint8_t instead of wrapping to 44. from_chars takes no
// leading plus, hence the strip.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Loader::Loader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs Impl complete. A moved-from Loader holds
// no Impl, so its getters must not be called.
Loader::~Loader() = default;
Loader::Loader(Loader&&) noexcept = default;
Loader& Loader::operator=(Loader&&) noexcept = default;

std::expected<Loader, std::string> Loader::load(const std::filesystem::path& path) {
  // Read here rather than by yaml-cpp's LoadFile, which says only "bad file" whatever the system's reason.
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A directory opens for reading without error and fails here instead.
      if (n < 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  try {
    auto impl = std::make_unique<Impl>();
    // Empty text parses to a null root, on which every named lookup reports "not found".
    impl->root = YAML::Load(text);
    return Loader(std::move(impl));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return std::unexpected(fmt::format("not valid YAML: {}", e.msg));
    // yaml-cpp counts lines and columns from 0.
    return std::unexpected(fmt::format("not valid YAML: {} (line {}, column {})", e.msg, e.mark.line + 1,
                                       e.mark.column + 1));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("not valid YAML: {}", e.what()));
  }
}

std::expected<bool, std::string> Loader::get_bool(std::string_view key) const {
  auto s = impl_->scalar(key, "a boolean");
  if (!s) return std::unexpected(s.error());
  std::string lower = *s;
  // Case is folded on a copy so that "TRUE" and "Yes" match while the error still quotes the
  // file's spelling.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off") return false;
  return std::unexpected(invalid(key, "a boolean", *s));
}

std::expected<std::int64_t, std::string> Loader::get_i64(std::string_view key) const {
  auto s = impl_->scalar(key, "an integer");
  if (!s) return std::unexpected(s.error());
  if (auto v = parse_int<std::int64_t>(*s)) return *v;
  return std::unexpected(invalid(key, "an integer", *s));
}

std::expected<std::uint64_t, std::string> Loader::get_u64(std::string_view key) const {
  auto s = impl_->scalar(key, "an unsigned integer");
  if (!s) return std::unexpected(s.error());
  if (auto v = parse_int<std::uint64_t>(*s)) return *v;
  return std::unexpected(invalid(key, "an unsigned integer", *s));
}

std::expected<std::uint8_t, std::string> Loader::get_u8(std::string_view key) const {
  auto s = impl_->scalar(key, "an unsigned 8-bit integer");
  if (!s) return std::unexpected(s.error());
  if (auto v = parse_int<std::uint8_t>(*s)) return *v;
  return std::unexpected(invalid(key, "an unsigned 8-bit integer", *s));
}

std::expected<double, std::string> Loader::get_f64(std::string_view key) const {
  auto s = impl_->scalar(key, "a number");
  if (!s) return std::unexpected(s.error());
  std::string_view t = *s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars accepts "nan" and "inf", so finiteness needs its own test.
  if (ec != std::errc{} || p != t.data() + t.size() || t.empty() || !std::isfinite(v)) {
    return std::unexpected(invalid(key, "a finite number", *s));
  }
  return v;
}

std::expected<std::string, std::string> Loader::get_string(std::string_view key) const {
  return impl_->scalar(key, "a string");
}

std::expected<std::size_t, std::string> Loader::get_list_len(std::string_view key) const {
  auto node = impl_->find(key);
  if (!node) return std::unexpected(node.error());
  if (!node->IsSequence()) return std::unexpected(fmt::format("invalid type for {:?}: expected a list", key));
  return node->size();
}

}  // namespace orvik_rc_config::detail
