/*
 * Renders a controller state as a short text: debug() visits the variant and appends pieces
 * through a Writer to a fixed buffer, cutting what does not fit.
 */
#include "controller/common/state.hpp"

#include <fmt/format.h>

namespace controller::common::state {

namespace {
/// Appends to a fixed text; what does not fit is cut.
struct Writer {
  cmd::state::ShortText t;
  template <class... A>
  void put(fmt::format_string<A...> f, A&&... args) noexcept {
    try {
      const std::size_t room = t.chars.size() - t.len;
      const auto r = fmt::format_to_n(t.chars.data() + t.len, room, f, std::forward<A>(args)...);
      // r.size is the full length before cutting: with room for 5 and a text of 9, len must grow
      // by 5.
      t.len += std::min(r.size, room);
    } catch (...) {
    }
  }
};
}  // namespace

cmd::state::ShortText debug(const State& s) noexcept {
  Writer w;
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, st::Init>) {
          w.put("Init({})", v.cycles);
        } else if constexpr (std::is_same_v<T, st::Resetting>) {
          w.put("Resetting");
        } else if constexpr (std::is_same_v<T, st::ReadComboard>) {
          w.put("ReadComboard");
        } else if constexpr (std::is_same_v<T, st::ArmPower>) {
          w.put("ArmPower");
        } else if constexpr (std::is_same_v<T, st::ConnectDevice>) {
          w.put("ConnectDevice {{ device: {}, retry: {} }}", name(v.device), v.retry);
        } else if constexpr (std::is_same_v<T, st::ReadDevice>) {
          w.put("ReadDevice {{ joints: [");
          for (std::size_t i = 0; i < v.joints.size(); ++i) w.put("{}{}", i ? ", " : "", name(v.joints[i]));
          w.put("], other_device: ({}, {}) }}", name(v.other_device.first), name(v.other_device.second));
        } else {
          // Takes any alternative not named above, so a new one must have joints or get its own
          // branch.
          w.put("Running {{ joints: {} }}", name(v.joints));
        }
      },
      s);
  return w.t;
}

}  // namespace controller::common::state
