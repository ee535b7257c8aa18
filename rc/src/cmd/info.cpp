// Read-only information: the robot's identity, boards, servo parameters, estop reason and update state from
// the latest snapshot; the box's system, installed packages and device files from the file system.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "blocking.hpp"
#include "networks.hpp"
#include "orvik/hardware.pb.h"
#include "orvik/motor.pb.h"
#include "proto/parsers.hpp"
#include "shared.hpp"
#include "rc/cmd/robot.hpp"
#include "rc/instance.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"
#include "util/pools.hpp"
#include "util/utf8.hpp"

namespace velmar::cmd {

namespace fs = std::filesystem;
using controller::status::Status;

namespace detail {

namespace {
// constinit guarantees constant initialisation, so the object is ready before any dynamic
// initialiser in another source file can ask for it.
constinit util::ProcessPool g_blocking{"orvik-blocking", 2};
}  // namespace

boost::asio::thread_pool& blocking_pool() { return g_blocking.get(); }

}  // namespace detail

namespace {

constexpr std::string_view kApplicationDir = "/data/application/";
constexpr std::string_view kDevDir = "/dev";
// Reported for a package whose link target carries no version.
constexpr std::string_view kNoVersion = "0.0.0";
constexpr std::string_view kVirtualSuffix = ":virtual";
// In degrees Celsius. It stands in for a zone without a critical trip point and is also the
// ceiling of the reported value, since the minimum in read_cpu starts from it.
constexpr float kDefaultCritical = 100.0F;

using detail::snapshot;

// ---- Packages -------------------------------------------------------------------------------------------------

/// The last component of a link target when it is a plain name (trailing "/" and "." components ignored).
std::optional<std::string> last_name(const fs::path& target) {
  // Keeps overwriting until the path ends, so "../pkgs/arm-1.2.0/" gives "arm-1.2.0": the trailing
  // slash yields an empty component, which is skipped.
  std::optional<std::string> last;
  for (const auto& part : target) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  // A target that ends in ".." or is just the root names no package.
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

// Splits a package directory name into branch and version. "arm-1.2.0" gives branch "arm" and
// version "1.2.0"; "1.2.0" gives the version alone; "main" gives branch "main" with version 0.0.0.
orvik::system::SoftwareItemInfo item_of(const std::string& name) {
  orvik::system::SoftwareItemInfo item;
  // Splits at the last dash, so a branch may hold dashes itself: "new-arm-2.0.1" gives "new-arm"
  // and "2.0.1".
  if (const auto dash = name.rfind('-'); dash != std::string::npos) {
    item.set_version(name.substr(dash + 1));
    item.set_branch(name.substr(0, dash));
  } else if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
    item.set_version(name);
  } else {
    item.set_version(std::string(kNoVersion));
    item.set_branch(name);
  }
  return item;
}

// Each symbolic link in the application directory is one installed package: the link's own name is
// the key, and its target's name tells branch and version. Only a directory that cannot be opened
// is an error.
Result<orvik::system::SoftwareInfo> read_software() {
  const fs::path dir = util::paths::sys(kApplicationDir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(Error::io(ec));
  orvik::system::SoftwareInfo info;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code lec;
    // Reads the link without following it, so a link whose target does not exist is still listed.
    const fs::path target = fs::read_symlink(entry, lec);
    if (lec) continue;  // not a link, or unreadable
    const auto name = last_name(target);
    if (!name) continue;
    (*info.mutable_software())[util::utf8::lossy(entry.filename().string())] = item_of(util::utf8::lossy(*name));
  }
  return info;
}

// Returns what follows the prefix, not the whole name: with "ttyUSB", the entry "ttyUSB0" comes
// back as "0". An empty prefix lists every entry. The order is that of the directory, which is
// unspecified.
Result<std::vector<std::string>> read_devices(const std::string& prefix) {
  std::error_code ec;
  fs::directory_iterator it(util::paths::sys(kDevDir), ec);
  if (ec) return std::unexpected(Error::io(ec));
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = util::utf8::lossy(it->path().filename().string());
    if (name.starts_with(prefix)) out.push_back(name.substr(prefix.size()));
  }
  return out;
}

// ---- System ---------------------------------------------------------------------------------------------------

std::optional<std::string> read_text(std::string_view absolute) {
  auto text = util::fs::read_file(util::paths::sys(absolute));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The lines are views into the caller's text, which must outlive them. Empty lines are kept, but a
// final newline adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // The last line had no newline, so there is nothing left to remove; npos + 1 would wrap to 0
    // and the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

/// The value after `key` on the first line that begins with it, double quotes removed.
std::optional<std::string> release_value(std::string_view file, std::string_view key) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  for (const auto line : lines_of(*text)) {
    // Keys are passed with their "=" and must start the line, so "NAME=" does not match
    // "PRETTY_NAME=".
    if (!line.starts_with(key)) continue;
    std::string v(line.substr(key.size()));
    std::erase(v, '"');
    return util::utf8::lossy(v);
  }
  return std::nullopt;
}

// The second file is consulted only when the first is unreadable or lacks the key. A key present
// with an empty value counts as found.
std::string os_field(std::string_view os_key, std::string_view lsb_key) {
  if (auto v = release_value("/etc/os-release", os_key)) return *v;
  return release_value("/etc/lsb-release", lsb_key).value_or("");
}

/// "key:   value" lines (/proc/meminfo, /proc/cpuinfo): the value text, blanks trimmed.
std::string_view field_value(std::string_view line) {
  // Cuts at the first colon, so a value may contain further ones. A line without a colon gives an
  // empty value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The trailing blanks must go: /proc/cpuinfo pads its keys with tabs before the colon, and the
// callers compare keys exactly.
std::string_view field_key(std::string_view line) {
  std::string_view k = line.substr(0, line.find(':'));
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
  return k;
}

// Reads leading digits and stops at the first other character: "16384 kB" gives 16384, "2400.123"
// gives 2400, and text without leading digits gives 0.
std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

orvik::system::MemoryInfo read_memory() {
  // std::less<> allows lookups by string_view without building a string for each.
  std::map<std::string, std::uint64_t, std::less<>> kb;
  if (const auto text = read_text("/proc/meminfo")) {
    for (const auto line : lines_of(*text)) kb[std::string(field_key(line))] = to_u64(field_value(line));
  }
  const auto get = [&](std::string_view k) {
    const auto it = kb.find(k);
    // The file counts in units of 1024 bytes and the message gets bytes. A missing key counts as
    // 0.
    return it == kb.end() ? std::uint64_t{0} : it->second * 1024;
  };
  orvik::system::MemoryInfo m;
  m.set_total(get("MemTotal"));
  // The subtraction is unsigned, so min keeps it from wrapping should the available amount exceed
  // the total. With 16000 kB in total and 4000 available, used is 12000 * 1024 = 12288000 bytes.
  m.set_used(get("MemTotal") - std::min(get("MemTotal"), get("MemAvailable")));
  m.set_total_swap(get("SwapTotal"));
  m.set_used_swap(get("SwapTotal") - std::min(get("SwapTotal"), get("SwapFree")));
  return m;
}

/// "\040" and the other octal escapes of /proc/mounts.
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash counts as an escape only when three more characters follow and all are octal
    // digits; otherwise it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto d = s.substr(i + 1, 3);
      if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space. The skip of 3 plus the loop's own
        // step passes all four characters.
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

/// One entry per block device mounted (the first mount of each), sizes from the file system of its mount point.
void read_disks(orvik::system::SystemInfo& info) {
  const auto text = read_text("/proc/mounts");
  if (!text) return;
  std::set<std::string> seen;
  for (const auto line : lines_of(*text)) {
    std::istringstream in{std::string(line)};
    std::string dev, mount;
    // The tests run left to right, so pseudo file systems such as proc or tmpfs are dropped before
    // they reach the set, and the insert fails for a device already met.
    if (!(in >> dev >> mount) || !dev.starts_with("/dev/") || !seen.insert(dev).second) continue;
    struct statvfs st {};
    if (::statvfs(unescape_mount(mount).c_str(), &st) != 0) continue;
    auto* d = info.add_disks();
    d->set_name(util::utf8::lossy(dev));
    const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bavail leaves out the blocks reserved for root, so the used figure below includes them.
    const std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    d->set_total(total);
    d->set_used(total - std::min(total, avail));
  }
}

// Combines three sources: /proc/cpuinfo for count, brand and clock, the cpufreq file when that has
// no clock, and the thermal zones for the temperatures. What cannot be read falls back to a
// default instead of failing the call.
void read_cpu(orvik::system::CpuInfo& cpu) {
  std::uint32_t num = 0;
  std::optional<std::string> brand;
  std::optional<std::uint64_t> mhz;
  if (const auto text = read_text("/proc/cpuinfo")) {
    for (const auto line : lines_of(*text)) {
      const auto key = field_key(line);
      // Each processor's block opens with this key, so num is 1 exactly while the lines of the
      // first block pass.
      if (key == "processor") ++num;
      if (num != 1) continue;  // the first processor's fields
      if (key == "model name" && !brand) brand = util::utf8::lossy(field_value(line));
      if (key == "cpu MHz" && !mhz) mhz = to_u64(field_value(line));
    }
  }
  if (num > 0 && !mhz) {
    // This file is in kHz: 1800000 becomes 1800 MHz.
    if (const auto khz = read_text("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq")) mhz = to_u64(*khz) / 1000;
  }
  cpu.set_num(num);
  if (num > 0) {
    cpu.set_brand(brand.value_or(""));
    cpu.set_frequency(mhz.value_or(0));
  }
  // Temperature sensors: the thermal zones, in millidegrees.
  float hottest = 0;
  float critical = kDefaultCritical;
  bool any = false;
  std::error_code ec;
  fs::directory_iterator it(util::paths::sys("/sys/class/thermal"), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("thermal_zone")) continue;
    any = true;
    const auto zone = "/sys/class/thermal/" + name;
    if (const auto t = read_text(zone + "/temp")) {
      hottest = std::max(hottest, static_cast<float>(std::atof(t->c_str()) / 1000.0));
    }
    float zone_critical = kDefaultCritical;
    // Trip points are numbered from 0 without gaps, so the first missing type file ends the
    // search; 32 is only an upper bound.
    for (int trip = 0; trip < 32; ++trip) {
      const auto type = read_text(fmt::format("{}/trip_point_{}_type", zone, trip));
      if (!type) break;
      if (type->starts_with("critical")) {
        if (const auto t = read_text(fmt::format("{}/trip_point_{}_temp", zone, trip))) {
          zone_critical = static_cast<float>(std::atof(t->c_str()) / 1000.0);
        }
        break;
      }
    }
    // The lowest critical point of all zones wins: zones at 105 and 95 degrees give 95, while a
    // single zone at 105 still gives 100.
    critical = std::min(critical, zone_critical);
  }
  cpu.set_temperature(any ? hottest : 0.0F);
  cpu.set_critical(critical);
}

std::string ipv4_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Turns a prefix length into dotted text: for 24, 1 << 8 is 256, less one is 255, and its
// complement is 0xFFFFFF00, hence 255.255.255.0.
std::string netmask_of(int prefix) {
  in_addr a{};
  // The two ends are handled apart because a shift by 32 or by a negative count is undefined.
  // htonl is needed since s_addr is held in network order.
  a.s_addr = htonl(prefix <= 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1)));
  return ipv4_text(a);
}

