// The tables `serial` and `modbus`: scripts open pooled serial ports and Modbus devices and get objects whose
// methods do the transfers. The objects hold handles onto the process-wide pools: dropping one never closes
// the port or the connection.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lua.hpp>

#include <new>

#include <fmt/format.h>

#include "handed.hpp"
#include "internal.hpp"
#include "io_support.hpp"
#include "lua/args.hpp"
#include "lua/convert.hpp"
#include "lua/state.hpp"
#include "orvik/serial.pb.h"
#include "rc/serial.hpp"
#include "rc/tool.hpp"
#include "task/devices.hpp"
#include "task/modbus.hpp"

namespace lua::exec {

namespace asio = boost::asio;
using lua::rt::Call;
using lua::rt::Pending;
using lua::rt::Value;
using velmar::tool::modbus::Context;
using velmar::tool::serial::Serial;

namespace {

// Key of the metatable in the registry. It is a named array and not a bare literal because Native
// takes it as a template argument, which a string literal cannot be.
constexpr char kSerialMeta[] = "orvik.SerialPort";
constexpr char kModbusMeta[] = "orvik.Modbus";
constexpr std::string_view kNotReady = "services not ready";

/// The content of a serial port userdata: the path it was opened by and the pooled port.
struct SerialPort {
  // Shared, so that copying a SerialPort neither allocates nor throws, as push_userdata demands.
  // It is also the key under which forget_if_broken removes the port from the pool.
  std::shared_ptr<const std::string> path;
  Serial port;
};

/// The content of a Modbus userdata: a context of a pooled connection, with the object's own unit id.
struct ModbusDev {
  Context ctx;
};

/// Pushes a userdata holding a copy of `v` with the metatable `meta` (made at registration). The copy is made
/// after the last call that may raise.
template <class T>
void push_userdata(lua_State* L, const char* meta, const T& v) {
  // Pushes nil when `meta` was not registered in this state, and the userdata would then get no
  // metatable; make_metatable must have run before the first push.
  luaL_getmetatable(L, meta);
  // Lua may raise a memory error here. No T exists in the block yet, so nothing is left
  // undestroyed if it does.
  void* mem = lua_newuserdatauv(L, sizeof(T), 0);
  static_assert(std::is_nothrow_copy_constructible_v<T>);
  new (mem) T(v);
  // The stack holds the metatable below the userdata; swapping them lets lua_setmetatable pop the
  // metatable and leave the userdata on top. It is attached after the construction, so __gc cannot
  // meet a block without a T in it.
  lua_rotate(L, -2, 1);
  lua_setmetatable(L, -2);
}

// Carries a C++ value out of a coroutine, which has no Lua stack to work on: the operation stores
// the object as its result, and push() later makes the userdata from a copy of the value.
template <class T, const char* Meta>
class Native final : public lua::rt::Object {
 public:
  explicit Native(T v) : v_(std::move(v)) {}
  void push(lua_State* L) const override { push_userdata(L, Meta, v_); }

