#pragma once
// Plain value types of the trajectory planner: joint arrays of fixed capacity and Cartesian poses.
// Trivially copyable and allocation-free, so trajectories can be sampled in the control cycle.
// Units: rad (joints), m (positions), rad and rad/s (rotations, angular velocities).
#include <array>
#include <cstddef>
#include <cstdint>

namespace orvik {

/// Most joints a trajectory can carry (the limit record of the generator has 16 slots per joint block).
inline constexpr std::size_t kMaxJoints = 16;

/// Joint positions, velocities or accelerations: `size()` values out of a fixed capacity of kMaxJoints.
class JointArray {
 public:
  constexpr JointArray() noexcept = default;
  /// `n` entries, all zero (n is capped at kMaxJoints).
  constexpr explicit JointArray(std::size_t n) noexcept : n_(static_cast<std::uint8_t>(n < kMaxJoints ? n : kMaxJoints)) {}

  constexpr std::size_t size() const noexcept { return n_; }
  constexpr std::size_t rows() const noexcept { return n_; }
  /// Changes the number of entries (capped at kMaxJoints); new entries are zero.
  constexpr void resize(std::size_t n) noexcept {
    const std::size_t m = n < kMaxJoints ? n : kMaxJoints;
    for (std::size_t i = n_; i < m; ++i) v_[i] = 0.0;
    n_ = static_cast<std::uint8_t>(m);
  }
  constexpr void setZero() noexcept {
    for (std::size_t i = 0; i < n_; ++i) v_[i] = 0.0;
  }
  constexpr double& operator[](std::size_t i) noexcept { return v_[i]; }
  constexpr double operator[](std::size_t i) const noexcept { return v_[i]; }
  constexpr double* data() noexcept { return v_.data(); }
  constexpr const double* data() const noexcept { return v_.data(); }
  constexpr double* begin() noexcept { return v_.data(); }
  constexpr double* end() noexcept { return v_.data() + n_; }
  constexpr const double* begin() const noexcept { return v_.data(); }
  constexpr const double* end() const noexcept { return v_.data() + n_; }

  friend constexpr bool operator==(const JointArray& a, const JointArray& b) noexcept {
    if (a.n_ != b.n_) return false;
    for (std::size_t i = 0; i < a.n_; ++i)
      if (a.v_[i] != b.v_[i]) return false;
    return true;
  }

 private:
  std::array<double, kMaxJoints> v_{};
  std::uint8_t n_ = 0;
};

struct Vector3 {
  double x = 0.0, y = 0.0, z = 0.0;
  friend constexpr bool operator==(const Vector3&, const Vector3&) = default;
};

/// A rotation matrix, row-major: m[3 * row + column].
struct Rotation3 {
  std::array<double, 9> m{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  constexpr double operator()(int r, int c) const noexcept { return m[static_cast<std::size_t>(3 * r + c)]; }
  constexpr double& operator()(int r, int c) noexcept { return m[static_cast<std::size_t>(3 * r + c)]; }
  static constexpr Rotation3 identity() noexcept { return {}; }
  friend constexpr bool operator==(const Rotation3&, const Rotation3&) = default;
};

/// A pose: rotation `M` and position `p` of a frame in the base frame.
struct Frame {
  Rotation3 M{};
  Vector3 p{};
  friend constexpr bool operator==(const Frame&, const Frame&) = default;
};

/// Linear velocity `vel` (m/s) and angular velocity `rot` (rad/s), both in the base frame.
struct Twist {
  Vector3 vel{};
  Vector3 rot{};
};

}  // namespace orvik