/// Default gateways by interface, from /proc/net/route (destination 0, in host-order hexadecimal).
std::map<std::string, std::string> read_gateways() {
  std::map<std::string, std::string> out;
  const auto text = read_text("/proc/net/route");
  if (!text) return out;
  for (const auto line : lines_of(*text)) {
    std::istringstream in{std::string(line)};
    std::string ifname, dest, gw;
    // Also drops the heading line, whose second word is not eight zeros.
    if (!(in >> ifname >> dest >> gw) || dest != "00000000") continue;
    char* end = nullptr;
    const unsigned long raw = std::strtoul(gw.c_str(), &end, 16);
    // The whole word must be hexadecimal; an empty or partial parse skips the route.
    if (end == gw.c_str() || *end != '\0') continue;
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(raw);  // the file holds the address as the kernel stores it
    // emplace does not overwrite, so the first default route listed for an interface is the one
    // kept.
    out.emplace(ifname, ipv4_text(a));
  }
  return out;
}

// getifaddrs gives one entry per address, so an interface can appear several times. The entries
// are gathered by name, in order of first appearance, before add_networks turns them into
// messages.
void read_networks(orvik::system::SystemInfo& info) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  std::vector<detail::Interface> ifaces;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const std::string name = util::utf8::lossy(a->ifa_name);
    auto it = std::find_if(ifaces.begin(), ifaces.end(), [&](const auto& f) { return f.name == name; });
    // Inserted before the address is looked at, so an interface without any address is still
    // reported. The -1 marks a prefix not yet known.
    if (it == ifaces.end()) it = ifaces.insert(ifaces.end(), detail::Interface{name, {}, {}, -1});
    detail::Interface& f = *it;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Only a six-byte address that is not all zeros is taken, so the loopback interface keeps an
      // empty mac.
      if (ll->sll_halen == 6 && std::any_of(ll->sll_addr, ll->sll_addr + 6, [](unsigned char b) { return b != 0; })) {
        f.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", ll->sll_addr[0], ll->sll_addr[1],
                            ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
      }
    } else if (a->ifa_addr->sa_family == AF_INET) {
      f.ips.push_back(ipv4_text(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr));
      // The first IPv4 address with a netmask sets the prefix for the whole interface; later ones
      // add only their address.
      if (f.prefix < 0 && a->ifa_netmask != nullptr) {
        const std::uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        f.prefix = __builtin_popcount(m);
      }
    }
  }
  ::freeifaddrs(list);
  detail::add_networks(info, ifaces, read_gateways());
}

}  // namespace

