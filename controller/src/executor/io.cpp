/*
 * Applies IO commands to the lists in the status record: output values, analog modes and pin
 * directions. pick chooses the list by device and entry the element by pin; a null from either
 * means the command is refused as invalid data. Success is reported after a fixed delay, without
 * reading anything back.
 */
#include "controller/executor/io.hpp"

namespace controller::executor::io {

using cmd::state::CmdError;
using cmd::state::CmdState;

namespace {

// orvik.io.IoDevice values with IO lists.
constexpr std::uint32_t kRobot = 0;
constexpr std::uint32_t kFlange = 1;
constexpr std::uint32_t kExtra = 2;

/// The entry `pin` of `list`, when the list exists and reaches it.
template <class List>
auto* entry(List* list, std::uint16_t pin) noexcept {
  using T = std::remove_reference_t<decltype((*list)[0])>;
  // Takes the element's address, so the list must hand out real references, which
  // std::vector<bool> does not.
  return list != nullptr && pin < list->size() ? &(*list)[pin] : static_cast<T*>(nullptr);
}

// Callers pass null where a device has no such list, so that case ends like an unknown device.
template <class List>
List* pick(std::uint32_t device, List* robot, List* flange, List* extra) noexcept {
  switch (device) {
    case kRobot: return robot;
    case kFlange: return flange;
    case kExtra: return extra;
    default: return nullptr;
  }
}

}  // namespace

void IoExecutor::exec(cmd::command::Command c, common::context::Context& ctx, common::monitor::Monitor& monitor) {
  auto* io = std::get_if<cmd::IoCmd>(&c.cmd());
  if (io == nullptr) return;
  c.set_state(CmdState::running());
  auto& st = ctx.st();
  using status::IoModes;
  // Each branch checks before it writes, so a false result means the record is unchanged.
  const bool applied = std::visit(
      [&](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, cmd::io::SetDo>) {
          bool* v = entry(pick(m.device, &st.robot_do, &st.flange_do, &st.extra_do), m.pin);
          if (v == nullptr) return false;
          *v = m.val;
        } else if constexpr (std::is_same_v<T, cmd::io::SetAo>) {
          // The list type is spelled out because it cannot be deduced from a nullptr argument.
          std::uint16_t* v = entry(pick<status::IoWords>(m.device, &st.robot_ao, nullptr, &st.extra_ao), m.pin);
          if (v == nullptr) return false;
          *v = m.val;
        } else if constexpr (std::is_same_v<T, cmd::io::SetAiMode> || std::is_same_v<T, cmd::io::SetAoMode>) {
          constexpr bool ai = std::is_same_v<T, cmd::io::SetAiMode>;
          std::uint32_t* v = entry(ai ? pick<IoModes>(m.device, &st.robot_ai_mode, nullptr, &st.extra_ai_mode)
                                      : pick<IoModes>(m.device, &st.robot_ao_mode, nullptr, &st.extra_ao_mode),
                                   m.pin);
          // Modes other than 0 and 1 are refused.
          if (v == nullptr || m.mode > 1) return false;
          *v = m.mode;
        } else {
          // Takes whatever alternative is left, so a new IO command needs its own branch above.
          // Only the robot's pins have a direction.
          std::uint32_t* v = entry(pick<IoModes>(m.device, &st.robot_dio_dir, nullptr, nullptr), m.pin);
          // Direction 1 is output: setting pin 3 to 1 clears robot_di[3], setting it to 0 clears
          // robot_do[3].
          if (v == nullptr || m.mode > 1) return false;
          *v = m.mode;
          // An output pin reads no input, an input pin drives no output.
          if (bool* other = m.mode == 1 ? entry(&st.robot_di, m.pin) : entry(&st.robot_do, m.pin)) *other = false;
        }
        return true;
      },
      *io);
  if (!applied) {
    c.set_state(CmdState::faild(CmdError::Kind::InvalidData));
    return;
  }
  monitor.push_success(c.take_sender(), kIoDelay);
}

}  // namespace controller::executor::io
