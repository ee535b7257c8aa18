#include "controller/common/state.hpp"

#include <fmt/format.h>

namespace controller::common::state {

std::string debug(const State& s) {
  struct Visitor {
    std::string operator()(const st::Init& i) const { return fmt::format("Init({})", i.cycles); }
    std::string operator()(const st::Resetting&) const { return "Resetting"; }
    std::string operator()(const st::ReadComboard&) const { return "ReadComboard"; }
    std::string operator()(const st::ArmPower&) const { return "ArmPower"; }
    std::string operator()(const st::ConnectDevice& c) const {
      return fmt::format("ConnectDevice {{ device: {}, retry: {} }}", name(c.device), c.retry);
    }
    std::string operator()(const st::ReadDevice& r) const {
      std::string out = "ReadDevice { joints: [";
      for (std::size_t i = 0; i < r.joints.size(); ++i) {
        if (i) out += ", ";
        out += name(r.joints[i]);
      }
      out += fmt::format("], other_device: ({}, {}) }}", name(r.other_device.first), name(r.other_device.second));
      return out;
    }
    std::string operator()(const st::Running& r) const {
      return fmt::format("Running {{ joints: {} }}", name(r.joints));
    }
  };
  return std::visit(Visitor{}, s);
}

}  // namespace controller::common::state