 private:
  T v_;
};

// The __gc of a userdata made by push_userdata for the same T; the pointer is cast without a type
// check. It runs the destructor alone, as Lua frees the block itself.
template <class T>
int userdata_gc(lua_State* L) {
  if (auto* p = static_cast<T*>(lua_touserdata(L, 1))) p->~T();
  return 0;
}

/// The object at argument 1 (methods are called with `:`); the error text when it is not one.
template <class T>
std::expected<T*, std::string> self_at(lua_State* L, const char* meta, std::string_view type) {
  // luaL_testudata answers null on a mismatch where luaL_checkudata would raise, so the caller can
  // hand the text to Call::fail. A Modbus object passed to a serial method gets the first text
  // below, a table or nil the second.
  if (auto* p = static_cast<T*>(luaL_testudata(L, 1, meta))) return p;
  if (lua_type(L, 1) == LUA_TUSERDATA) return std::unexpected("bad argument #1: userdata is not expected type");
  return std::unexpected(fmt::format("bad argument #1: error converting Lua {} to {}", lua::kind_name(L, 1), type));
}

/// A userdata's __index: the read-only fields through `field`, the methods from the table in upvalue 1.
template <int (*Field)(lua_State*)>
int object_index(lua_State* L) {
  // A Field function returns the number of values it pushed. 0 means that the key is not one of
  // its fields and the lookup goes on to the methods; types without fields pass nullptr and skip
  // the step.
  if constexpr (Field != nullptr) {
    if (Field(L) != 0) return 1;
  }
  // A key that names no method gives nil, as with a plain table.
  lua_pushvalue(L, 2);
  lua_gettable(L, lua_upvalueindex(1));
  return 1;
}

// An entry of a method or function table. `async` is handed to push_host_function; the starters
// registered with false answer within the call and spawn no coroutine.
struct Method {
  const char* name;
  lua::rt::Starter start;
  bool async = true;
};

/// Makes the metatable `meta` with a collector for T and the methods; inside a protected call.
template <class T, int (*Field)(lua_State*)>
std::expected<void, std::string> make_metatable(lua_State* L, const char* meta, std::initializer_list<Method> methods) {
  struct Args {
    const char* meta;
    std::initializer_list<Method>* methods;
  } a{meta, &methods};
  auto r = lua::protect(L, [&a](lua_State* s) {
    // 0 means that this state already has the metatable. The existing one was pushed and is
    // dropped unchanged, so registering twice does no harm to objects already made.
    if (luaL_newmetatable(s, a.meta) == 0) {
      lua_pop(s, 1);
      return 0;
    }
    // __gc has to be in the table before any object receives it: Lua marks an object for
    // finalization when its metatable is set, and a __gc added later would not count for that
    // object.
    lua_pushcfunction(s, userdata_gc<T>);
    lua_setfield(s, -2, "__gc");
    // With this field, getmetatable in a script answers false and not the table, which keeps __gc
    // and __index out of its reach that way.
    lua_pushboolean(s, 0);
    lua_setfield(s, -2, "__metatable");
    lua_createtable(s, 0, static_cast<int>(a.methods->size()));
    for (const Method& m : *a.methods) {
      lua::rt::push_host_function(s, m.start, m.async);
      lua_setfield(s, -2, m.name);
    }
    // Takes the method table off the stack and keeps it as upvalue 1, where object_index looks the
    // methods up.
    lua_pushcclosure(s, object_index<Field>, 1);
    lua_setfield(s, -2, "__index");
    lua_pop(s, 1);
    return 0;
  });
  if (!r) return std::unexpected(std::move(r.error().text));
  return {};
}

/// Sets the global table `name` to a new table of the given functions.
std::expected<void, std::string> set_table(lua_State* L, const char* name, std::initializer_list<Method> fns) {
  struct Args {
    const char* name;
    std::initializer_list<Method>* fns;
  } a{name, &fns};
  auto r = lua::protect(L, [&a](lua_State* s) {
    lua_createtable(s, 0, static_cast<int>(a.fns->size()));
    for (const Method& m : *a.fns) {
      lua::rt::push_host_function(s, m.start, m.async);
      lua_setfield(s, -2, m.name);
    }
    // Pops the table; an earlier global of the same name is replaced.
    lua_setglobal(s, a.name);
    return 0;
  });
  if (!r) return std::unexpected(std::move(r.error().text));
  return {};
}

/// Runs `op` on the services' device executor: what it opens stays served after the state's executor stops.
template <class T>
asio::awaitable<T> on_devices(velmar::tool::devices::Devices& devices, asio::awaitable<T> op) {
  // An asio coroutine does not start until it is awaited, so the body of `op` has not run on the
  // caller's executor before it is handed over here.
  co_return co_await io::run_on(devices.executor(), std::move(op));
}

// ---- serial -----------------------------------------------------------------------------------------------------

using SerialObject = Native<SerialPort, kSerialMeta>;

// Answers `path` and pushes nothing for other keys, as object_index expects. The key's type is
// tested first because lua_tostring would turn a number key into a string in place. Lua calls this
// directly, so luaL_checkudata may raise here.
int serial_field(lua_State* L) {
  if (lua_type(L, 2) != LUA_TSTRING || std::string_view(lua_tostring(L, 2)) != "path") return 0;
  const auto* p = static_cast<SerialPort*>(luaL_checkudata(L, 1, kSerialMeta));
  lua_pushlstring(L, p->path->data(), p->path->size());
  return 1;
}

/// A port that failed with anything but a time-out leaves the pool, so that the next open finds the device
/// afresh (a re-plugged adapter).
void forget_if_broken(const SerialPort& s, const velmar::Error& e) {
  // Null when the error is not an I/O error; such a port is removed too. A read that merely ran
  // out of time says nothing about the device, so its port stays pooled.
  const auto* io = e.io_error();
  if (io != nullptr && io->kind == controller::cmd::state::IoKind::TimedOut) return;
  velmar::tool::serial::pool().remove(*s.path, s.port);
}

// Takes its arguments by value, because the coroutine goes on after the starter's stack frame is
// gone. The outcome goes into `p`: an error text or the new object.
asio::awaitable<void> op_serial_open(std::string path, std::shared_ptr<Pending> p) {
  auto* tool = velmar::get_tool();
  if (tool == nullptr || !tool->devices) {
    p->error = std::string(kNotReady);
    co_return;
  }
  // `path` is lent to the pool here and moved away only after the open has ended.
  auto port = co_await on_devices(*tool->devices, velmar::tool::serial::pool().get(path));
  if (!port) {
    p->error = io::io_debug(port.error());
    co_return;
  }
  SerialPort s{std::make_shared<const std::string>(std::move(path)), std::move(*port)};
  p->results = {Value::native(std::make_shared<SerialObject>(std::move(s)))};
}

// The pattern of the starters in this source: read and check the arguments on the Lua stack first,
// report a bad one through fail(), then spawn a coroutine that owns copies and does not touch the
// stack.
void f_serial_open(lua_State* L, Call& c) {
  auto path = lua::rt::arg_text(L, 1);
  if (!path) return c.fail(std::move(path.error()));
  c.spawn(op_serial_open(std::move(*path), c.pending()));
}

// Returns a copy of the handles, not a pointer into the userdata: the script may drop the object
// and have it collected while a transfer is still running.
std::expected<SerialPort, std::string> serial_self(lua_State* L) {
  auto p = self_at<SerialPort>(L, kSerialMeta, "SerialPort");
  if (!p) return std::unexpected(std::move(p.error()));
  return **p;
}

// Answers the received bytes as a list of integers, as long as what arrived and not as `len`. With
// no bytes the list is empty.
asio::awaitable<void> op_serial_read(SerialPort s, std::uint32_t len, std::shared_ptr<Pending> p) {
  auto r = co_await s.port.read(len);
  if (!r) {
    forget_if_broken(s, r.error());
    p->error = io::io_text(r.error());
    co_return;
  }
  Value list;
  list.kind = Value::Kind::List;
  list.list.reserve(r->size());
  for (const auto b : *r) list.list.push_back(Value::integer(b));
  p->results = {std::move(list)};
}

void f_serial_read(lua_State* L, Call& c) {
  auto s = serial_self(L);
  if (!s) return c.fail(std::move(s.error()));
  auto len = lua::rt::arg_opt_u32(L, 2);
  if (!len) return c.fail(std::move(len.error()));
  // A missing length and 0 both mean 64; 10 stays 10. The inner optional is dereferenced only when
  // it holds a value other than 0.
  const std::uint32_t n = len->value_or(0) == 0 ? 64 : **len;
  // One read allocates its whole capacity: keep it to what a port delivers at once.
  if (n > velmar::cmd::kMaxSerialRead) {
    return c.fail(fmt::format("bad argument #2: read length {} is above {}", n, velmar::cmd::kMaxSerialRead));
  }
  c.spawn(op_serial_read(std::move(*s), n, c.pending()));
}

// Success leaves both results and error untouched, so the script's call ends without a value.
asio::awaitable<void> op_serial_write(SerialPort s, std::vector<std::uint8_t> data, std::shared_ptr<Pending> p) {
  if (auto r = co_await s.port.write(std::move(data)); !r) {
    forget_if_broken(s, r.error());
    p->error = io::io_text(r.error());
  }
}

void f_serial_write(lua_State* L, Call& c) {
  auto s = serial_self(L);
  if (!s) return c.fail(std::move(s.error()));
  // The whole list is converted before anything is spawned; one bad element fails the call and no
  // byte is written.
  auto data = lua::conv::read_u8_list(L, 2);
  if (!data) return c.fail(lua::conv::argument_error(2, "", data.error()));
  c.spawn(op_serial_write(std::move(*s), std::move(*data), c.pending()));
}

// A failure is reported but, unlike in read and write, does not take the port out of the pool.
asio::awaitable<void> op_serial_baud(SerialPort s, std::uint32_t baud, std::shared_ptr<Pending> p) {
  if (auto r = co_await s.port.set_baud_rate(baud); !r) p->error = io::io_text(r.error());
}

void f_serial_baud(lua_State* L, Call& c) {
  auto s = serial_self(L);
  if (!s) return c.fail(std::move(s.error()));
  auto baud = lua::rt::arg_u32(L, 2);
  if (!baud) return c.fail(std::move(baud.error()));
  c.spawn(op_serial_baud(std::move(*s), *baud, c.pending()));
}

asio::awaitable<void> op_serial_parity(SerialPort s, orvik::serial::Parity parity, std::shared_ptr<Pending> p) {
  if (auto r = co_await s.port.set_parity(parity); !r) p->error = io::io_text(r.error());
}

void f_serial_parity(lua_State* L, Call& c) {
  auto s = serial_self(L);
  if (!s) return c.fail(std::move(s.error()));
  auto parity = lua::conv::read_parity(L, 2);
  if (!parity) return c.fail(lua::conv::argument_error(2, "", parity.error()));
  c.spawn(op_serial_parity(std::move(*s), *parity, c.pending()));
}

// Needs no coroutine: it answers within the call, which is why it is registered with `async`
// false.
void f_serial_timeout(lua_State* L, Call& c) {
  auto s = serial_self(L);
  if (!s) return c.fail(std::move(s.error()));
  auto ms = lua::rt::arg_u32(L, 2);
  if (!ms) return c.fail(std::move(ms.error()));
  (void)s->port.set_timeout(*ms);
  c.answer();
}

// ---- modbus -----------------------------------------------------------------------------------------------------

using ModbusObject = Native<ModbusDev, kModbusMeta>;

// Common end of the three constructors, which differ only in the address they pass. It needs both
// services: the Modbus one to find the connection and the device executor to open it on.
asio::awaitable<void> op_modbus_get(velmar::tool::modbus::Address address, std::shared_ptr<Pending> p) {
  auto* tool = velmar::get_tool();
  if (tool == nullptr || !tool->modbus || !tool->devices) {
    p->error = std::string(kNotReady);
    co_return;
  }
  auto ctx = co_await on_devices(*tool->devices, tool->modbus->get(std::move(address)));
  if (!ctx) {
    p->error = io::io_debug(ctx.error());
    co_return;
  }
  // A new object starts with unit id 0, whatever the context came with, until the script calls
  // set_slave.
  ctx->set_slave(0);
  p->results = {Value::native(std::make_shared<ModbusObject>(ModbusDev{std::move(*ctx)}))};
}

// Asks the function kept in the registry whether the simulated side is selected, at the time of
// the call. The protected call turns an error it raises into a failure of new_flange; the text is
// copied before the message is popped.
void f_new_flange(lua_State* L, Call& c) {
  lua_getfield(L, LUA_REGISTRYINDEX, "orvik.cfg_simu");
  if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
    std::string e = lua::error_text(L);
    lua_pop(L, 1);
    return c.fail(std::move(e));
  }
  // Lua truth applies: nil and false select the real side, any other value the simulated one.
  const bool simu = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  c.spawn(op_modbus_get(velmar::tool::modbus::Flange{simu}, c.pending()));
}

// Uses just the path of the serial object; the port handle itself is not passed on. The serial
// object is an ordinary first argument here, not a `self`, but the error texts match those of
// self_at.
void f_new_rtu(lua_State* L, Call& c) {
  auto* s = static_cast<SerialPort*>(luaL_testudata(L, 1, kSerialMeta));
  if (s == nullptr) {
    if (lua_type(L, 1) == LUA_TUSERDATA) return c.fail("bad argument #1: userdata is not expected type");
    return c.fail(fmt::format("bad argument #1: error converting Lua {} to SerialPort", lua::kind_name(L, 1)));
  }
  c.spawn(op_modbus_get(velmar::tool::modbus::Rtu{*s->path}, c.pending()));
}

void f_new_tcp(lua_State* L, Call& c) {
  auto ip = lua::rt::arg_text(L, 1);
  if (!ip) return c.fail(std::move(ip.error()));
  auto port = lua::rt::arg_u16(L, 2);
  if (!port) return c.fail(std::move(port.error()));
  // Parsed after the port has been read, so when both are wrong the script sees the port's error.
  const auto addr = io::parse_ip(*ip);
  if (!addr) return c.fail("failed to parse ip");
  c.spawn(op_modbus_get(velmar::tool::modbus::Tcp{*addr, *port}, c.pending()));
}

// Unlike serial_self this returns a pointer into the userdata, since set_slave has to change the
// object itself. It holds while the object is on the stack, that is within the starter; coroutines
// get a copy of `ctx`.
std::expected<ModbusDev*, std::string> modbus_self(lua_State* L) {
  return self_at<ModbusDev>(L, kModbusMeta, "Modbus");
}

// Changes the context inside the userdata, so requests started afterwards copy the new unit id
// along with it.
void f_modbus_slave(lua_State* L, Call& c) {
  auto m = modbus_self(L);
  if (!m) return c.fail(std::move(m.error()));
  auto slave = lua::rt::arg_u8(L, 2);
  if (!slave) return c.fail(std::move(slave.error()));
  (*m)->ctx.set_slave(*slave);
  c.answer();
}

// One body for two setters: Retry true sets the retries, false the time-out. There is nothing to
// hand over, so the Pending stays unnamed and the call ends without a value.
template <bool Retry>
asio::awaitable<void> op_modbus_setting(Context ctx, std::uint32_t v, std::shared_ptr<Pending> /*p*/) {
  if constexpr (Retry) co_await ctx.set_retry(v);
  else co_await ctx.set_timeout(v);
}

template <bool Retry>
void f_modbus_setting(lua_State* L, Call& c) {
  auto m = modbus_self(L);
  if (!m) return c.fail(std::move(m.error()));
  auto v = lua::rt::arg_u32(L, 2);
  if (!v) return c.fail(std::move(v.error()));
  c.spawn(op_modbus_setting<Retry>((*m)->ctx, *v, c.pending()));
}

// Read requests by function: coils and discrete inputs answer booleans, registers integers.
enum class Read { Coils, Discrete, Holding, Input };

template <Read R>
asio::awaitable<void> op_modbus_read(Context ctx, std::uint16_t address, std::uint16_t count,
                                     std::shared_ptr<Pending> p) {
  Value list;
  list.kind = Value::Kind::List;
  // The function is fixed at compile time because the two families answer different element types,
  // bits and 16-bit values, which one variable could not hold. Within a family the conditional
  // awaits just the chosen request.
  if constexpr (R == Read::Coils || R == Read::Discrete) {
    auto r = R == Read::Coils ? co_await ctx.read_coils(address, count)
                              : co_await ctx.read_discrete_inputs(address, count);
    if (!r) {
      p->error = io::io_text(r.error());
      co_return;
    }
    for (const bool b : *r) list.list.push_back(Value::boolean(b));
  } else {
    auto r = R == Read::Holding ? co_await ctx.read_holding_registers(address, count)
                                : co_await ctx.read_input_registers(address, count);
    if (!r) {
      p->error = io::io_text(r.error());
      co_return;
    }
    for (const auto v : *r) list.list.push_back(Value::integer(v));
  }
  // Reached on success only; a failed request has returned above with its error and no partial
  // list.
  p->results = {std::move(list)};
}

// Address and count are checked for the 16-bit range and no further; a count of 0 goes to the
// context as it is.
template <Read R>
void f_modbus_read(lua_State* L, Call& c) {
  auto m = modbus_self(L);
  if (!m) return c.fail(std::move(m.error()));
  auto address = lua::rt::arg_u16(L, 2);
  if (!address) return c.fail(std::move(address.error()));
  auto count = lua::rt::arg_u16(L, 3);
  if (!count) return c.fail(std::move(count.error()));
  c.spawn(op_modbus_read<R>((*m)->ctx, *address, *count, c.pending()));
}

/// A write request's outcome: nothing, or its error's text.
asio::awaitable<void> op_modbus_written(asio::awaitable<velmar::Result<void>> write, std::shared_ptr<Pending> p) {
  // The request starts here, when it is awaited, and not where the starter created it. The move is
  // needed because an awaitable cannot be copied.
  if (auto r = co_await std::move(write); !r) p->error = io::io_text(r.error());
}

// This and the three wrappers below keep the context, and the values, in their own coroutine
// frame. Calling the context in the userdata directly would give a request that starts later and
// could outlive the object it refers to.
asio::awaitable<velmar::Result<void>> write_coil(Context ctx, std::uint16_t a, bool v) {
  co_return co_await ctx.write_single_coil(a, v);
}
asio::awaitable<velmar::Result<void>> write_coils(Context ctx, std::uint16_t a, std::vector<bool> v) {
  co_return co_await ctx.write_multiple_coils(a, std::move(v));
}
asio::awaitable<velmar::Result<void>> write_register(Context ctx, std::uint16_t a, std::uint16_t v) {
  co_return co_await ctx.write_single_register(a, v);
}
asio::awaitable<velmar::Result<void>> write_registers(Context ctx, std::uint16_t a, std::vector<std::uint16_t> v) {
  co_return co_await ctx.write_multiple_registers(a, std::move(v));
}

void f_write_single_coil(lua_State* L, Call& c) {
  auto m = modbus_self(L);
  if (!m) return c.fail(std::move(m.error()));
  auto address = lua::rt::arg_u16(L, 2);
  if (!address) return c.fail(std::move(address.error()));
  // The coil's value has no error path, unlike the address.
  c.spawn(op_modbus_written(write_coil((*m)->ctx, *address, lua::rt::arg_bool(L, 3)), c.pending()));
}

// Must pass before the loops over argument 3, as lua_rawgeti requires a table. `type` serves the
// error text alone.
std::expected<void, std::string> values_table(lua_State* L, int n, std::string_view type) {
  if (lua_type(L, n) == LUA_TTABLE) return {};
  return std::unexpected(lua::args::bad_argument(n, lua::args::conversion_error(L, n, type, "expected table")));
}

void f_write_multiple_coils(lua_State* L, Call& c) {
  auto m = modbus_self(L);
  if (!m) return c.fail(std::move(m.error()));
  auto address = lua::rt::arg_u16(L, 2);
  if (!address) return c.fail(std::move(address.error()));
  if (auto t = values_table(L, 3, "Vec<bool>"); !t) return c.fail(std::move(t.error()));
  std::vector<bool> values;
  // Reads from index 1 to the first nil, without metamethods: {true, nil, true} gives one coil.
  // Elements count by Lua truth, where 0 is true, so {1, 0, false} gives true, true, false. An
  // empty table gives an empty list, which is passed on.
  for (lua_Integer k = 1; lua_rawgeti(L, 3, k) > LUA_TNIL; ++k) {
    values.push_back(lua_toboolean(L, -1) != 0);
    lua_pop(L, 1);
  }
  // The nil that ended the loop is still on the stack.
  lua_pop(L, 1);
  c.spawn(op_modbus_written(write_coils((*m)->ctx, *address, std::move(values)), c.pending()));
}

void f_write_single_register(lua_State* L, Call& c) {
  auto m = modbus_self(L);
  if (!m) return c.fail(std::move(m.error()));
  auto address = lua::rt::arg_u16(L, 2);
  if (!address) return c.fail(std::move(address.error()));
  auto value = lua::rt::arg_u16(L, 3);
  if (!value) return c.fail(std::move(value.error()));
  c.spawn(op_modbus_written(write_register((*m)->ctx, *address, *value), c.pending()));
}

void f_write_multiple_registers(lua_State* L, Call& c) {
  auto m = modbus_self(L);
  if (!m) return c.fail(std::move(m.error()));
  auto address = lua::rt::arg_u16(L, 2);
  if (!address) return c.fail(std::move(address.error()));
  if (auto t = values_table(L, 3, "Vec<u16>"); !t) return c.fail(std::move(t.error()));
  std::vector<std::uint16_t> values;
  for (lua_Integer k = 1; lua_rawgeti(L, 3, k) > LUA_TNIL; ++k) {
    // The element just pushed is on top, so its slot is the stack's height. It is popped before
    // the check, which keeps the stack level on both ways out.
    auto v = lua::rt::arg_u16(L, lua_gettop(L));
    lua_pop(L, 1);
    if (!v) {
      // The reader names the stack slot; the caller's argument is the table.
      const auto cause = v.error().find(": ");
      // With the object, the address and the table on the stack, an element sits in slot 4: "bad
      // argument #4: cause" becomes "bad argument #3: cause". This relies on the reader's text
      // having a colon and a space before the cause.
      return c.fail("bad argument #3" + v.error().substr(cause));
    }
    values.push_back(*v);
  }
  lua_pop(L, 1);
  c.spawn(op_modbus_written(write_registers((*m)->ctx, *address, std::move(values)), c.pending()));
}

}  // namespace

