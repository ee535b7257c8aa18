#include "controller/net/can/ids.hpp"

#include <array>

namespace controller::net::can {

std::string_view name(Address a) noexcept {
  switch (a) {
    case Address::Empty: return "Empty";
    case Address::Joint1: return "Joint1";
    case Address::Joint2: return "Joint2";
    case Address::Joint3: return "Joint3";
    case Address::Joint4: return "Joint4";
    case Address::Joint5: return "Joint5";
    case Address::Joint6: return "Joint6";
    case Address::Joint7: return "Joint7";
    case Address::Flange: return "Flange";
    case Address::Claw: return "Claw";
    case Address::Led: return "Led";
    case Address::Dial: return "Dial";
    case Address::CommBoard: return "CommBoard";
    case Address::TestBoard: return "TestBoard";
  }
  return "Unknown";
}

std::string_view name(RealQueryCmd q) noexcept {
  switch (q) {
    case RealQueryCmd::Empty: return "Empty";
    case RealQueryCmd::Enable: return "Enable";
    case RealQueryCmd::Brake: return "Brake";
    case RealQueryCmd::Init: return "Init";
    case RealQueryCmd::CheckPartition: return "CheckPartition";
    case RealQueryCmd::Unknown: return "Unknown";
  }
  static constexpr char kDigits[] = "0123456789";
  // Unlisted numbers by value; the texts live in a static table.
  static const auto table = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      unsigned n = 0;
      if (v >= 100) t[v][n++] = kDigits[v / 100];
      if (v >= 10) t[v][n++] = kDigits[(v / 10) % 10];
      t[v][n] = kDigits[v % 10];
    }
    return t;
  }();
  return std::string_view(table[static_cast<std::uint8_t>(q)].data());
}

}  // namespace controller::net::can
