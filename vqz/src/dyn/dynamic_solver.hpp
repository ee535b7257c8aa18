#pragma once
#include <kdl/chain.hpp>
#include <kdl/solveri.hpp>

namespace orvik {

class DynamicSolver : public KDL::SolverI {
 public:
  explicit DynamicSolver(const KDL::Chain& chain) : chain_(chain) {}
  void updateInternalDataStructures() override {}
  void setGravity(const KDL::Vector& g) { gravity_ = g; }
  const KDL::Vector& gravity() const { return gravity_; }

 private:
  const KDL::Chain& chain_;
  KDL::Vector gravity_{0, 0, -9.81};
};

}  // namespace orvik
