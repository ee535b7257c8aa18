#pragma once
// A robot model's chain with its name, mesh file names, actuated joint names, TCP frame and tool payload.
// The tool frame and payload live in the chain's last segment; every solver refers to this one chain.
#include <kdl/chain.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orvik {

class RobotModelBase : public std::enable_shared_from_this<RobotModelBase> {
 public:
  struct ModifiedDHParameters {
    double alpha = 0, theta = 0, d = 0, a = 0;
  };

  explicit RobotModelBase(const KDL::Chain& chain);
  virtual ~RobotModelBase();
  RobotModelBase(const RobotModelBase&) = delete;
  RobotModelBase& operator=(const RobotModelBase&) = delete;

  const KDL::Chain& chain() const noexcept { return chain_; }
  // One record per segment, read back from the tip frames.
  std::vector<ModifiedDHParameters> getModifiedDHParameters() const;
  KDL::Frame getTCPFrame() const;
  // Re-expresses the tool inertia in the new tip frame, then sets the frame.
  void setTCPFrame(const KDL::Frame& new_frame);
  // Replaces the tool inertia by a point mass; `com` is measured from the flange origin.
  void setToolPayload(double mass, const KDL::Vector& com);
  // False and nothing changed unless there is exactly one name per segment.
  bool setSTLFiles(const std::vector<std::string>& files);
  void setName(const std::string& name) { name_ = name; }
  const std::string& name() const noexcept { return name_; }
  const std::vector<std::string>& stl_files() const noexcept { return stl_files_; }
  const std::vector<std::string>& joints_name() const noexcept { return joints_name_; }

 protected:
  std::string name_;
  KDL::Chain chain_;
  std::vector<std::string> joints_name_;
  std::vector<std::string> stl_files_;
};

}  // namespace orvik
