#pragma once
// Tool (TCP) offset from flange poses that touched one fixed point, and a user frame from three taught
// points. Stateless and re-entrant: any thread.
#include <kdl/frames.hpp>

#include <vector>

namespace orvik {

class ToolKinematicCalibration {
 public:
  // 0 done (out = tool offset in the flange frame); -1 fewer than four poses (out untouched);
  // -2 a tool-point standard deviation above a positive tolerance (out written all the same).
  static int calculateTranslation(const std::vector<KDL::Frame>& poses, KDL::Vector& out, double tolerance);
  // Sample standard deviation per axis of the tool points F_i * t.
  static KDL::Vector calculateStdDevia(const std::vector<KDL::Frame>& poses, const KDL::Vector& t);
};

class FrameKinematicCalibration {
 public:
  // 0 done; -1 the x or xy point closer to the origin than min_length; -2 the two directions too close
  // to parallel (sine below min_length). `out` is written only on 0.
  static int calculateFrame(const KDL::Vector& origin, const KDL::Vector& x_point, const KDL::Vector& xy_point,
                            KDL::Frame& out, double min_length);
};

}  // namespace orvik
