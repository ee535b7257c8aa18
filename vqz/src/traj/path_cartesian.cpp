/*
 * Picks one length, s, to measure a Cartesian path by, from its translation or else its rotation,
 * and the factors that turn s back into both.
 */
#include "vqz/traj/path_cartesian.hpp"

#include <kdl/rotational_interpolation.hpp>

namespace orvik {

PathCartesian::~PathCartesian() = default;

PathCartesian::LengthRule PathCartesian::applyLengthRule(double trans, double rot) noexcept {
  LengthRule r;
  // Translation wins when both are present: trans 0.5 and rot 1.0 give total_s 0.5 and rot_factor
  // 2, so s = 0.25 means a rotation of 0.5.
  if (trans > 1e-5) {
    r.total_s = trans;
    r.trans_factor = 1.0;
    r.rot_factor = rot / trans;
    r.measure = kLengthTranslation;
  } else if (rot > 1e-4) {
    r.total_s = rot;
    r.rot_factor = 1.0;
    r.trans_factor = trans / rot;
    r.measure = kLengthRotation;
  } else {
    r.total_s = 0.0;
    r.trans_factor = 1.0;
    r.rot_factor = 1.0;
    r.measure = kLengthEmpty;
  }
  return r;
}

}  // namespace orvik
