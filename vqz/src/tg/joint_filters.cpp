/*
 * Smooths and rate-limits joint values one cycle at a time. The averaging filters keep a ring of
 * recent samples and correct the mean by the sample that drops out, so the cost of a push does not
 * grow with the window. Their data must be reset after a change of size. The saturating filter
 * follows its input by bounded steps and remembers how far it lags behind.
 */
#include "vqz/tg/joint_filters.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {

void MovingAverageFilter::resetSize(std::uint32_t n) noexcept {
  window_ = std::clamp<std::uint32_t>(n, 1, kMaxWindow);
  slot_ = 0;
}

// Fills only the current window, hence after resetSize. Mean and samples must agree, or the
// difference would stay in every later mean.
void MovingAverageFilter::resetData(double x) noexcept {
  mean_ = x;
  std::fill_n(samples_.begin(), window_, x);
}

// With a window of 4 filled with 1.0, pushing 0.0 gives a mean of 0.75.
double MovingAverageFilter::push(double x) noexcept {
  // The slot index wraps with the window instead of deriving it from an ever-growing count.
  mean_ += (x - samples_[slot_]) / window_;
  samples_[slot_] = x;
  slot_ = (slot_ + 1) % window_;
  return mean_;
}

DigitalConvolution::DigitalConvolution(std::size_t channels) : channels_(std::min(channels, kMaxJoints)), output_(channels) {}

void DigitalConvolution::resetSize(std::size_t channel, std::uint32_t n) noexcept {
  if (channel >= channels_.size()) return;
  // A window of zero is allowed here and makes push hand the channel through unfiltered.
  channels_[channel].window = std::min(n, kMaxWindow);
  channels_[channel].slot = 0;
}

void DigitalConvolution::resetData(const JointArray& q) noexcept {
  const std::size_t n = std::min(q.size(), channels_.size());
  output_.resize(channels_.size());
  for (std::size_t i = 0; i < n; ++i) {
    output_[i] = q[i];
    std::fill_n(channels_[i].samples.begin(), channels_[i].window, q[i]);
  }
}

const JointArray& DigitalConvolution::push(const JointArray& q) noexcept {
  const std::size_t n = std::min(q.size(), channels_.size());
  for (std::size_t i = 0; i < n; ++i) {
    Channel& c = channels_[i];
    if (c.window == 0) {
      output_[i] = q[i];
      continue;
    }
    output_[i] += (q[i] - c.samples[c.slot]) / c.window;
    c.samples[c.slot] = q[i];
    c.slot = (c.slot + 1) % c.window;
  }
  return output_;
}

std::uint32_t DigitalConvolution::getMaxSize() const noexcept {
  std::uint32_t m = 0;
  for (const Channel& c : channels_) m = std::max(m, c.window);
  return m;
}

void JointSmoothFilterLinear::setTimeConstant(std::uint32_t cycles) noexcept {
  for (std::size_t i = 0; i < conv_.dimension(); ++i) conv_.resetSize(i, cycles);
  // Read back from the filter, because the requested cycles may have been cut to kMaxWindow.
  shift_interval_ = conv_.getMaxSize() + 1;
}

void JointSaturateFilter::setData(const JointArray& q) noexcept {
  output_ = q;
  residual_ = JointArray(q.size());
}

const JointArray& JointSaturateFilter::cyclicUpdate(const JointArray& q) noexcept {
  // While disabled the output follows the input, so enabling the filter later causes no jump.
  if (!enabled_) {
    output_ = q;
    residual_ = JointArray(q.size());
    return q;
  }
  output_.resize(q.size());
  residual_.resize(q.size());
  for (std::size_t j = 0; j < q.size(); ++j) {
    // A joint without a limit gets a step of zero and holds its position. With a step of 0.02,
    // going from 1.00 to 1.05 takes outputs of 1.02, 1.04 and 1.05.
    const double step = (j < limits_.size() ? limits_[j] : 0.0) * scale_;
    const double d = q[j] - output_[j];
    if (d > step) output_[j] += step;
    else if (d < -step) output_[j] -= step;
    else output_[j] = q[j];
    residual_[j] = q[j] - output_[j];
  }
  return output_;
}

bool JointSaturateFilter::getSaturated() const noexcept {
  if (!enabled_) return false;
  for (double r : residual_)
    if (std::abs(r) > 0.001) return true;
  return false;
}

}  // namespace orvik