// The metatable comes first: `serial.open` makes objects that need it, so the global is not set
// when making it failed.
std::expected<void, std::string> register_serial(lua_State* L) {
  auto meta = make_metatable<SerialPort, serial_field>(L, kSerialMeta,
                                                       {{"set_baud_rate", f_serial_baud},
                                                        {"set_parity", f_serial_parity},
                                                        {"set_timeout", f_serial_timeout, false},
                                                        {"read", f_serial_read},
                                                        {"write", f_serial_write}});
  if (!meta) return meta;
  return set_table(L, "serial", {{"open", f_serial_open}});
}

// Same order as for serial. The nullptr stands for no readable fields, so indexing a Modbus object
// finds methods alone. set_slave is the one method here that answers without a coroutine.
std::expected<void, std::string> register_modbus(lua_State* L) {
  auto meta = make_metatable<ModbusDev, nullptr>(L, kModbusMeta,
                                                 {{"set_slave", f_modbus_slave, false},
                                                  {"set_timeout", f_modbus_setting<false>},
                                                  {"set_retry", f_modbus_setting<true>},
                                                  {"read_coils", f_modbus_read<Read::Coils>},
                                                  {"read_discrete_inputs", f_modbus_read<Read::Discrete>},
                                                  {"read_input_registers", f_modbus_read<Read::Input>},
                                                  {"read_holding_registers", f_modbus_read<Read::Holding>},
                                                  {"write_single_coil", f_write_single_coil},
                                                  {"write_multiple_coils", f_write_multiple_coils},
                                                  {"write_single_register", f_write_single_register},
                                                  {"write_multiple_registers", f_write_multiple_registers}});
  if (!meta) return meta;
  return set_table(L, "modbus", {{"new_flange", f_new_flange}, {"new_rtu", f_new_rtu}, {"new_tcp", f_new_tcp}});
}

}  // namespace lua::exec
