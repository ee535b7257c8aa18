// The IO, LED, claw, signal, interaction and auto-start libraries: globals that set and read the robot's IO and
// devices, the numbered signals and the start-up switches, and prompt the operator. Setters go through the
// robot handle and answer a success flag; reads take the latest status snapshot; waits on the robot's IO and claw
// look at it again at each new snapshot, waits on the numbered signals every 10 ms.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lua.hpp>

#include <array>
#include <map>

#include <fmt/format.h>

#include "controller/status/watcher.hpp"
#include "controller/status/watcher_async.hpp"
#include "internal.hpp"
#include "io_support.hpp"
#include "lua/convert.hpp"
#include "lua/state.hpp"
#include "orvik/auto.pb.h"
#include "orvik/io.pb.h"
#include "orvik/led.pb.h"
#include "proto/parsers.hpp"
#include "rc/cmd/peripherals.hpp"
#include "rc/instance.hpp"
#include "rc/tool.hpp"
#include "task/commands.hpp"
#include "task/interaction.hpp"

namespace lua::exec {

namespace asio = boost::asio;
using lua::rt::Call;
using lua::rt::Pending;
using lua::rt::Value;
using orvik::cmp::Relation;
using orvik::io::IoDevice;
using velmar::cmd::Robot;
using SyncRobot = std::optional<Robot>;

namespace {

// The dot is part of one flat key in the globals table: the writer and the reader both use this
// whole string as the name. A script that assigns `cfg.throw_claw_error = true` sets a field of a
// table `cfg` instead, which is a different place.
constexpr const char* kThrowClawError = "cfg.throw_claw_error";

/// Sleeps one poll period; false when the wait was cancelled (the task was stopped).
asio::awaitable<bool> poll_pause(asio::steady_timer& t) {
  // Setting a new expiry also cancels a wait still pending on this timer, so one timer can serve a
  // single waiting coroutine at a time.
  t.expires_after(io::kPoll);
  // `as_tuple` hands the error code back as a value; without it a cancelled wait would throw out
  // of the coroutine instead of becoming the false answer.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

/// Answers true once `holds()` is true, checked at once and then every poll period.
template <class F>
asio::awaitable<void> poll_until(SyncRobot sync, F holds, std::shared_ptr<Pending> p) {
  // An empty `sync` means there is nothing to wait for. The first check comes after this wait, so
  // a condition that was true earlier but has since turned false is not accepted.
  if (sync) co_await wait_for(*sync);
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!holds()) {
    // On cancellation the coroutine leaves `p` untouched: neither a result nor an error is written
    // for a stopped task.
    if (!co_await poll_pause(t)) co_return;
  }
  p->results = {Value::boolean(true)};
}

/// Answers true once `holds()`, a reading of the robot's status snapshot, is true: checked on the current
/// snapshot, then each time a newer one is published. A cancelled wait (the task was stopped) ends at once; a
/// robot whose controller is gone publishes nothing more, so the wait then lasts until it is cancelled.
template <class F>
asio::awaitable<void> status_until(SyncRobot sync, Robot robot, F holds, std::shared_ptr<Pending> p) {
  if (sync) co_await wait_for(*sync);
  // The watcher is made after the sync wait, so snapshots published during that wait do not queue
  // up as reasons to check again.
  controller::status::StatusWatcher watcher = robot.get_status_watcher();
  (void)watcher.subscription().borrow_and_update();  // the snapshot `holds` reads first counts as seen
  // Marking first and reading second matters: a snapshot that arrives between the two still counts
  // as new, so the next wait returns at once. In the other order, a change landing in the gap
  // could be marked as seen without `holds` having looked at it.
  while (!holds()) {
    // True means a newer snapshot is there to be tested. False covers two different cases, a
    // cancelled wait and a closed subscription, which the next lines tell apart.
    if (co_await controller::status::wait_status(watcher)) continue;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Only a closed subscription without a cancellation goes on to the endless wait below; in the
    // other cases the coroutine ends here with nothing written to `p`.
    if (state.cancelled() != asio::cancellation_type::none || !watcher.subscription().closed()) co_return;
    // An expiry at the largest time point is never reached in practice, so only cancellation ends
    // this wait. Returning here instead would end the script's wait although its condition never
    // came true.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  p->results = {Value::boolean(true)};
}

/// The relation argument at `n`: any text, read as a relation (never fails but on the argument's conversion).
std::expected<Relation, std::string> arg_relation(lua_State* L, int n) {
  auto t = lua::rt::arg_text(L, n);
  if (!t) return std::unexpected(std::move(t.error()));
  return proto::parsers::relation_from_text(*t);
}

// ---- io -----------------------------------------------------------------------------------------------------

template <IoDevice D>
void f_set_do(lua_State* L, Call& c) {
  // Arguments are converted in order, then auto-sync and the robot handle are looked up. The first
  // failure is reported through `c` and nothing is spawned, so a bad call sends no command.
  auto pin = lua::rt::arg_u16(L, 1);
  if (!pin) return c.fail(std::move(pin.error()));
  auto v = lua::rt::arg_u8(L, 2);
  if (!v) return c.fail(std::move(v.error()));
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // The coroutine runs on after this function has returned, so the lambda holds its own copies and
  // never touches the Lua state. Any non-zero value switches the output on: 2 gives true, 0 gives
  // false. The outcome travels through the shared pending object.
  c.spawn(op_flag(std::move(*sync), [r = *robot, pin = *pin, on = *v != 0] { return r.set_do(D, pin, on); },
                  c.pending()));
}

// Same steps as the digital setter, but the value is a float that `analog_raw` turns into the
// device's raw number before the spawn. The analog reader applies `analog_value` for the way back,
// so the two conversions have to stay a matching pair.
template <IoDevice D>
void f_set_ao(lua_State* L, Call& c) {
  auto pin = lua::rt::arg_u16(L, 1);
  if (!pin) return c.fail(std::move(pin.error()));
  auto v = lua::rt::arg_f64(L, 2);
  if (!v) return c.fail(std::move(v.error()));
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_flag(std::move(*sync), [r = *robot, pin = *pin, raw = velmar::cmd::analog_raw(*v)] { return r.set_ao(D, pin, raw); },
                  c.pending()));
}

// Answers at once from the snapshot, with no auto-sync wait before it, unlike the setters and the
// waits.
template <IoDevice D>
void f_get_di(lua_State* L, Call& c) {
  auto pin = lua::rt::arg_u16(L, 1);
  if (!pin) return c.fail(std::move(pin.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // The answer is the integer 1 or 0, not a boolean. In Lua 0 counts as true, so a script has to
  // compare the result with 1. A pin without a reading answers 0, just like one that is off.
  c.answer({Value::integer(robot->get_di(D, *pin).value_or(false) ? 1 : 0)});
}

// Takes no auto-sync wait either. A pin without a reading is taken as raw 0 and then converted
// like any other raw value, so the script gets a number and no error.
template <IoDevice D>
void f_get_ai(lua_State* L, Call& c) {
  auto pin = lua::rt::arg_u16(L, 1);
  if (!pin) return c.fail(std::move(pin.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({Value::number(velmar::cmd::analog_value(robot->get_ai(D, *pin).value_or(0)))});
}

// The target is any non-zero value for on and 0 for off. The arguments are read once, before the
// spawn, while the pin is read again at each check.
template <IoDevice D>
void f_wait_di(lua_State* L, Call& c) {
  auto pin = lua::rt::arg_u16(L, 1);
  if (!pin) return c.fail(std::move(pin.error()));
  auto v = lua::rt::arg_u8(L, 2);
  if (!v) return c.fail(std::move(v.error()));
  auto rel = arg_relation(L, 3);
  if (!rel) return c.fail(std::move(rel.error()));
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  // The robot is passed twice: `status_until` uses one copy to get the watcher, and the predicate
  // keeps another to read the pin. A pin without a reading is compared as off and does not fail
  // the wait.
  c.spawn(status_until(
      std::move(*sync), *robot,
      [r = *robot, pin = *pin, target = *v != 0, rel = *rel] {
        return velmar::cmd::digital_holds(rel, r.get_di(D, pin).value_or(false), target);
      },
      c.pending()));
}

// The comparison is made in raw integer units: the target is converted once with `analog_raw` and
// each reading stays raw. Equality then does not depend on float rounding, and two targets with
// the same raw number behave alike.
template <IoDevice D>
void f_wait_ai(lua_State* L, Call& c) {
  auto pin = lua::rt::arg_u16(L, 1);
  if (!pin) return c.fail(std::move(pin.error()));
  auto v = lua::rt::arg_f64(L, 2);
  if (!v) return c.fail(std::move(v.error()));
  auto rel = arg_relation(L, 3);
  if (!rel) return c.fail(std::move(rel.error()));
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(status_until(
      std::move(*sync), *robot,
      [r = *robot, pin = *pin, target = velmar::cmd::analog_raw(*v), rel = *rel] {
        return velmar::cmd::int_holds(rel, r.get_ai(D, pin).value_or(0), target);
      },
      c.pending()));
}

// ---- led ----------------------------------------------------------------------------------------------------

void f_set_led(lua_State* L, Call& c) {
  auto mode = lua::rt::arg_u8(L, 1);
  if (!mode) return c.fail(std::move(mode.error()));
  auto speed = lua::rt::arg_u8(L, 2);
  if (!speed) return c.fail(std::move(speed.error()));
  // The table type is checked by hand because the elements are read with raw access below, which
  // needs a real table at position 3.
  if (lua_type(L, 3) != LUA_TTABLE) {
    return c.fail(fmt::format("bad argument #3: error converting Lua {} to table", lua::kind_name(L, 3)));
  }
  // Up to four colours from the sequence; an element that is no colour number leaves its slot at 0.
  std::array<std::uint8_t, 4> colors{};
  // The sequence ends at the first nil. `{3, "x", 5}` gives 3, 0, 5, 0, since the bad element only
  // loses its own slot, while `{3, nil, 5}` gives 3, 0, 0, 0. Elements from the fifth on are
  // ignored.
  for (int k = 1; k <= 4; ++k) {
    if (lua_rawgeti(L, 3, k) <= LUA_TNIL) {
      lua_pop(L, 1);
      break;
    }
    // The element sits on top of the stack, and `lua_absindex` turns that into a fixed position,
    // which stays right even if something is pushed during the conversion. A failed conversion is
    // dropped here on purpose and raises nothing.
    if (auto v = lua::rt::arg_u8(L, lua_absindex(L, -1))) colors[static_cast<std::size_t>(k - 1)] = *v;
    lua_pop(L, 1);
  }
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  orvik::led::LedData led;
  led.set_mode(static_cast<orvik::led::LedMode>(*mode));
  led.set_speed(static_cast<orvik::led::LedSpeed>(*speed));
  // All four slots are sent whatever the table's length, so a single colour 3 goes out as 3, 0, 0,
  // 0.
  for (const auto col : colors) led.add_colors(static_cast<orvik::led::LedColor>(col));
  c.spawn(op_flag(std::move(*sync), [r = *robot, led = std::move(led)] { return r.set_led(led); }, c.pending()));
}

// Both script numbers pass through the `io` helpers before the cast to the message enums. The
// captures are evaluated here, before the spawn, so the coroutine holds finished enum values.
void f_set_voice(lua_State* L, Call& c) {
  auto voice = lua::rt::arg_i32(L, 1);
  if (!voice) return c.fail(std::move(voice.error()));
  auto volume = lua::rt::arg_i32(L, 2);
  if (!volume) return c.fail(std::move(volume.error()));
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_flag(std::move(*sync),
                  [r = *robot, v = static_cast<orvik::led::VoiceKind>(io::voice_kind(*voice)),
                   vol = static_cast<orvik::led::Volume>(io::voice_volume(*volume))] { return r.set_voice(v, vol); },
                  c.pending()));
}

// Follows the voice setter with one number: `io::fan_mode` maps it before the cast, and a
// conversion failure is reported before the robot is looked up.
void f_set_fan(lua_State* L, Call& c) {
  auto mode = lua::rt::arg_i32(L, 1);
  if (!mode) return c.fail(std::move(mode.error()));
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_flag(std::move(*sync),
                  [r = *robot, m = static_cast<orvik::led::FanMode>(io::fan_mode(*mode))] { return r.set_fan(m); },
                  c.pending()));
}

// ---- claw ---------------------------------------------------------------------------------------------------

bool raw_global_truth(lua_State* L, const char* name) {
  // The globals table is taken from the registry and read raw, so a metatable on it cannot run
  // script code or raise an error here, outside a protected call.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_rawget(L, -2);
  // Lua truth applies: a global never set reads as nil and gives false, so claw errors are not
  // raised by default, while the number 0 would count as true.
  const bool v = lua_toboolean(L, -1) != 0;
  lua_pop(L, 2);
  return v;
}

// Called with nothing or nil it turns the switch on; only an explicit false turns it off. The
// number 0 is true in Lua and so turns it on as well.
void f_throw_claw_error(lua_State* L, Call& c) {
  const bool on = lua_isnoneornil(L, 1) || lua_toboolean(L, 1) != 0;
  // `lua_setglobal` may run a `__newindex` metamethod and may raise, so it goes through
  // `lua::protect`, which turns a raised error into a value that can be reported through `c`.
  auto r = lua::protect(L, [on](lua_State* s) {
    lua_pushboolean(s, on ? 1 : 0);
    lua_setglobal(s, kThrowClawError);
    return 0;
  });
  if (!r) return c.fail(std::move(r.error().text));
  c.answer();
}

/// A claw command: false or the robot error's debug form raised, as the switch read at the start says.
template <class Op>
asio::awaitable<void> op_claw(SyncRobot sync, bool raise, Op op, std::shared_ptr<Pending> p) {
  if (sync) co_await wait_for(*sync);
  auto r = co_await op();
  // Success answers true under either setting. On failure the switch decides: on, the script gets
  // an error; off, it gets false and carries on. Exactly one of `error` and `results` is written.
  if (!r && raise) p->error = r.error().debug();
  else p->results = {Value::boolean(r.has_value())};
}

// What the shared start hands to a claw command. `robot` is optional only in its type:
// `claw_start` fills it whenever it returns a value, so callers dereference it without a check.
struct ClawStart {
  SyncRobot sync;
  bool raise = false;
  std::optional<Robot> robot;
};

/// The steps every claw command takes before its operation: auto-sync, the switch, the robot.
std::optional<ClawStart> claw_start(lua_State* L, Call& c) {
  // An empty return means the failure has already been reported through `c`; the caller must just
  // return and not report again.
  auto sync = auto_sync_robot(L);
  if (!sync) {
    c.fail(std::move(sync.error()));
    return std::nullopt;
  }
  // The switch is read when the script makes the call and is carried along by value. Changing it
  // while the command still waits for auto-sync does not alter how that command fails.
  const bool raise = raw_global_truth(L, kThrowClawError);
  auto robot = get_rc_cmd(L);
  if (!robot) {
    c.fail(std::move(robot.error()));
    return std::nullopt;
  }
  return ClawStart{std::move(*sync), raise, std::move(*robot)};
}

// The force flag is read before `claw_start`, and its conversion has no error path here, so only
// the shared start can stop this call.
void f_init_claw(lua_State* L, Call& c) {
  const bool force = lua::rt::arg_bool(L, 1);
  auto s = claw_start(L, c);
  if (!s) return;
  c.spawn(op_claw(std::move(s->sync), s->raise, [r = *s->robot, force] { return r.init_claw(force); }, c.pending()));
}

// The argument order is force, then amplitude, and both are passed on as floats without any
// scaling. A conversion failure is reported as an error even when the claw switch is off, because
// the switch governs only the robot's own answer.
void f_set_claw(lua_State* L, Call& c) {
  auto force = lua::rt::arg_f64(L, 1);
  if (!force) return c.fail(std::move(force.error()));
  auto amplitude = lua::rt::arg_f64(L, 2);
  if (!amplitude) return c.fail(std::move(amplitude.error()));
  auto s = claw_start(L, c);
  if (!s) return;
  c.spawn(op_claw(std::move(s->sync), s->raise,
                  [r = *s->robot, f = *force, a = *amplitude] { return r.set_claw(f, a); }, c.pending()));
}

void f_set_claw_aio(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto value = lua::rt::arg_f64(L, 2);
  if (!value) return c.fail(std::move(value.error()));
  auto s = claw_start(L, c);
  if (!s) return;
  // The name is turned into an address before the spawn, so the coroutine keeps no reference to
  // the script's string.
  c.spawn(op_claw(std::move(s->sync), s->raise,
                  [r = *s->robot, a = io::claw_address(*name), v = *value] { return r.set_claw_aio(a, v); },
                  c.pending()));
}

// A plain read: no auto-sync wait, and the claw error switch has no part in it. The value is
// answered as it comes, without the raw conversion that the analog pins use.
void f_get_claw_aio(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.answer({Value::number(robot->get_claw_aio(io::claw_address(*name)))});
}

// Does not go through `claw_start`, because a wait issues no claw command and so has no robot
// answer for the switch to judge. The comparison is done on floats, in the same units that the
// reader answers.
void f_wait_claw_aio(lua_State* L, Call& c) {
  auto name = lua::rt::arg_text(L, 1);
  if (!name) return c.fail(std::move(name.error()));
  auto value = lua::rt::arg_f64(L, 2);
  if (!value) return c.fail(std::move(value.error()));
  auto rel = arg_relation(L, 3);
  if (!rel) return c.fail(std::move(rel.error()));
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(status_until(
      std::move(*sync), *robot,
      [r = *robot, a = io::claw_address(*name), t = *value, rel = *rel] {
        return velmar::cmd::float_holds(rel, r.get_claw_aio(a), t);
      },
      c.pending()));
}

// ---- signal -------------------------------------------------------------------------------------------------

/// The signal commands that honour auto-sync: the wait, then the store operation, then the answer.
template <class Op>
asio::awaitable<void> op_signal(SyncRobot sync, Op op, std::shared_ptr<Pending> p) {
  if (sync) co_await wait_for(*sync);
  // The operation writes its own result or error into `p`. It is a plain call with no suspension
  // inside, and it runs only after the sync wait, so a signal changes in script order relative to
  // what auto-sync waits for.
  op(*p);
}

// As with the claw start, `robot` is filled in each value that `signal_start` returns, so callers
// may dereference it directly.
struct SignalStart {
  SyncRobot sync;
  std::optional<Robot> robot;
};

std::optional<SignalStart> signal_start(lua_State* L, Call& c, bool with_sync) {
  // Without sync, the default-built value is a success holding an empty optional, so it passes the
  // check below and means that there is nothing to wait for. The plain readers use this path and
  // answer at once.
  auto sync = with_sync ? auto_sync_robot(L) : std::expected<SyncRobot, std::string>();
  if (!sync) {
    c.fail(std::move(sync.error()));
    return std::nullopt;
  }
  auto robot = get_rc_cmd(L);
  if (!robot) {
    c.fail(std::move(robot.error()));
    return std::nullopt;
  }
  return SignalStart{std::move(*sync), std::move(*robot)};
}

void f_set_signal(lua_State* L, Call& c) {
  auto n = lua::rt::arg_u8(L, 1);
  if (!n) return c.fail(std::move(n.error()));
  auto v = lua::rt::arg_i32(L, 2);
  if (!v) return c.fail(std::move(v.error()));
  auto s = signal_start(L, c, true);
  if (!s) return;
  c.spawn(op_signal(std::move(s->sync),
                    [r = *s->robot, n = *n, v = *v](Pending& p) {
                      // A refused signal raises an error in the script here, whereas the run
                      // setter below answers false. Scripts can see this difference, so the two
                      // should not be merged casually.
                      if (auto e = velmar::cmd::signal::set_signal(r, n, v); !e) p.error = e.error().display();
                      else p.results = {Value::boolean(true)};
                    },
                    c.pending()));
}

void f_set_signals(lua_State* L, Call& c) {
  auto first = lua::rt::arg_u8(L, 1);
  if (!first) return c.fail(std::move(first.error()));
  if (lua_type(L, 2) != LUA_TTABLE) {
    return c.fail(fmt::format("bad argument #2: error converting Lua {} to Vec<i32> (expected table)",
                              lua::kind_name(L, 2)));
  }
  // The whole list is converted before anything is spawned, so one bad element reports an error
  // and no signal is written.
  auto values = lua::conv::read_i32_list(L, 2);
  if (!values) return c.fail(lua::conv::argument_error(2, "", values.error()));
  auto s = signal_start(L, c, true);
  if (!s) return;
  c.spawn(op_signal(std::move(s->sync),
                    [r = *s->robot, first = *first, values = std::move(*values)](Pending& p) {
                      // A run past the last signal writes nothing and answers false.
                      p.results = {Value::boolean(velmar::cmd::signal::set_signals(r, first, values).has_value())};
                    },
                    c.pending()));
}

// A signal that cannot be read raises an error, unlike the range reader, which answers an empty
// list for a range it cannot read.
void f_get_signal(lua_State* L, Call& c) {
  auto n = lua::rt::arg_u8(L, 1);
  if (!n) return c.fail(std::move(n.error()));
  auto s = signal_start(L, c, false);
  if (!s) return;
  auto v = velmar::cmd::signal::get_signal(*s->robot, *n);
  if (!v) return c.fail(v.error().display());
  c.answer({Value::integer(*v)});
}

void f_get_signals(lua_State* L, Call& c) {
  auto first = lua::rt::arg_u8(L, 1);
  if (!first) return c.fail(std::move(first.error()));
  auto count = lua::rt::arg_u64(L, 2);
  if (!count) return c.fail(std::move(count.error()));
  auto s = signal_start(L, c, false);
  if (!s) return;
  Value list;
  list.kind = Value::Kind::List;
  // A range past the last signal reads as an empty list.
  if (*count <= 256u) {
    if (auto v = velmar::cmd::signal::get_signals(*s->robot, *first, static_cast<std::size_t>(*count))) {
      for (const auto x : *v) list.list.push_back(Value::integer(x));
    }
  }
  c.answer({std::move(list)});
}

// Answers the integer that the store returns, not a success flag; a refusal is raised as an error.
// The addition waits for auto-sync like the other signal writers.
void f_add_signal(lua_State* L, Call& c) {
  auto n = lua::rt::arg_u8(L, 1);
  if (!n) return c.fail(std::move(n.error()));
  auto d = lua::rt::arg_i32(L, 2);
  if (!d) return c.fail(std::move(d.error()));
  auto s = signal_start(L, c, true);
  if (!s) return;
  c.spawn(op_signal(std::move(s->sync),
                    [r = *s->robot, n = *n, d = *d](Pending& p) {
                      if (auto v = velmar::cmd::signal::add_signal(r, n, d); !v) p.error = v.error().display();
                      else p.results = {Value::integer(*v)};
                    },
                    c.pending()));
}

void f_wait_signal(lua_State* L, Call& c) {
  auto n = lua::rt::arg_u8(L, 1);
  if (!n) return c.fail(std::move(n.error()));
  auto v = lua::rt::arg_i32(L, 2);
  if (!v) return c.fail(std::move(v.error()));
  auto rel = arg_relation(L, 3);
  if (!rel) return c.fail(std::move(rel.error()));
  auto s = signal_start(L, c, true);
  if (!s) return;
  // Uses the timed poll, so a value that is set and then changed back between two checks goes
  // unseen. A sender has to hold the value longer than one poll period.
  c.spawn(poll_until(
      std::move(s->sync),
      [r = *s->robot, n = *n, target = *v, rel = *rel] {
        const auto now = velmar::cmd::signal::get_signal(r, n);
        // `now` is tested first: a signal that cannot be read counts as a condition not met, so
        // the wait goes on and no error is raised.
        return now && velmar::cmd::int_holds(rel, *now, target);
      },
      c.pending()));
}

// ---- interaction --------------------------------------------------------------------------------------------

velmar::tool::interaction::Interaction* interaction() {
  // Looked up afresh on each call and returned as a borrowed pointer that the caller must not
  // delete. Null means that either the tool or its interaction part is absent.
  auto* tool = velmar::get_tool();
  return tool != nullptr ? tool->interaction.get() : nullptr;
}

constexpr std::string_view kNoInteraction = "services not ready";

/// The pieces of an answer as `option` answers them: each goes in at position 1, so the last piece comes first.
Value reversed_texts(std::vector<std::string> pieces) {
  Value list;
  list.kind = Value::Kind::List;
  // Walking backwards turns the pieces "a", "b" into the list {"b", "a"}. The vector is taken by
  // value, so its strings can be moved out.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) list.list.push_back(Value::text(std::move(*it)));
  return list;
}

asio::awaitable<void> op_prompt(SyncRobot sync, int kind, std::string msg,
                                std::map<std::string, std::string> options, std::int16_t num,
                                std::shared_ptr<Pending> p) {
  if (sync) co_await wait_for(*sync);
  // The lookup comes after the sync wait, so it reflects the state at the moment of the prompt and
  // not at the time of the call.
  auto* i = interaction();
  if (i == nullptr) {
    p->error = std::string(kNoInteraction);
    co_return;
  }
  if (kind == 0) {
    // An alert is not awaited: the script gets true as soon as the message is handed over. The
    // three other kinds suspend until the operator's answer arrives.
    i->alert(std::move(msg));
    p->results = {Value::boolean(true)};
  } else if (kind == 1) {
    const bool ok = co_await i->confirm(std::move(msg));
    p->results = {Value::boolean(ok)};
  } else if (kind == 2) {
    std::string answer = co_await i->input(std::move(msg));
    p->results = {Value::text(std::move(answer))};
  } else {
    std::vector<std::string> pieces = co_await i->select(std::move(msg), std::move(options), num);
    p->results = {reversed_texts(std::move(pieces))};
  }
}

/// A key or value of the options table as text: a string as it is, a number in its Lua form.
std::expected<std::string, std::string> option_text(lua_State* L, int idx) {
  // Booleans, nil, tables and other types are refused. Numbers keep their Lua spelling, so the
  // integer 1 becomes "1" and the float 1.0 becomes "1.0".
  if (lua_type(L, idx) == LUA_TSTRING || lua_type(L, idx) == LUA_TNUMBER) {
    lua_pushvalue(L, idx);  // converting a copy keeps a key usable by lua_next
    std::size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    // Copied by length, so embedded zero bytes survive, and copied before the pop, because the
    // pointer is only good while the string is on the stack.
    std::string out(s, len);
    lua_pop(L, 1);
    return out;
  }
  return std::unexpected(fmt::format("bad argument #2: error converting Lua {} to String (expected string or number)",
                                     lua::kind_name(L, idx)));
}

// One body for the four prompts, with the kind fixed at compile time. Only kind 3 reads the
// options table and the number; the others pass an empty map and 0, which `op_prompt` does not use
// for them.
template <int Kind>
void f_prompt(lua_State* L, Call& c) {
  auto msg = lua::rt::arg_text(L, 1);
  if (!msg) return c.fail(std::move(msg.error()));
  std::map<std::string, std::string> options;
  std::int16_t num = 0;
  if constexpr (Kind == 3) {
    if (lua_type(L, 2) != LUA_TTABLE) {
      return c.fail(fmt::format("bad argument #2: error converting Lua {} to HashMap (expected table)",
                                lua::kind_name(L, 2)));
    }
    auto n = lua::rt::arg_i16(L, 3);
    if (!n) return c.fail(std::move(n.error()));
    num = *n;
    // `lua_next` starts from a nil key. Each round then leaves the key at -2 and the value at -1.
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
      auto k = option_text(L, -2);
      auto v = k ? option_text(L, -1) : std::expected<std::string, std::string>();
      // Only the value is popped, since the key must stay on the stack for the next `lua_next`
      // call. On a failure the key is popped as well, which leaves the stack as it was before the
      // loop.
      lua_pop(L, 1);
      if (!k || !v) {
        lua_pop(L, 1);
        return c.fail(!k ? std::move(k.error()) : std::move(v.error()));
      }
      // Keys meet as text, so the number 1 and the string "1" share one entry and the one visited
      // last wins, in an order Lua does not fix. The map also sorts by text, which puts "10"
      // before "2".
      options.insert_or_assign(std::move(*k), std::move(*v));
    }
  }
  auto sync = auto_sync_robot(L);
  if (!sync) return c.fail(std::move(sync.error()));
  c.spawn(op_prompt(std::move(*sync), Kind, std::move(*msg), std::move(options), num, c.pending()));
}

// ---- auto ---------------------------------------------------------------------------------------------------

std::expected<orvik::auto_::AutoCfg, std::string> arg_auto(lua_State* L, int n) {
  auto r = lua::conv::read_auto_cfg(L, n);
  // The conversion error is wrapped with the argument's position, so the script sees which
  // argument was wrong.
  if (!r) return std::unexpected(lua::conv::argument_error(n, "", r.error()));
  return *r;
}

asio::awaitable<void> op_set_auto(Robot robot, orvik::auto_::AutoCfg which, bool value, std::shared_ptr<Pending> p) {
  // On success nothing is written to `p`, so the script gets no value back; a failure is raised as
  // an error and not answered as false. There is no auto-sync wait here, unlike in the IO setters.
  if (auto w = co_await robot.set_auto(which, value); !w) p->error = w.error().display();
}

void f_set_auto(lua_State* L, Call& c) {
  auto which = arg_auto(L, 1);
  if (!which) return c.fail(std::move(which.error()));
  const bool value = lua::rt::arg_bool(L, 2);
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  c.spawn(op_set_auto(*robot, *which, value, c.pending()));
}

void f_get_auto(lua_State* L, Call& c) {
  auto which = arg_auto(L, 1);
  if (!which) return c.fail(std::move(which.error()));
  auto robot = get_rc_cmd(L);
  if (!robot) return c.fail(std::move(robot.error()));
  const std::optional<bool> v = robot->get_auto(*which);
  // An unknown switch answers nil and not false, so a script can tell "not known" from "off". The
  // digital pin reader makes no such difference.
  c.answer({v ? Value::boolean(*v) : Value::nil()});
}

}  // namespace

std::expected<void, std::string> register_auto(lua_State* L) {
  return set_all(L, {{"set_auto", f_set_auto}, {"get_auto", f_get_auto}});
}

std::expected<void, std::string> register_io(lua_State* L) {
  using orvik::io::EXTRA;
  using orvik::io::FLANGE;
  using orvik::io::ROBOT;
  // Several names share one function: `set_dio` and `set_do` are the same code, as are
  // `set_tcp_dio` and `set_flange_do`. A change to one template therefore reaches each alias and
  // each device. The flange has digital names only.
  return set_all(L, {
                        {"set_dio", f_set_do<ROBOT>},
                        {"get_dio", f_get_di<ROBOT>},
                        {"wait_dio", f_wait_di<ROBOT>},
                        {"set_aio", f_set_ao<ROBOT>},
                        {"get_aio", f_get_ai<ROBOT>},
                        {"wait_aio", f_wait_ai<ROBOT>},
                        {"set_do", f_set_do<ROBOT>},
                        {"get_di", f_get_di<ROBOT>},
                        {"wait_di", f_wait_di<ROBOT>},
                        {"set_ao", f_set_ao<ROBOT>},
                        {"get_ai", f_get_ai<ROBOT>},
                        {"wait_ai", f_wait_ai<ROBOT>},
                        {"set_extra_do", f_set_do<EXTRA>},
                        {"get_extra_di", f_get_di<EXTRA>},
                        {"wait_extra_di", f_wait_di<EXTRA>},
                        {"set_extra_ao", f_set_ao<EXTRA>},
                        {"get_extra_ai", f_get_ai<EXTRA>},
                        {"wait_extra_ai", f_wait_ai<EXTRA>},
                        {"set_tcp_dio", f_set_do<FLANGE>},
                        {"get_tcp_dio", f_get_di<FLANGE>},
                        {"wait_tcp_dio", f_wait_di<FLANGE>},
                        {"set_flange_do", f_set_do<FLANGE>},
                        {"get_flange_di", f_get_di<FLANGE>},
                        {"wait_flange_di", f_wait_di<FLANGE>},
                    });
}

std::expected<void, std::string> register_led(lua_State* L) {
  return set_all(L, {{"set_led", f_set_led}, {"set_voice", f_set_voice}, {"set_fan", f_set_fan}});
}

std::expected<void, std::string> register_claw(lua_State* L) {
  return set_all(L, {{"throw_claw_error", f_throw_claw_error, false},
                     {"init_claw", f_init_claw},
                     {"set_claw", f_set_claw},
                     {"set_claw_aio", f_set_claw_aio},
                     {"get_claw_aio", f_get_claw_aio},
                     {"wait_claw_aio", f_wait_claw_aio}});
}

std::expected<void, std::string> register_signal(lua_State* L) {
  // The `signal_*` names are second names for the same four functions, so both spellings behave
  // alike; the two commands for runs of signals have a single name.
  return set_all(L, {{"set_signal", f_set_signal},
                     {"set_signals", f_set_signals},
                     {"get_signal", f_get_signal},
                     {"get_signals", f_get_signals},
                     {"wait_signal", f_wait_signal},
                     {"add_signal", f_add_signal},
                     {"signal_set", f_set_signal},
                     {"signal_get", f_get_signal},
                     {"signal_wait", f_wait_signal},
                     {"signal_add", f_add_signal}});
}

std::expected<void, std::string> register_interaction(lua_State* L) {
  // The template number picks the branch in `op_prompt`, where any number other than 0, 1 and 2
  // means a selection. The numbers here and the branches there have to change together.
  return set_all(L, {{"alert", f_prompt<0>}, {"confirm", f_prompt<1>}, {"input", f_prompt<2>}, {"option", f_prompt<3>}});
}

}  // namespace lua::exec
