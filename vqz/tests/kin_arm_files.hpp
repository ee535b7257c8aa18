#pragma once
// The arm files shipped under assets/arm/, read into model descriptions the way the controller builds
// its robot model from them: the joint entries are the links in order, a linear first joint makes a
// rail-mounted arm (model type 2), otherwise five joints make model type 1 and six model type 0.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vqz/types.h"
#include "test_support/source_dir.hpp"

namespace vqz_test {

struct ArmFile {
  std::string name;  // the arm's folder, e.g. "x6p1"
  int type = -1;     // model type
  std::uint64_t joint_num = 0;
  std::unique_ptr<vqz_robot_model_config> config;
  // Position limits of the actuated joints, in joint order.
  std::vector<std::pair<double, double>> limits;
  // Speed and acceleration limits (max_v, max_a) of the actuated joints, in joint order.
  std::vector<std::pair<double, double>> rates;
  // The Cartesian limits (motion: max_v, max_a, eq_radius).
  double cart_max_v = 0.0, cart_max_a = 0.0, eq_radius = 0.0;
  // Smallest servo gain (position_kp, speed_kp, speed_it) of each actuated joint, in joint order.
  std::vector<double> least_gain;
};

inline std::filesystem::path arm_assets() { return test_support::source_assets() / "arm"; }

// The arm file of one arm, e.g. "x6p1".
inline std::filesystem::path arm_file(const std::string& name) { return arm_assets() / name / "config.yml"; }

inline ArmFile read_arm_file(const std::filesystem::path& file) {
  const YAML::Node root = YAML::LoadFile(file.string());
  ArmFile arm;
  arm.name = file.parent_path().filename().string();
  arm.joint_num = root["robot"]["joint_num"].as<std::uint64_t>();
  arm.cart_max_v = root["motion"]["max_v"].as<double>();
  arm.cart_max_a = root["motion"]["max_a"].as<double>();
  arm.eq_radius = root["motion"]["eq_radius"].as<double>();
  arm.config = std::make_unique<vqz_robot_model_config>();
  std::memset(arm.config.get(), 0, sizeof(*arm.config));
  const YAML::Node joints = root["joints"];
  arm.config->link_count = joints.size();
  const bool rail = joints.size() > 0 && joints[0]["is_linear"].as<bool>(false);
  arm.type = rail ? 2 : joints.size() == 5 ? 1 : 0;
  for (std::size_t i = 0; i < joints.size() && i < VQZ_MAX_LINKS; ++i) {
    const YAML::Node j = joints[i];
    vqz_link_config& l = arm.config->links[i];
    l.dh = {j["dh"]["a"].as<double>(), j["dh"]["alpha"].as<double>(), j["dh"]["d"].as<double>(),
            j["dh"]["theta"].as<double>()};
    const YAML::Node d = j["dyn"];
    l.dyn = {d["Ixx"].as<double>(), d["Iyy"].as<double>(), d["Izz"].as<double>(), d["Ixy"].as<double>(),
             d["Ixz"].as<double>(), d["Iyz"].as<double>(), d["mass"].as<double>(),
             {d["com_x"].as<double>(), d["com_y"].as<double>(), d["com_z"].as<double>()}};
    // The rail arm's second link is fixed: no joint value.
    if (rail && i == 1) continue;
    arm.limits.emplace_back(j["limits"]["min"].as<double>(), j["limits"]["max"].as<double>());
    arm.rates.emplace_back(j["max_v"].as<double>(), j["max_a"].as<double>());
    const YAML::Node servo = j["servo"];
    arm.least_gain.push_back(std::min({servo["position_kp"].as<double>(), servo["speed_kp"].as<double>(),
                                       servo["speed_it"].as<double>()}));
  }
  return arm;
}

// Every arm file under assets/arm/, by folder name.
inline std::vector<ArmFile> read_arm_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(arm_assets())) {
    const auto file = entry.path() / "config.yml";
    if (std::filesystem::exists(file)) files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  std::vector<ArmFile> arms;
  for (const auto& f : files) arms.push_back(read_arm_file(f));
  return arms;
}

}  // namespace vqz_test
