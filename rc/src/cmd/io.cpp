// Digital and analog IO: writes become IO commands, reads come from the latest snapshot. Nothing is logged.
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "call_text.hpp"
#include "shared.hpp"
#include "orvik/io.pb.h"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"

namespace velmar::cmd {

using controller::cmd::cmd::Cmd;
using controller::cmd::IoCmd;
using controller::status::IoFlags;
using controller::status::IoModes;
using controller::status::IoWords;
using controller::status::Status;
using orvik::io::IoDevice;
namespace io = controller::cmd::io;

namespace {

using detail::snapshot;

// Maps a device to its digital input list inside the given status, the three button groups
// included; null means the device has none. The pointer refers into `s`, so it must not outlive
// the snapshot it was taken from.
const IoFlags* di_list(const Status& s, IoDevice d) {
  switch (d) {
    case orvik::io::ROBOT: return &s.robot_di;
    case orvik::io::FLANGE: return &s.flange_di;
    case orvik::io::EXTRA: return &s.extra_di;
    case orvik::io::ROBOT_BTN: return &s.robot_btn;
    case orvik::io::SHOULDER: return &s.shoulder_btn;
    case orvik::io::FLANGE_BTN: return &s.flange_btn;
    default: return nullptr;
  }
}

// Shorter than the input table: the button groups have no case here, so a write to them is refused
// by pins_fault and a read of their outputs finds nothing.
const IoFlags* do_list(const Status& s, IoDevice d) {
  switch (d) {
    case orvik::io::ROBOT: return &s.robot_do;
    case orvik::io::FLANGE: return &s.flange_do;
    case orvik::io::EXTRA: return &s.extra_do;
    default: return nullptr;
  }
}

// Analog values exist for ROBOT and EXTRA alone; FLANGE, though it has digital lists, gets null
// here and in the three analog lookups below.
const IoWords* ai_list(const Status& s, IoDevice d) {
  if (d == orvik::io::ROBOT) return &s.robot_ai;
  if (d == orvik::io::EXTRA) return &s.extra_ai;
  return nullptr;
}

const IoWords* ao_list(const Status& s, IoDevice d) {
  if (d == orvik::io::ROBOT) return &s.robot_ao;
  if (d == orvik::io::EXTRA) return &s.extra_ao;
  return nullptr;
}

// Kept apart from the value lists because the mode setters check their pin against the mode list,
// whose length is its own.
const IoModes* ai_mode_list(const Status& s, IoDevice d) {
  if (d == orvik::io::ROBOT) return &s.robot_ai_mode;
  if (d == orvik::io::EXTRA) return &s.extra_ai_mode;
  return nullptr;
}

const IoModes* ao_mode_list(const Status& s, IoDevice d) {
  if (d == orvik::io::ROBOT) return &s.robot_ao_mode;
  if (d == orvik::io::EXTRA) return &s.extra_ao_mode;
  return nullptr;
}

// Only ROBOT has switchable digital pins. set_dio_mode relies on this when it stores the table
// under ROBOT without looking at the device again.
const IoModes* dio_list(const Status& s, IoDevice d) { return d == orvik::io::ROBOT ? &s.robot_dio_dir : nullptr; }

/// The refusal of a write to pins first .. first + n - 1 of a list (`list` null: the device has none).
template <class L>
std::optional<Error> pins_fault(std::string_view op, std::string_view what, IoDevice device, const L* list,
                                std::uint32_t first, std::size_t n) {
  const std::string dev = detail::args_text(device);
  if (list == nullptr) return Error::custom(fmt::format("{}: device {} has no {}", op, dev, what));
  // Expects n of at least 1, since the last pin is first + n - 1; callers pass 1 or a run already
  // known not to be empty. With 8 pins, first 6 and n 3, 9 exceeds 8 and the message names pin 8.
  if (first + n > list->size()) {
    const std::uint64_t last = first + n - 1;
    return Error::custom(fmt::format("{}: pin {} is beyond the {} {} of device {}", op, last, list->size(), what, dev));
  }
  return std::nullopt;
}

/// A run of `n` pins from `first` must end at pin 65535 at the latest.
std::optional<Error> run_fault(std::string_view op, std::uint16_t first, std::size_t n) {
  // The test on n comes first because 0 + 0 - 1 would wrap to a huge unsigned number. From pin
  // 65530, six values end at 65535 and pass; seven are refused.
  if (n > 0 && first + n - 1 > 0xFFFF) {
    return Error::custom(fmt::format("{}: {} values from pin {} run past pin 65535", op, n, first));
  }
  return std::nullopt;
}

// Shared by the list getters, which call it before building a vector, so an oversized count costs
// no allocation.
Error count_fault(std::string_view op, std::uint32_t count) {
  return Error::custom(fmt::format("{}: count {} is above {}", op, count, kMaxIoCount));
}

// A missing list and a pin past its end both give nullopt, so a single read can tell "no such pin"
// from a value of zero, which run_of cannot.
template <class T, class L>
std::optional<T> one(const L* list, std::uint16_t pin) {
  if (list == nullptr || pin >= list->size()) return std::nullopt;
  return static_cast<T>((*list)[pin]);
}

/// `count` values, pins first.. copied where the list has them, the rest zero.
template <class T, class L>
std::vector<T> run_of(const L* list, std::uint16_t first, std::uint32_t count) {
  std::vector<T> out(count, T{});
  if (list == nullptr) return out;
  // Stops at whichever ends first, the count or the list. With 8 pins, first 6 and count 4, the
  // result holds pins 6 and 7 followed by two zeros.
  for (std::size_t i = 0; i < count && first + i < list->size(); ++i) out[i] = static_cast<T>((*list)[first + i]);
  return out;
}

}  // namespace

// Scales by 100 and drops the remaining fraction toward zero: 2.5 gives 250, and 400.0 gives
// 40000, which is held at 32767. Infinities end at the limits too.
std::int16_t analog_raw(double value) noexcept {
  // NaN fails both range comparisons below and would reach the cast, where converting it to an
  // integer is undefined.
  if (std::isnan(value)) return 0;
  const double raw = std::trunc(value * 100.0);
  if (raw >= std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
  if (raw <= std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(raw);
}

// Checks the wide number before narrowing it; a bare cast would turn 65536 into pin 0 and address
// a real pin. `op` names the calling operation in the message.
Result<std::uint16_t> Robot::io_pin(std::string_view op, std::int64_t pin) {
  if (pin > 0xFFFF) return std::unexpected(Error::custom(fmt::format("{}: pin {} is above 65535", op, pin)));
  if (pin < 0) return std::unexpected(Error::custom(fmt::format("{}: pin {} is below 0", op, pin)));
  return static_cast<std::uint16_t>(pin);
}

Async<void> Robot::set_do(IoDevice device, std::uint16_t pin, bool value) const {
  // The snapshot temporary lives until the end of this initialisation, long enough for the list
  // pointer; the returned error holds its own text.
  if (auto e = pins_fault("set_do", "digital outputs", device, do_list(*snapshot(rc), device), pin, 1)) {
    co_return std::unexpected(std::move(*e));
  }
  Cmd cmd = IoCmd{io::SetDo{static_cast<std::uint32_t>(device), pin, value}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::set_ao(IoDevice device, std::uint16_t pin, std::int16_t value) const {
  if (auto e = pins_fault("set_ao", "analog outputs", device, ao_list(*snapshot(rc), device), pin, 1)) {
    co_return std::unexpected(std::move(*e));
  }
  // The command carries an unsigned word, so a negative value travels as its bit pattern: -1 goes
  // out as 65535. get_ao casts back to the signed type.
  Cmd cmd = IoCmd{io::SetAo{static_cast<std::uint32_t>(device), pin, static_cast<std::uint16_t>(value)}};
  co_return co_await exec_finished(std::move(cmd));
}

// Device and pin are checked here; the mode number is passed on as it came.
Async<void> Robot::set_ai_mode(IoDevice device, std::uint16_t pin, std::uint32_t mode) const {
  if (auto e = pins_fault("set_ai_mode", "analog inputs", device, ai_mode_list(*snapshot(rc), device), pin, 1)) {
    co_return std::unexpected(std::move(*e));
  }
  Cmd cmd = IoCmd{io::SetAiMode{static_cast<std::uint32_t>(device), pin, mode}};
  co_return co_await exec_finished(std::move(cmd));
}

Async<void> Robot::set_ao_mode(IoDevice device, std::uint16_t pin, std::uint32_t mode) const {
  if (auto e = pins_fault("set_ao_mode", "analog outputs", device, ao_mode_list(*snapshot(rc), device), pin, 1)) {
    co_return std::unexpected(std::move(*e));
  }
  Cmd cmd = IoCmd{io::SetAoMode{static_cast<std::uint32_t>(device), pin, mode}};
  co_return co_await exec_finished(std::move(cmd));
}

// Sends one command per pin and waits for each before the next. The whole run is checked
// beforehand, so a bad range writes nothing, but a command that fails midway leaves the earlier
// pins written.
Async<void> Robot::set_dos(IoDevice device, std::uint16_t first, std::vector<bool> values) const {
  // An empty list succeeds before the device is looked at, which also keeps n at 1 or more for
  // pins_fault.
  if (values.empty()) co_return Result<void>{};
  auto e = run_fault("set_dos", first, values.size());
  if (!e) e = pins_fault("set_dos", "digital outputs", device, do_list(*snapshot(rc), device), first, values.size());
  if (e) co_return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Cannot wrap: run_fault has already limited the last pin to 65535.
    const auto pin = static_cast<std::uint16_t>(first + i);
    Cmd cmd = IoCmd{io::SetDo{static_cast<std::uint32_t>(device), pin, values[i]}};
    auto r = co_await exec_finished(std::move(cmd));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

Async<void> Robot::set_aos(IoDevice device, std::uint16_t first, std::vector<std::int16_t> values) const {
  if (values.empty()) co_return Result<void>{};
  auto e = run_fault("set_aos", first, values.size());
  if (!e) e = pins_fault("set_aos", "analog outputs", device, ao_list(*snapshot(rc), device), first, values.size());
  if (e) co_return std::unexpected(std::move(*e));
  // Same order as set_dos: pins ascending, ending at the first failure, whose result is returned.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto pin = static_cast<std::uint16_t>(first + i);
    Cmd cmd = IoCmd{io::SetAo{static_cast<std::uint32_t>(device), pin, static_cast<std::uint16_t>(values[i])}};
    auto r = co_await exec_finished(std::move(cmd));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

Async<void> Robot::set_dio_mode(IoDevice device, std::uint16_t pin, std::uint32_t mode) const {
  if (mode != orvik::io::INPUT && mode != orvik::io::OUTPUT) {
    co_return std::unexpected(
        Error::custom(fmt::format("set_dio_mode: mode {} is neither 0 (input) nor 1 (output)", mode)));
  }
  // Held in a local because `dirs` points into it and is used over several statements.
  const auto s = snapshot(rc);
  const IoModes* dirs = dio_list(*s, device);
  if (auto e = pins_fault("set_dio_mode", "digital IO pins", device, dirs, pin, 1)) {
    co_return std::unexpected(std::move(*e));
  }
  // A pin already in the wanted mode needs neither a store write nor a command.
  if ((*dirs)[pin] == mode) co_return Result<void>{};
  auto db = rc.user_cfg();
  if (!db) co_return std::unexpected(std::move(db.error()));
  // The store takes the whole table, so the current directions are copied and one entry is
  // replaced. With 0, 0, 1 and pin 1 set to output, 0, 1, 1 is stored.
  std::vector<orvik::io::DigitalMode> modes;
  modes.reserve(dirs->size());
  for (const std::uint32_t m : *dirs) modes.push_back(static_cast<orvik::io::DigitalMode>(m));
  modes[pin] = static_cast<orvik::io::DigitalMode>(mode);
  // The table is stored before the command goes out, and a failed write ends the call with the
  // controller not yet asked. When replays_store is set, only the command is sent.
  if (!replays_store) {
    if (auto w = co_await stored("velmar::cmd::io", modes.size(),
                                 [&] { return (*db)->set_io_modes(orvik::io::ROBOT, modes); });
        !w) {
      co_return w;
    }
  }
  Cmd cmd = IoCmd{io::SetDioMode{static_cast<std::uint32_t>(device), pin, mode}};
  co_return co_await exec_finished(std::move(cmd));
}

std::optional<bool> Robot::get_di(IoDevice device, std::uint16_t pin) const {
  return one<bool>(di_list(*snapshot(rc), device), pin);
}

std::optional<bool> Robot::get_do(IoDevice device, std::uint16_t pin) const {
  return one<bool>(do_list(*snapshot(rc), device), pin);
}

std::optional<std::int16_t> Robot::get_ai(IoDevice device, std::uint16_t pin) const {
  return one<std::int16_t>(ai_list(*snapshot(rc), device), pin);
}

std::optional<std::int16_t> Robot::get_ao(IoDevice device, std::uint16_t pin) const {
  return one<std::int16_t>(ao_list(*snapshot(rc), device), pin);
}

std::optional<orvik::io::DigitalMode> Robot::get_dio_mode(IoDevice device, std::uint16_t pin) const {
  return one<orvik::io::DigitalMode>(dio_list(*snapshot(rc), device), pin);
}

// Pins the list lacks read as false, and so does a device without inputs; the one error returned
// here is a count above the limit.
Result<std::vector<bool>> Robot::get_dis(IoDevice device, std::uint16_t first, std::uint32_t count) const {
  if (count > kMaxIoCount) return std::unexpected(count_fault("get_dis", count));
  return run_of<bool>(di_list(*snapshot(rc), device), first, count);
}

Result<std::vector<bool>> Robot::get_dos(IoDevice device, std::uint16_t first, std::uint32_t count) const {
  if (count > kMaxIoCount) return std::unexpected(count_fault("get_dos", count));
  return run_of<bool>(do_list(*snapshot(rc), device), first, count);
}

Result<std::vector<std::int16_t>> Robot::get_ais(IoDevice device, std::uint16_t first, std::uint32_t count) const {
  if (count > kMaxIoCount) return std::unexpected(count_fault("get_ais", count));
  return run_of<std::int16_t>(ai_list(*snapshot(rc), device), first, count);
}

Result<std::vector<std::int16_t>> Robot::get_aos(IoDevice device, std::uint16_t first, std::uint32_t count) const {
  if (count > kMaxIoCount) return std::unexpected(count_fault("get_aos", count));
  return run_of<std::int16_t>(ao_list(*snapshot(rc), device), first, count);
}

// Unlike the other list getters it does not pad: the result ends with the last existing pin and is
// empty for a device without directions, as a filled-in 0 would read as input mode.
Result<std::vector<orvik::io::DigitalMode>> Robot::get_dios_mode(IoDevice device, std::uint16_t first,
                                                                 std::uint32_t count) const {
  if (count > kMaxIoCount) return std::unexpected(count_fault("get_dios_mode", count));
  std::vector<orvik::io::DigitalMode> out;
  const auto s = snapshot(rc);
  const IoModes* dirs = dio_list(*s, device);
  if (dirs == nullptr) return out;
  // Starting at `first` keeps i - first from going below zero; a start past the end skips the
  // loop.
  for (std::size_t i = first; i < dirs->size() && i - first < count; ++i) {
    out.push_back(static_cast<orvik::io::DigitalMode>((*dirs)[i]));
  }
  return out;
}

}  // namespace velmar::cmd
