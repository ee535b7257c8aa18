/*
 * Merges YAML files into the configuration record and writes the record out as text. Config::merge
 * reads the version and hands a version-2 file to version::v2::merge, which loads it again,
 * refuses too many joints before it writes anything, and then copies key by key through Applier. A
 * key that is absent or unreadable leaves its field alone, so files layer over each other and the
 * order of the merges decides which value stays. For the text, Cfg::debug chains Fields calls,
 * which pick a put overload by type and append to one shared string. Nothing here locks the
 * record.
 */
#include "config/config.hpp"

#include <array>
#include <charconv>
#include <initializer_list>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "loader.hpp"
#include "util/log.hpp"

namespace orvik_rc_config {
namespace {

constexpr std::string_view kTarget = "orvik_rc_config";

// Shortest form that reads back as the same value: plain decimal with at least one fractional digit for 0
// and magnitudes in [1e-4, 1e16), exponent form ("1e-5", "1.5e20") otherwise.
void put_f64(std::string& out, double v) {
  // NaN and the infinities are handled first, because the digit handling below expects a number
  // with digits and, in exponent form, an 'e'.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Large enough for both forms: the fixed one is used only below 1e16, and the shortest digits of
  // a double number at most 17. That is why ec is not looked at.
  char buf[64];
  const double a = std::fabs(v);
  // Zero needs its own test, since it is below 1e-4 and would otherwise take the exponent form.
  if (a == 0 || (a >= 1e-4 && a < 1e16)) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view s(buf, static_cast<std::size_t>(p - buf));
    out += s;
    // 3 comes out of to_chars as "3" and becomes "3.0", while 0.25 already has its point and stays
    // as it is.
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(p - buf));
  const std::size_t e = s.find('e');
  out += s.substr(0, e);
  out += 'e';
  // to_chars writes a sign and at least two exponent digits. For "1e-05" the rest is "-05": the
  // minus is kept, the leading zero dropped, and the result is "1e-5". For "1.5e+20" only the plus
  // goes, giving "1.5e20".
  std::string_view exp = s.substr(e + 1);
  if (exp.front() == '-') {
    out += '-';
    exp.remove_prefix(1);
  } else if (exp.front() == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

// Overloads are chosen by the field's exact type. An int field would be ambiguous between the
// arithmetic ones and fail to compile, but a const char* would silently convert to bool and land
// here.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, double v) { put_f64(out, v); }
void put(std::string& out, std::uint64_t v) { out += std::to_string(v); }
// Kept apart from the character types: to_string promotes the value to int, so joint id 1 prints
// as "1" and not as a control character.
void put(std::string& out, std::uint8_t v) { out += std::to_string(v); }
void put(std::string& out, const std::filesystem::path& p) {
  out += '"';
  // Only quotes and backslashes are escaped. Other bytes, line breaks included, go out unchanged.
  for (const char c : p.native()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// These must be declared ahead of Fields. Its template calls put, and for a std::vector<double>,
// for example, argument-dependent lookup would search only std and miss the overload defined
// further down.
void put(std::string& out, const vqz_translation& t);
void put(std::string& out, const JointLimit& l);
void put(std::string& out, const ServoParam& s);
void put(std::string& out, const CartesianLimit& l);
void put(std::string& out, const vqz_link_dh_config& d);
void put(std::string& out, const vqz_link_dyn_config& d);
template <class T>
void put(std::string& out, const std::vector<T>& list);

// Writes one record as "Name { a: 1.0, b: 2.0 }". The constructor opens it, f adds a field and
// returns the same object for chaining, and end must be called to close it, as no destructor does.
// It keeps a reference to the string, so nested records append in place, each with its own first
// flag.
struct Fields {
  std::string& out;
  bool first = true;
  Fields(std::string& o, std::string_view name) : out(o) {
    out += name;
    out += " { ";
  }
  template <class T>
  Fields& f(std::string_view name, const T& v) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    put(out, v);
    return *this;
  }
  void end() { out += " }"; }
};

void put(std::string& out, const vqz_translation& t) {
  Fields(out, "vqz_translation").f("x", t.x).f("y", t.y).f("z", t.z).end();
}
void put(std::string& out, const JointLimit& l) {
  Fields(out, "JointLimit")
      .f("min_position", l.min_position)
      .f("max_position", l.max_position)
      .f("max_a", l.max_a)
      .f("max_v", l.max_v)
      .end();
}
void put(std::string& out, const ServoParam& s) {
  Fields(out, "ServoParam")
      .f("position_kp", s.position_kp)
      .f("speed_kp", s.speed_kp)
      .f("speed_it", s.speed_it)
      .f("torque_cmd_filter", s.torque_cmd_filter)
      .end();
}
void put(std::string& out, const CartesianLimit& l) {
  Fields(out, "CartesianLimit").f("max_a", l.max_a).f("max_v", l.max_v).f("eq_radius", l.eq_radius).end();
}
void put(std::string& out, const vqz_link_dh_config& d) {
  Fields(out, "vqz_link_dh_config").f("a", d.a).f("alpha", d.alpha).f("d", d.d).f("theta", d.theta).end();
}
void put(std::string& out, const vqz_link_dyn_config& d) {
  Fields(out, "vqz_link_dyn_config")
      .f("ixx", d.ixx)
      .f("iyy", d.iyy)
      .f("izz", d.izz)
      .f("ixy", d.ixy)
      .f("ixz", d.ixz)
      .f("iyz", d.iyz)
      .f("mass", d.mass)
      .f("com", d.com)
      .end();
}
template <class T>
void put(std::string& out, const std::vector<T>& list) {
  // An empty list prints as "[]".
  out += '[';
  bool first = true;
  for (const auto& v : list) {
    if (!first) out += ", ";
    first = false;
    if constexpr (std::is_same_v<T, bool>) {
      // Iterating a std::vector<bool> may yield a proxy object instead of a bool. The cast makes
      // sure that the bool overload is taken.
      put(out, static_cast<bool>(v));
    } else {
      put(out, v);
    }
  }
  out += ']';
}

// Reads `key` into `field` when it reads as the field's type; otherwise leaves the field as it is.
struct Applier {
  // Held by reference, so the loader must outlive the Applier. The read errors are dropped in all
  // the overloads: an absent key and a value of the wrong type look the same to the caller.
  const detail::Loader& l;
  void apply(std::string_view key, bool& f) const {
    if (auto v = l.get_bool(key)) f = *v;
  }
  void apply(std::string_view key, std::uint64_t& f) const {
    if (auto v = l.get_u64(key)) f = *v;
  }
  void apply(std::string_view key, std::uint8_t& f) const {
    if (auto v = l.get_u8(key)) f = *v;
  }
  void apply(std::string_view key, double& f) const {
    if (auto v = l.get_f64(key)) f = *v;
  }
  void apply(std::string_view key, std::filesystem::path& f) const {
    if (auto v = l.get_string(key)) f = *v;
  }
  // All of `keys` or none.
  void apply_all(const std::string& prefix,
                 std::initializer_list<std::pair<std::string_view, double*>> group) const {
    // Holds the values until every key has been read, and sets the limit of a group at eight keys.
    // The callers pass four.
    std::array<double, 8> vals{};
    std::size_t k = 0;
    for (const auto& [key, field] : group) {
      auto v = l.get_f64(prefix + std::string(key));
      // Leaves before the first write, so a joint with three of its four servo values in the file
      // keeps all four old ones.
      if (!v) return;
      vals[k++] = *v;
    }
    k = 0;
    // Walks the group in the same order as the reading loop, which is what pairs vals[k] with its
    // field again.
    for (const auto& [key, field] : group) *field = vals[k++];
  }
};

}  // namespace

std::string Cfg::debug() const {
  std::string out;
  out.reserve(2048);
  // The list is kept by hand: a field added to Cfg appears in the text only once it has a line
  // here, at its place in the declaration order.
  Fields(out, "Cfg")
      .f("disable", disable)
      .f("simu", simu)
      .f("auto_arm_power", auto_arm_power)
      .f("auto_enable_joint", auto_enable_joint)
      .f("auto_init_claw", auto_init_claw)
      .f("esi_file", esi_file)
      .f("can_file", can_file)
      .f("spi_file", spi_file)
      .f("robot_di_num", robot_di_num)
      .f("robot_do_num", robot_do_num)
      .f("robot_dio_num", robot_dio_num)
      .f("robot_ai_num", robot_ai_num)
      .f("robot_ao_num", robot_ao_num)
      .f("robot_btn_num", robot_btn_num)
      .f("robot_extra_di_num", robot_extra_di_num)
      .f("robot_extra_do_num", robot_extra_do_num)
      .f("robot_extra_dio_num", robot_extra_dio_num)
      .f("robot_extra_ai_num", robot_extra_ai_num)
      .f("robot_extra_ao_num", robot_extra_ao_num)
      .f("shoulder_btn_num", shoulder_btn_num)
      .f("flange_di_num", flange_di_num)
      .f("flange_do_num", flange_do_num)
      .f("flange_dio_num", flange_dio_num)
      .f("flange_btn_num", flange_btn_num)
      .f("joint_num", joint_num)
      .f("gravity", gravity)
      .f("collision_detector", collision_detector)
      .f("jnt_id", jnt_id)
      .f("jnt_line", jnt_line)
      .f("jnt_limit", jnt_limit)
      .f("jnt_torque_diff", jnt_torque_diff)
      .f("jnt_dh", jnt_dh)
      .f("jnt_dyn", jnt_dyn)
      .f("jnt_servo", jnt_servo)
      .f("vqz_limit", vqz_limit)
      .f("vqz_cycle_time", vqz_cycle_time)
      .end();
  return out;
}

namespace version::v2 {

std::expected<void, std::string> merge(Cfg& cfg, const std::filesystem::path& path, std::uint32_t flags) {
  auto loaded = detail::Loader::load(path);
  // Counts as success with nothing applied. The reason is available from unreadable().
  if (!loaded) return {};
  const detail::Loader& l = *loaded;
  if (auto v = l.get_i64("version"); !v || *v != 2) return {};
  if (flags & MERGE_JOINTS) {
    // Checked before anything is applied: a refused file leaves the record as it was.
    if (auto n = l.get_u64("robot.joint_num"); n && *n > kMaxJointNum) {
      // The bound is inclusive: 8 joints are accepted, 9 are refused.
      return std::unexpected(fmt::format("config({:?}) robot.joint_num {} is beyond {}, the most joints the motion "
                                         "path supports; file not applied",
                                         path.string(), *n, kMaxJointNum));
    }
    // Checked separately because the two counts are independent: a joint_num of 6 with a list of
    // nine entries is refused as well.
    if (auto n = l.get_list_len("joints"); n && *n > kMaxJointNum) {
      return std::unexpected(fmt::format("config({:?}) joints lists {} entries, beyond {}, the most joints the motion "
                                         "path supports; file not applied",
                                         path.string(), *n, kMaxJointNum));
    }
  }
  const Applier a{l};
  // These keys, like the gravity, collision and motion keys further down, are applied whatever
  // flags holds. Even a merge with flags 0 can change them.
  a.apply("robot.disable", cfg.disable);
  a.apply("robot.simu", cfg.simu);
  a.apply("robot.auto_arm_power", cfg.auto_arm_power);
  a.apply("robot.auto_enable_joint", cfg.auto_enable_joint);
  a.apply("robot.auto_init_claw", cfg.auto_init_claw);
  if (flags & MERGE_DEVICES) {
    a.apply("robot.can_file", cfg.can_file);
    a.apply("robot.spi_file", cfg.spi_file);
  }
  if (flags & MERGE_IO) {
    a.apply("robot.di", cfg.robot_di_num);
    a.apply("robot.do", cfg.robot_do_num);
    a.apply("robot.dio", cfg.robot_dio_num);
    a.apply("robot.ai", cfg.robot_ai_num);
    a.apply("robot.ao", cfg.robot_ao_num);
    a.apply("robot.btn", cfg.robot_btn_num);
    a.apply("robot.extra_di", cfg.robot_extra_di_num);
    a.apply("robot.extra_do", cfg.robot_extra_do_num);
    a.apply("robot.extra_dio", cfg.robot_extra_dio_num);
    a.apply("robot.extra_ai", cfg.robot_extra_ai_num);
    a.apply("robot.extra_ao", cfg.robot_extra_ao_num);
    a.apply("shoulder.btn", cfg.shoulder_btn_num);
    a.apply("flange.di", cfg.flange_di_num);
    a.apply("flange.do", cfg.flange_do_num);
    a.apply("flange.dio", cfg.flange_dio_num);
    a.apply("flange.btn", cfg.flange_btn_num);
  }
  a.apply("robot.gravity.x", cfg.gravity.x);
  a.apply("robot.gravity.y", cfg.gravity.y);
  a.apply("robot.gravity.z", cfg.gravity.z);
  a.apply("collision_detector.enable", cfg.collision_detector);
  a.apply("motion.max_a", cfg.vqz_limit.max_a);
  a.apply("motion.max_v", cfg.vqz_limit.max_v);
  a.apply("motion.eq_radius", cfg.vqz_limit.eq_radius);
  a.apply("motion.cycle_time", cfg.vqz_cycle_time);
  if (!(flags & MERGE_JOINTS)) return {};

  a.apply("robot.joint_num", cfg.joint_num);
  auto count = l.get_list_len("joints");
  // Without a readable list, a joint_num applied just above stays in force and the per-joint lists
  // keep their content.
  if (!count) return {};
  // Entry i of the file overlays entry i of the record, and the lists only grow here. If a file
  // with five joints follows one with six, the sixth joint's values remain.
  for (std::size_t i = 0; i < *count; ++i) {
    const std::string p = fmt::format("joints[{}]", i);
    // One push is enough to reach i + 1, because i rises from 0 and each pass leaves every list at
    // least that long. Each list is tested by itself, since jnt_line is also resized on its own in
    // Config::merge.
    if (cfg.jnt_id.size() < i + 1) cfg.jnt_id.push_back(1);
    a.apply(p + ".joint", cfg.jnt_id[i]);
    if (cfg.jnt_line.size() < i + 1) cfg.jnt_line.push_back(false);
    // An element of a std::vector<bool> is a proxy that cannot bind to bool&, so Applier::apply
    // cannot be used here.
    if (auto v = l.get_bool(p + ".is_linear")) cfg.jnt_line[i] = *v;
    // In field order: positions from -12.57 to 12.57, max_a 6.28, max_v 3.14. A new joint for
    // which the file gives only max_v keeps the other three.
    if (cfg.jnt_limit.size() < i + 1) cfg.jnt_limit.push_back({-12.57, 12.57, 6.28, 3.14});
    JointLimit& lim = cfg.jnt_limit[i];
    a.apply(p + ".max_a", lim.max_a);
    a.apply(p + ".max_v", lim.max_v);
    a.apply(p + ".limits.min", lim.min_position);
    a.apply(p + ".limits.max", lim.max_position);
    if (cfg.jnt_torque_diff.size() < i + 1) cfg.jnt_torque_diff.push_back(0.0);
    a.apply(p + ".emg_torque_diff", cfg.jnt_torque_diff[i]);
    if (cfg.jnt_servo.size() < i + 1) cfg.jnt_servo.push_back({});
    ServoParam& s = cfg.jnt_servo[i];
    // Taken as a group, so that a joint never runs on servo values mixed from two files.
    a.apply_all(p, {{".servo.position_kp", &s.position_kp},
                    {".servo.speed_kp", &s.speed_kp},
                    {".servo.speed_it", &s.speed_it},
                    {".servo.torque_cmd_filter", &s.torque_cmd_filter}});
    if (cfg.jnt_dh.size() < i + 1) cfg.jnt_dh.push_back({});
    vqz_link_dh_config& dh = cfg.jnt_dh[i];
    a.apply_all(p, {{".dh.a", &dh.a}, {".dh.alpha", &dh.alpha}, {".dh.d", &dh.d}, {".dh.theta", &dh.theta}});
    if (cfg.jnt_dyn.size() < i + 1) cfg.jnt_dyn.push_back({});
    vqz_link_dyn_config& dyn = cfg.jnt_dyn[i];
    auto cx = l.get_f64(p + ".dyn.com_x");
    auto cy = l.get_f64(p + ".dyn.com_y");
    auto cz = l.get_f64(p + ".dyn.com_z");
    // Skips to the next joint, so the dynamics have to stay the last block of the loop: anything
    // placed after them would be skipped too.
    if (!cx || !cy || !cz) continue;
    // The ten dynamics values are also all or none, but they exceed the eight that apply_all can
    // hold. They are collected in a copy, which replaces the joint's record only when the seven
    // keys below were read as well.
    vqz_link_dyn_config next = dyn;
    next.com = {*cx, *cy, *cz};
    bool all = true;
    for (auto [key, field] : std::initializer_list<std::pair<std::string_view, double*>>{
             {".dyn.Ixx", &next.ixx}, {".dyn.Iyy", &next.iyy}, {".dyn.Izz", &next.izz}, {".dyn.Ixy", &next.ixy},
             {".dyn.Ixz", &next.ixz}, {".dyn.Iyz", &next.iyz}, {".dyn.mass", &next.mass}}) {
      auto v = l.get_f64(p + std::string(key));
      if (!v) {
        all = false;
        break;
      }
      *field = *v;
    }
    if (all) dyn = next;
  }
  return {};
}

}  // namespace version::v2

std::optional<std::string> unreadable(const std::filesystem::path& path) {
  // Loads and parses the whole file just for the error. The answer holds for this moment only, as
  // a later merge reads the file again.
  auto loaded = detail::Loader::load(path);
  if (!loaded) return std::move(loaded.error());
  return std::nullopt;
}

std::expected<void, std::string> Config::merge(const std::filesystem::path& path, std::uint32_t flags) {
  auto loaded = detail::Loader::load(path);
  // Returns before the resize at the end, so jnt_line too stays as it was.
  if (!loaded) return {};
  auto version = loaded->get_u8("version");
  if (!version) {
    util::log::info(kTarget, "config({:?}) merge err: {}", path.string(), version.error());
  } else if (*version == 2) {
    if (auto merged = version::v2::merge(cfg, path, flags); !merged) {
      util::log::error(kTarget, "{}", merged.error());
      // Also ahead of the resize: a refused file leaves the whole record untouched.
      return merged;
    }
  } else {
    util::log::info(kTarget, "config({:?}) merge unknown version: {}", path.string(), *version);
  }
  // Reached even when the version was unreadable or unknown. It cuts or pads with false: joint_num
  // 5 after a list of six entries leaves five flags, while jnt_id and the other lists keep six.
  // With joint_num still 0 the flags are emptied.
  cfg.jnt_line.resize(cfg.joint_num, false);
  return {};
}

// Only builds the path and does not look whether the file exists. As merge accepts a missing file
// silently, a wrong assets directory shows up only through unreadable().
std::filesystem::path arm_config_file(const std::filesystem::path& assets, std::int32_t arm_model) {
  switch (arm_model) {
    case 1: return assets / "arm/x6q1/config.yml";
    case 11: return assets / "arm/x5q1/config.yml";
    case 51: return assets / "arm/x5r1/config.yml";
    default: return assets / "arm/x6p1/config.yml";
  }
}

std::filesystem::path box_config_file(const std::filesystem::path& assets, std::int32_t box_model) {
  // The parentheses are needed, because / binds more tightly than == and ?:.
  return assets / (box_model == 10 ? "box/qz7/config.yml" : "box/qv7/config.yml");
}

}  // namespace orvik_rc_config
