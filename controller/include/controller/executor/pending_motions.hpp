#pragma once
// What the pending motions are still to reach and the limits they were planned with: the status record's pending
// fields are gathered from them. Defined with the motion executor (executor/motion.cpp).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "controller/status/status.hpp"

namespace controller::executor::motion {

/// What each pending motion is still to reach and the limits it was planned with, one entry per motion id, in
/// storage reserved at construction: nothing here allocates or frees. The status record's pending fields
/// (pending_low, pending_high, pending_max_v, pending_max_a, pending_cart) are gathered from the entries after
/// every change (publish). Thread: the controller thread.
class PendingMotions {
 public:
  /// Where a pending motion is: held back by the deferral rule, queued in the generator, or a playback whose
  /// samples are still being queued.
  enum class Stage : std::uint8_t { Deferred, Queued, Playback };
  struct Entry {
    std::uint32_t id = 0;
    Stage stage = Stage::Queued;
    /// Per joint the lowest and the highest position the motion is to reach: +inf and -inf where it moves the
    /// joint nowhere known (a speed move, a Cartesian target not solved yet); -inf or +inf where it runs on
    /// without end (an unconstrained speed move).
    status::JointList low;
    status::JointList high;
    /// The same for its targets alone (its ends, points or samples), without the way between them.
    status::JointList target_low;
    status::JointList target_high;
    /// The joint speed and acceleration limits, and the Cartesian rates (all 0 for joint-space motion), it was
    /// planned with.
    status::JointList max_v;
    status::JointList max_a;
    status::PlannedCartesian cart;
    /// Widens the reach, its targets' included, to take in `q`, one position per joint.
    void take_in(std::span<const double> q) noexcept;
    /// Widens the reach alone (the way between its targets) to take in `low` and `high`; a joint the way never
    /// reached (an infinite bound) is left as it is.
    void take_in_way(std::span<const double> low, std::span<const double> high) noexcept;
  };

  /// Reserves room for `capacity` entries (at least 1). Allocates.
  explicit PendingMotions(std::size_t capacity);
  /// Takes in `e`. When the storage is full it is merged into the newest entry of its stage, which then stays as
  /// long as the later of the two would have.
  void add(const Entry& e) noexcept;
  /// Drops every entry of motion `id`.
  void remove(std::uint32_t id) noexcept;
  /// Drops every entry at `stage`.
  void remove_stage(Stage stage) noexcept;
  /// Moves every entry at `from` to `to`.
  void restage(Stage from, Stage to) noexcept;
  /// Widens the entries of motion `id` to take in the way `low` to `high` (Entry::take_in_way) and its end `end`.
  void widen(std::uint32_t id, std::span<const double> low, std::span<const double> high,
             std::span<const double> end) noexcept;
  /// Drops the queued entries the generator is done with: all when `idle` (its buffer empty and every motion id
  /// finished: done, stopped or skipped), else those whose id `done_id` has reached.
  void prune_queued(std::uint32_t done_id, bool idle) noexcept;
  /// Raises what every entry was planned with to the joint speed and acceleration limits `limits`, and to the
  /// Cartesian rates `cart` for Cartesian motion, where those are higher: a motion queued behind a speed move is
  /// planned only once it starts, with the limits then in force.
  void raise(std::span<const status::JointLimit> limits) noexcept;
  void raise(const status::PlannedCartesian& cart) noexcept;
  /// Writes the status record's pending fields from the entries (all empty or 0 while there are none).
  void publish(status::Status& st) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  std::span<const Entry> entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;  ///< its capacity is reserved at construction and never grows
};

}  // namespace controller::executor::motion
