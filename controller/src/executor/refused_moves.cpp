#include "controller/executor/refused_moves.hpp"

#include "controller/cmd/command.hpp"

namespace controller::executor::motion {

namespace {

constexpr std::int64_t kIds = cmd::command::kMaxSn;
/// How far behind the newest id queued a refusal is still kept: ids within it compare without ambiguity.
constexpr std::int64_t kKeptSpan = kIds / 4;

/// Distance from `from` forward to `to` on the circle of motion ids.
std::int64_t forward(std::uint32_t from, std::uint32_t to) noexcept {
  std::int64_t d = (static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from)) % kIds;
  if (d < 0) d += kIds;
  return d;
}

}  // namespace

RefusedMoves::RefusedMoves() : ring_(kCapacity) {}

void RefusedMoves::record(std::uint32_t id, std::uint32_t upto, const cmd::state::CmdError& error) noexcept {
  if (id == 0) return;
  if (upto == 0 || forward(id, upto) >= kIds / 2) upto = id;
  // The kept refusals stay in the order of their ids, each ending before the next begins: find searches them.
  while (count_ > 0) {
    const std::int64_t d = forward(at(count_ - 1).upto, id);
    if (d != 0 && d < kIds / 2) break;
    --count_;
  }
  if (count_ == kCapacity) {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
  ring_[(head_ + count_) % kCapacity] = Refusal{id, upto, error};
  ++count_;
  forget_behind(upto);
}

void RefusedMoves::forget_behind(std::uint32_t newest) noexcept {
  while (count_ > 0 && forward(at(0).id, newest) >= kKeptSpan) {
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
}

std::optional<cmd::state::CmdError> RefusedMoves::find(std::uint32_t id) const noexcept {
  if (count_ == 0 || id == 0) return std::nullopt;
  // Everything kept lies within kKeptSpan after the oldest refusal: offsets from it order the ids exactly.
  const std::uint32_t base = at(0).id;
  const std::int64_t off = forward(base, id);
  if (off > forward(base, at(count_ - 1).upto)) return std::nullopt;
  // The last refusal that begins at or before the id.
  std::size_t lo = 0;
  std::size_t hi = count_;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (forward(base, at(mid).id) <= off) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const Refusal& r = at(lo);
  if (off > forward(base, r.upto)) return std::nullopt;
  if (id == r.id) return r.error;
  return cmd::state::CmdError(cmd::state::CmdError::Kind::Stopped);
}

}  // namespace controller::executor::motion