// Works in two passes, because a ":virtual" interface may be listed before or after the one it
// belongs to. The first pass adds the ordinary interfaces and sets the virtual addresses aside;
// the second attaches them by name.
void detail::add_networks(orvik::system::SystemInfo& info, const std::vector<Interface>& interfaces,
                          const std::map<std::string, std::string>& gateways) {
  std::map<std::string, std::vector<std::string>> virtual_ips;
  for (const Interface& f : interfaces) {
    if (f.name.ends_with(kVirtualSuffix)) {
      // The addresses of "eth0:virtual" are filed under "eth0". The virtual interface gets no
      // entry of its own, and if no "eth0" is listed its addresses do not appear.
      auto& v = virtual_ips[f.name.substr(0, f.name.size() - kVirtualSuffix.size())];
      v.insert(v.end(), f.ips.begin(), f.ips.end());
      continue;
    }
    auto* n = info.add_networks();
    n->set_ifname(f.name);
    n->set_kind(proto::parsers::network_kind_from_name(f.name));
    n->set_mac(f.mac);
    for (const auto& ip : f.ips) n->add_ips(ip);
    // Without an address no netmask is set; an address whose mask is unknown counts as a single
    // host, prefix 32.
    if (!f.ips.empty()) n->set_netmask(netmask_of(f.prefix < 0 ? 32 : f.prefix));
    if (const auto g = gateways.find(f.name); g != gateways.end()) n->set_gateway(g->second);
  }
  for (auto& n : *info.mutable_networks()) {
    if (const auto v = virtual_ips.find(n.ifname()); v != virtual_ips.end()) {
      for (const auto& ip : v->second) n.add_virtual_ips(ip);
    }
  }
}

