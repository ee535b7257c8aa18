#pragma once
// An immutable byte string in a shared, reference-counted buffer: copies share the bytes, nothing is copied.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvik_kvdb {

class Bytes {
 public:
  /// The empty value; allocates nothing.
  Bytes() noexcept = default;

  /// A new buffer holding a copy of `s` (one allocation; none for an empty `s`).
  static Bytes copy_of(std::string_view s) {
    auto [b, out] = allocate(s.size());
    if (!s.empty()) std::char_traits<char>::copy(out.data(), s.data(), s.size());
    return std::move(b);
  }

  /// A buffer of exactly `n` bytes for the caller to fill through the returned span before sharing the value
  /// with anyone (one allocation; none when `n` is 0).
  static std::pair<Bytes, std::span<char>> allocate(std::size_t n) {
    Bytes b;
    if (n == 0) return {std::move(b), {}};
    std::shared_ptr<char[]> buf = std::make_shared_for_overwrite<char[]>(n);
    std::span<char> out(buf.get(), n);
    b.buf_ = std::move(buf);
    b.size_ = n;
    return {std::move(b), out};
  }

  const char* data() const noexcept { return buf_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return size_ == 0 ? std::string_view{} : std::string_view(buf_.get(), size_); }
  std::string str() const { return std::string(view()); }
  /// True when both values share one buffer (or both are empty).
  bool same_buffer(const Bytes& o) const noexcept { return buf_ == o.buf_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::shared_ptr<const char[]> buf_;
  std::size_t size_ = 0;
};

}  // namespace orvik_kvdb
