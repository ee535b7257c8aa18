// The Modbus area: device and register definitions in the default database, pins by register name or decimal
// address, and the Modbus functions on the control box's own IO presented as a device (a TCP device is exercised
// end to end against a real server in the daemon's tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "area_helpers.hpp"
#include "controller/status/status.hpp"
#include "orvik/db.pb.h"
#include "orvik/modbus.pb.h"

namespace file_modbus_methods_test {
namespace {

using namespace areas_test;

std::vector<std::string> sorted_names(const std::string& json) {
  const auto r = parse<orvik::db::LoadListResponse>(json);
  std::vector<std::string> out(r.names().begin(), r.names().end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModbusArea, DefinitionsAreSavedListedAndDeleted) {
  (void)robot();
  const std::string none = R"({"kind":"ROBOT","address":"","port":0,"slave_id":0})";
  EXPECT_EQ(ok("load_modbus", args(R"({"name":"plc"})")), none);
  EXPECT_EQ(ok("load_modbus_register", args(R"({"device":"plc","name":"temp"})")), R"({"kind":"DISCRETE_INPUT","address":0})");

  EXPECT_EQ(ok("save_modbus", args(R"({"name":"plc","data":{"kind":"MODBUS_TCP","address":"127.0.0.1","port":1502,"slave_id":3}})")), "{}");
  EXPECT_EQ(ok("save_modbus_register", args(R"({"device":"plc","name":"temp","data":{"kind":"HOLDING_REGISTER","address":7}})")), "{}");
  EXPECT_EQ(ok("save_modbus_register", args(R"({"device":"plc_b","name":"x","data":{"address":1}})")), "{}");
  EXPECT_EQ(ok("load_modbus", args(R"({"name":"plc","dir":"ignored"})")),
            R"({"kind":"MODBUS_TCP","address":"127.0.0.1","port":1502,"slave_id":3})");
  EXPECT_EQ(ok("load_modbus_register", args(R"({"device":"plc","name":"temp"})")),
            R"({"kind":"HOLDING_REGISTER","address":7})");
  // Register definitions are not devices: the device list leaves them out.
  EXPECT_EQ(sorted_names(ok("load_modbus_list")), (std::vector<std::string>{"plc"}));
  EXPECT_EQ(sorted_names(ok("load_modbus_register_list", args(R"({"device":"plc"})"))),
            (std::vector<std::string>{"b_x", "temp"}));

  EXPECT_EQ(ok("save_modbus", args(R"({"name":"plc"})")), "{}");  // no data: deleted
  EXPECT_EQ(ok("save_modbus", args(R"({"name":"never"})")), "{}");
  EXPECT_EQ(ok("load_modbus", args(R"({"name":"plc"})")), none);
}

TEST(ModbusArea, PinsAndDevicesAreResolvedInThatOrder) {
  (void)robot();
  ok("save_modbus", args(R"({"name":"box","data":{"kind":"ROBOT"}})"));
  ok("save_modbus", args(R"({"name":"bad_ip","data":{"kind":"MODBUS_TCP","address":"plc.local","port":502}})"));
  ok("save_modbus_register", args(R"({"device":"box","name":"-1","data":{"address":65538}})"));
  struct Case {
    const char* method;
    const char* params;
    const char* message;
  };
  for (const Case c : {
           Case{"read_coils", R"({"device":"box","pin":"65536","count":1})", "error: none pin"},
           Case{"read_coils", R"({"device":"box","pin":" 1","count":1})", "error: none pin"},
           Case{"read_coils", R"({"device":"box","pin":"","count":1})", "error: none pin"},
           Case{"read_coils", R"({"device":"nothing","pin":"x","count":1})", "error: none pin"},
           Case{"read_coils", R"({"device":"nothing","pin":"1","count":1})", "error: none device"},
           Case{"set_modbus_timeout", R"({"device":"nothing","timeout":5})", "error: none device"},
           Case{"set_modbus_retry", R"({"device":"nothing","timeout":5})", "error: none device"},
           Case{"read_coils", R"({"device":"bad_ip","pin":"1","count":1})", "error: AddrParseError(Ip)"},
       }) {
    const auto e = error_of(c.method, args(c.params));
    EXPECT_EQ(e.code, -32001) << c.params;
    EXPECT_EQ(e.message, c.message) << c.params;
  }
  EXPECT_EQ(error_of("read_coils").message, "error: none pin");
  EXPECT_EQ(error_of("set_modbus_timeout").message, "error: none device");

  // A register named "-1" is used by name; its address keeps its low 16 bits (2). A write waits for the robot to
  // take the value, which a loaded machine may delay past the device's default limit: the limit is a minute here.
  EXPECT_EQ(ok("set_modbus_timeout", args(R"({"device":"box","timeout":60000})")), "{}");
  EXPECT_EQ(ok("write_single_coil", args(R"({"device":"box","pin":"-1","value":true})")), "{}");
  EXPECT_TRUE(eventually([] { return robot().get_status()->robot_do[2]; }));
  EXPECT_TRUE(eventually(
      [] { return ok("read_coils", args(R"({"device":"box","pin":"+2","count":1})")) == R"({"values":[true]})"; }));
  EXPECT_EQ(ok("write_single_coil", args(R"({"device":"box","pin":"2","value":false})")), "{}");
}

TEST(ModbusArea, FunctionsOnTheControlBoxIo) {
  (void)robot();
  ok("save_modbus", args(R"({"name":"box","data":{"kind":"ROBOT","slave_id":300}})"));
  // Writes wait for the robot to take each value: a limit of a minute holds on a loaded machine.
  EXPECT_EQ(ok("set_modbus_timeout", args(R"({"device":"box","timeout":60000})")), "{}");
  EXPECT_EQ(ok("set_modbus_retry", args(R"({"device":"box","timeout":1})")), "{}");

  EXPECT_EQ(ok("write_multiple_coils", args(R"({"device":"box","pin":"0","values":[true,false,true]})")), "{}");
  EXPECT_TRUE(eventually([] {
    return ok("read_coils", args(R"({"device":"box","pin":"0","count":3})")) == R"({"values":[true,false,true]})";
  }));
  // A count keeps its low 16 bits: 65537 asks for one value.
  EXPECT_EQ(ok("read_coils", args(R"({"device":"box","pin":"0","count":65537})")), R"({"values":[true]})");
  EXPECT_EQ(ok("write_multiple_coils", args(R"({"device":"box","pin":"0","values":[false,false,false]})")), "{}");

  // Register values keep their low 16 bits: 70000 writes 4464.
  EXPECT_EQ(ok("write_single_register", args(R"({"device":"box","pin":"1","value":70000})")), "{}");
  EXPECT_TRUE(eventually([] { return robot().get_status()->robot_ao[1] == 4464; }));
  EXPECT_TRUE(eventually([] {
    return ok("read_holding_registers", args(R"({"device":"box","pin":"1","count":1})")) == R"({"values":[4464]})";
  }));
  EXPECT_EQ(ok("write_multiple_registers", args(R"({"device":"box","pin":"0","values":[65535,0]})")), "{}");
  EXPECT_TRUE(eventually([] {
    return ok("read_holding_registers", args(R"({"device":"box","pin":"0","count":2})")) == R"({"values":[65535,0]})";
  }));
  ok("write_multiple_registers", args(R"({"device":"box","pin":"0","values":[0,0]})"));
  (void)parse<orvik::modbus::GetCoilsResponse>(ok("read_discrete_inputs", args(R"({"device":"box","pin":"0","count":2})")));
  (void)parse<orvik::modbus::GetRegistersResponse>(
      ok("read_input_registers", args(R"({"device":"box","pin":"0","count":2})")));

  // A channel the group does not have: the device's exception answer, nothing written.
  const auto e = error_of("write_single_coil", args(R"({"device":"box","pin":"60000","value":true})"));
  EXPECT_EQ(e.code, -32001);
  EXPECT_EQ(e.message.rfind("io error: ", 0), 0u) << e.message;

  for (const char* bad : {R"({"device":"box","pin":1,"count":1})", R"({"device":"box","pin":"1","count":-1})",
                          R"({"device":"box","pin":"1","count":"many"})"}) {
    EXPECT_EQ(error_of("read_coils", args(bad)).code, -32602) << bad;
  }
}

}  // namespace
}  // namespace file_modbus_methods_test
