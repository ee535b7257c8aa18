#pragma once
// The moves the generator refused when it took them, kept for whoever waits for them later.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "controller/cmd/state.hpp"

namespace controller::executor::motion {

/// The recent refusals of moves at their take. Each is the id refused and the last id queued behind it then (the
/// generator discarded those with it): a wait for one of these ids fails however late it comes and whatever ran
/// since, with the refusal for the id refused and with Stopped for those behind it. The newest kCapacity refusals
/// are kept, in room sized once with the executor; a refusal a quarter of the id circle behind the newest id
/// queued is forgotten, so an id that comes round again after the wrap is never taken for the one refused.
/// Thread: the controller thread. record, forget_behind and find never allocate, free or wait; find is a binary
/// search, cheap enough for every waiter's check in the cycle.
class RefusedMoves {
 public:
  /// Refusals kept: each covers at least one id, so at least the last thousand refused ids.
  static constexpr std::size_t kCapacity = 1024;

  /// Reserves the room for kCapacity refusals. Allocates.
  RefusedMoves();

  /// Keeps the refusal of `id` with `error`, and Stopped for the ids after it up to `upto` (`id` itself when
  /// nothing was queued behind it). The oldest refusal goes when kCapacity are kept. Refusals come in the order
  /// of their ids; one kept that does not end before `id` is dropped (the generator takes moves in order, so
  /// none does).
  void record(std::uint32_t id, std::uint32_t upto, const cmd::state::CmdError& error) noexcept;
  /// Forgets the refusals a quarter of the id circle or more behind `newest`, the id queued last.
  void forget_behind(std::uint32_t newest) noexcept;
  /// How motion `id` failed when the generator took it or one before it; none when no kept refusal covers it.
  std::optional<cmd::state::CmdError> find(std::uint32_t id) const noexcept;
  /// Refusals kept.
  std::size_t size() const noexcept { return count_; }

 private:
  struct Refusal {
    std::uint32_t id = 0;
    std::uint32_t upto = 0;
    cmd::state::CmdError error{};
  };
  const Refusal& at(std::size_t i) const noexcept { return ring_[(head_ + i) % kCapacity]; }

  std::vector<Refusal> ring_;  ///< kCapacity slots, sized once
  std::size_t head_ = 0;       ///< slot of the oldest refusal kept
  std::size_t count_ = 0;
};

}  // namespace controller::executor::motion
