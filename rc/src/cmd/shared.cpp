#include "shared.hpp"


namespace velmar::cmd::detail {

std::shared_ptr<const controller::status::Status> snapshot(const Velmar& rc) {
  if (auto s = rc.get_status()) return s;
  static const auto empty = std::make_shared<const controller::status::Status>();
  return empty;
}

namespace {
constexpr std::string_view kPowerdownUnderWay = "a power-down is under way";
}  // namespace

Result<void> refuse_in_powerdown(const Velmar& rc) {
  if (rc.powerdowns->under_way.load() == 0) return {};
  return std::unexpected(Error::custom(std::string(kPowerdownUnderWay)));
}

std::uint64_t powerdowns_begun(const Velmar& rc) { return rc.powerdowns->begun.load(); }

Result<void> refuse_powered_down(const Velmar& rc, std::uint64_t begun) {
  if (rc.powerdowns->begun.load() == begun) return {};
  return std::unexpected(Error::custom(std::string(kPowerdownUnderWay)));
}

std::mutex& led_styles_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace velmar::cmd::detail
