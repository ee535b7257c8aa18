#pragma once
// Small filters that shape the interpolators' outputs: a moving average for the speed factor, a
// per-joint moving average for point streams and a per-cycle step limit on joint setpoints.
// Storage is fixed at construction; sampling allocates nothing and never throws.
#include <array>
#include <cstdint>
#include <vector>

#include "vqz/traj/types.hpp"

namespace orvik {

/// Moving average of one scalar over a window of 1 to 200 samples. A step of the input becomes a
/// linear ramp that reaches the new value after `window` pushes.
class MovingAverageFilter {
 public:
  static constexpr std::uint32_t kMaxWindow = 200;

  /// Window = n, raised to 1 and lowered to 200; samples and mean are kept (call resetData next).
  void resetSize(std::uint32_t n) noexcept;
  /// Mean = x and every sample of the window = x.
  void resetData(double x) noexcept;
  /// Adds x and returns the new mean.
  double push(double x) noexcept;
  double mean() const noexcept { return mean_; }
  std::uint32_t window() const noexcept { return window_; }

 private:
  std::array<double, kMaxWindow> samples_{};
  double mean_ = 0.0;
  std::uint32_t slot_ = 0;
  std::uint32_t window_ = 100;
};

/// Per-channel moving averages (one channel per joint), window 0 to 1000; window 0 passes through.
class DigitalConvolution {
 public:
  static constexpr std::uint32_t kMaxWindow = 1000;

  explicit DigitalConvolution(std::size_t channels);
  /// Window of one channel = min(n, 1000); a channel outside the filter is ignored.
  void resetSize(std::size_t channel, std::uint32_t n) noexcept;
  /// Output = q; every channel's window samples = its value of q.
  void resetData(const JointArray& q) noexcept;
  /// Adds q and returns the averages.
  const JointArray& push(const JointArray& q) noexcept;
  std::uint32_t getMaxSize() const noexcept;
  std::size_t dimension() const noexcept { return channels_.size(); }
  const JointArray& output() const noexcept { return output_; }

 private:
  struct Channel {
    std::array<double, kMaxWindow> samples{};
    std::uint32_t slot = 0;
    std::uint32_t window = 0;
  };
  std::vector<Channel> channels_;
  JointArray output_;
};

/// Joint smoothing of point streams: a moving average per joint. The shift interval (largest
/// window + 1, 0 before the first setTimeConstant) is how many cycles the output needs to settle.
class JointSmoothFilterImpl {
 public:
  virtual ~JointSmoothFilterImpl() = default;
  virtual void setTimeConstant(std::uint32_t cycles) noexcept = 0;
  virtual void setData(const JointArray& q) noexcept = 0;
  virtual const JointArray& sample(const JointArray& q) noexcept = 0;
  std::uint32_t getShiftInterval() const noexcept { return shift_interval_; }

 protected:
  std::uint32_t shift_interval_ = 0;
};

class JointSmoothFilterLinear final : public JointSmoothFilterImpl {
 public:
  explicit JointSmoothFilterLinear(std::size_t dof) : conv_(dof) {}
  void setTimeConstant(std::uint32_t cycles) noexcept override;
  void setData(const JointArray& q) noexcept override { conv_.resetData(q); }
  const JointArray& sample(const JointArray& q) noexcept override { return conv_.push(q); }

 private:
  DigitalConvolution conv_;
};

/// Limits how far each joint's output may move per cycle: limit[j] x scale. The common interpolator
/// passes the maximum joint velocities and the cycle time as scale. Disabled, it passes its input.
class JointSaturateFilter {
 public:
  /// `limits` must outlive the filter; its first dof entries are read at every update.
  JointSaturateFilter(const JointArray& limits, std::size_t dof) : limits_(limits), output_(dof), residual_(dof) {}
  virtual ~JointSaturateFilter() = default;

  void enable() noexcept { enabled_ = true; }
  void disable() noexcept { enabled_ = false; }
  bool enabled() const noexcept { return enabled_; }
  void setLimitScale(double scale) noexcept { scale_ = scale; }
  void setData(const JointArray& q) noexcept;
  const JointArray& cyclicUpdate(const JointArray& q) noexcept;
  /// True while enabled and some joint lags its input by more than 0.001.
  bool getSaturated() const noexcept;

 private:
  const JointArray& limits_;
  bool enabled_ = false;
  double scale_ = 1.0;
  JointArray output_;
  JointArray residual_;
};

}  // namespace orvik
