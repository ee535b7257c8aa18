#pragma once
// Plain value pairs held in a controller's status snapshot. Copies are deep: they share nothing.
#include <optional>
#include <utility>

namespace util::var {

/// A pending value: the value in force and an optional new value waiting to be taken.
template <class T>
struct Var {
  T value{};
  std::optional<T> pending{};

  /// Moves the waiting value into the value in force; false when none was waiting.
  bool take() {
    if (!pending) return false;
    value = std::move(*pending);
    pending.reset();
    return true;
  }
  bool operator==(const Var&) const = default;
};

/// A dual value: the actual (applied, reported) value first, the target (commanded) value second.
template <class T>
struct Shadow {
  T actual{};
  T target{};
  bool operator==(const Shadow&) const = default;
};

}  // namespace util::var
