#pragma once
// Fixed-capacity lists and texts for the status record: trivially copyable, so a whole record is copied with
// one memcpy-like assignment and never allocates. Capacities are limits of the record: a list holds at most
// N entries (longer input is cut), a text at most N bytes (cut at a UTF-8 character boundary).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>

namespace controller::status {

/// A list of at most N values held in place. Entries past size() keep whatever they held (they are never
/// read and never compared). Thread: as the record that holds it.
template <class T, std::size_t N>
class FixedVec {
  static_assert(std::is_trivially_copyable_v<T>, "the status record is copied as plain bytes");

 public:
  using value_type = T;
  static constexpr std::size_t kCapacity = N;

  constexpr FixedVec() noexcept = default;
  constexpr FixedVec(std::initializer_list<T> init) noexcept { assign(std::span<const T>(init.begin(), init.size())); }
  /// n copies of v (n cut to N).
  constexpr FixedVec(std::size_t n, const T& v) noexcept { assign(n, v); }
  /// The first min(values.size(), N) values.
  constexpr explicit FixedVec(std::span<const T> values) noexcept { assign(values); }

  static constexpr std::size_t capacity() noexcept { return N; }
  constexpr std::size_t size() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }
  constexpr bool full() const noexcept { return len_ == N; }

  constexpr T* data() noexcept { return items_.data(); }
  constexpr const T* data() const noexcept { return items_.data(); }
  constexpr T* begin() noexcept { return items_.data(); }
  constexpr T* end() noexcept { return items_.data() + len_; }
  constexpr const T* begin() const noexcept { return items_.data(); }
  constexpr const T* end() const noexcept { return items_.data() + len_; }
  /// Unchecked, as std::vector.
  constexpr T& operator[](std::size_t i) noexcept { return items_[i]; }
  constexpr const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  constexpr std::span<T> span() noexcept { return {items_.data(), len_}; }
  constexpr std::span<const T> span() const noexcept { return {items_.data(), len_}; }
  constexpr operator std::span<const T>() const noexcept { return span(); }

  constexpr void clear() noexcept { len_ = 0; }
  /// False (nothing changes) when full.
  constexpr bool push_back(const T& v) noexcept {
    if (len_ == N) return false;
    items_[len_++] = v;
    return true;
  }
  /// New entries (up to N) are `fill`; entries beyond n are dropped.
  constexpr void resize(std::size_t n, const T& fill = T{}) noexcept {
    n = std::min(n, N);
    for (std::size_t i = len_; i < n; ++i) items_[i] = fill;
    len_ = static_cast<std::uint32_t>(n);
  }
  constexpr void assign(std::size_t n, const T& v) noexcept {
    len_ = static_cast<std::uint32_t>(std::min(n, N));
    for (std::size_t i = 0; i < len_; ++i) items_[i] = v;
  }
  constexpr void assign(std::span<const T> values) noexcept {
    len_ = static_cast<std::uint32_t>(std::min(values.size(), N));
    for (std::size_t i = 0; i < len_; ++i) items_[i] = values[i];
  }
  /// Assigns only when the contents differ; true when something changed.
  constexpr bool assign_if_differs(std::span<const T> values) noexcept {
    if (equals(values)) return false;
    assign(values);
    return true;
  }
  constexpr bool equals(std::span<const T> values) const noexcept {
    return values.size() == len_ && std::equal(begin(), end(), values.begin());
  }
  friend constexpr bool operator==(const FixedVec& a, const FixedVec& b) noexcept { return a.equals(b.span()); }

 private:
  std::array<T, N> items_{};
  std::uint32_t len_ = 0;
};

/// A text of at most N bytes held in place; always valid UTF-8 when assigned from valid UTF-8 (cut at a
/// character boundary).
template <std::size_t N>
class FixedStr {
 public:
  static constexpr std::size_t kCapacity = N;

  constexpr FixedStr() noexcept = default;
  constexpr FixedStr(std::string_view s) noexcept { assign(s); }  // NOLINT: implicit on purpose

  /// Stores `s`, cut to at most N bytes without splitting a UTF-8 sequence.
  constexpr void assign(std::string_view s) noexcept {
    std::size_t n = std::min(s.size(), N);
    if (n < s.size()) {
      // Step back over continuation bytes so that the cut falls before a lead byte.
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    for (std::size_t i = 0; i < n; ++i) chars_[i] = s[i];
    len_ = static_cast<std::uint32_t>(n);
  }
  constexpr std::string_view view() const noexcept { return {chars_.data(), len_}; }
  constexpr operator std::string_view() const noexcept { return view(); }  // NOLINT
  constexpr std::size_t size() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }
  friend constexpr bool operator==(const FixedStr& a, const FixedStr& b) noexcept { return a.view() == b.view(); }
  friend constexpr bool operator==(const FixedStr& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::array<char, N> chars_{};
  std::uint32_t len_ = 0;
};

}  // namespace controller::status