// The strings are copied out of the snapshot, so the message stays valid after the snapshot is
// released.
orvik::system::RobotInfo Robot::get_robot_info() const {
  const auto s = snapshot(rc);
  const auto& r = s->robot_info;
  orvik::system::RobotInfo out;
  out.set_name(std::string(r.name.view()));
  out.set_mac(std::string(r.mac.view()));
  out.set_box_model(static_cast<orvik::system::BoxModel>(r.box_model));
  out.set_box_sn(std::string(r.box_sn.view()));
  out.set_arm_model(static_cast<orvik::system::ArmModel>(r.arm_model));
  out.set_arm_sn(std::string(r.arm_sn.view()));
  return out;
}

// Reads everything at the moment of the call, on the calling thread, and leaves a field unset when
// its system call fails.
orvik::system::SystemInfo Robot::get_system_info() const {
  orvik::system::SystemInfo info;
  info.set_name(os_field("NAME=", "DISTRIB_ID="));
  info.set_os_version(os_field("VERSION_ID=", "DISTRIB_RELEASE="));
  if (utsname u{}; ::uname(&u) == 0) info.set_kernel_version(util::utf8::lossy(u.release));
  // Zeroed and filled to one byte less than its size, so the text is terminated even if
  // gethostname cuts a long name without ending it.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) info.set_host_name(util::utf8::lossy(host));
  *info.mutable_memory() = read_memory();
  read_disks(info);
  read_networks(info);
  read_cpu(*info.mutable_cpu());
  return info;
}

orvik::system::HardwareInfo Robot::get_hardware_info() const { return snapshot(rc)->as_hardware_info(); }

// The directory is read through run_blocking, not in the coroutine itself, since file access can
// block.
Async<orvik::system::SoftwareInfo> Robot::get_software_info() const {
  auto read = [] { return read_software(); };
  co_return co_await detail::run_blocking(std::move(read));
}

Async<std::vector<std::string>> Robot::get_box_devices(std::string prefix) const {
  // The closure takes the prefix over by move and so owns the string for as long as the read needs
  // it.
  auto read = [prefix = std::move(prefix)] { return read_devices(prefix); };
  co_return co_await detail::run_blocking(std::move(read));
}

// Gives one entry for each element of the snapshot's actual parameters, in the same order.
std::vector<orvik::motor::ServoParam> Robot::get_servo_params() const {
  const auto s = snapshot(rc);
  std::vector<orvik::motor::ServoParam> out;
  out.reserve(s->servo_params.actual.size());
  for (const auto& p : s->servo_params.actual) {
    auto& o = out.emplace_back();
    o.set_position_kp(p.position_kp);
    o.set_speed_kp(p.speed_kp);
    o.set_speed_it(p.speed_it);
    o.set_torque_cmd_filter(p.torque_cmd_filter);
  }
  return out;
}

orvik::system::EstopReason Robot::get_estop_reason() const {
  return static_cast<orvik::system::EstopReason>(snapshot(rc)->estop_reason);
}

// Step and progress come from one snapshot, so they belong together; two separate reads could pair
// a new step with an old progress.
orvik::hardware::OtaState Robot::get_ota_state() const {
  const auto s = snapshot(rc);
  orvik::hardware::OtaState out;
  out.set_step(static_cast<orvik::hardware::OtaStep>(s->update_step));
  out.set_progress(s->update_progress);
  return out;
}

}  // namespace velmar::cmd
