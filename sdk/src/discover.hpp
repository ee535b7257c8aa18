#pragma once
// The bookkeeping of one discovery browse: the DNS-SD answers received, the instances and their hosts' addresses
// they name, and the controllers resolved from them. Used on the browse's strand only.
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/multi_devices.pb.h"

namespace orvik_sdk::detail::mdns {

inline constexpr std::string_view kServiceType = "_orvik._tcp.local.";

/// The PTR question for kServiceType.
std::vector<std::uint8_t> query();

class Browse {
 public:
  using Clock = std::chrono::steady_clock;
  using Device = orvik::multi_devices::DeviceInfo;

  /// One received message, at `now`. Responses only; a message that does not decode is ignored whole.
  /// An address record with the cache-flush bit replaces the addresses of its host and type received more than a
  /// second before; one with TTL 0 withdraws its address; an address is forgotten when its TTL has passed.
  void on_packet(std::span<const std::uint8_t> m, Clock::time_point now);

  /// The controllers resolved so far, in the order first resolved: each with the private IPv4 address of its host
  /// announced last (the first of them in a message that announced several).
  const std::vector<Device>& devices() const { return devices_; }
  std::vector<Device>& devices() { return devices_; }

 private:
  struct Instance {
    std::string host;
    std::string mac;
  };
  struct Address {
    std::vector<std::uint8_t> bytes;  // 4 (A) or 16 (AAAA)
    Clock::time_point received;
    Clock::time_point expires;
    std::uint64_t message = 0;  // the message that announced it last
  };

  void resolved(const std::string& full, const std::string& mac, const std::vector<std::uint8_t>& a);

  std::map<std::string, Instance> instances_;
  std::map<std::string, std::vector<Address>> hosts_;
  std::vector<Device> devices_;
  std::uint64_t messages_ = 0;
};

}  // namespace orvik_sdk::detail::mdns
