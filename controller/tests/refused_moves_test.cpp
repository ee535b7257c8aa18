// The record of moves refused when taken: what a wait for an id finds in it across many refusals, the id wrap,
// the room it keeps and what it forgets.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controller/cmd/command.hpp"
#include "controller/executor/refused_moves.hpp"
#include "test_support/no_alloc.hpp"

namespace file_refused_moves_test {
namespace {

using ::controller::cmd::state::CmdError;
using ::controller::executor::motion::RefusedMoves;
constexpr std::uint32_t kMax = ::controller::cmd::command::kMaxSn;

CmdError refusal(std::int32_t code) { return CmdError::kdl("move taken", code); }

/// "none", "stopped" or "refused <code>".
std::string found(const RefusedMoves& r, std::uint32_t id) {
  const auto e = r.find(id);
  if (!e) return "none";
  if (e->kind == CmdError::Kind::Stopped) return "stopped";
  return "refused " + std::to_string(e->kdl_code);
}

// Every refusal is kept beside the later ones, across the wrap of the ids: the id refused with its refusal, those
// queued behind it with Stopped, the ids between and around them with nothing (a single slot forgot the first
// refusal at the second, and waits for its ids read as done).
TEST(RefusedMoves, EachRefusalStaysForItsIdsBesideLaterOnes) {
  constexpr std::uint32_t b = kMax - 30;
  RefusedMoves r;
  r.record(b, b + 2, refusal(1));
  r.record(b + 10, b + 10, refusal(2));
  r.record(kMax - 1, 3, refusal(3));  // the ids queued behind it run past the wrap
  r.record(7, 9, refusal(4));
  const struct {
    std::uint32_t id;
    const char* want;
  } cases[] = {
      {b - 1, "none"},         {b, "refused 1"},      {b + 1, "stopped"}, {b + 2, "stopped"}, {b + 3, "none"},
      {b + 9, "none"},         {b + 10, "refused 2"}, {b + 11, "none"},   {kMax - 2, "none"},
      {kMax - 1, "refused 3"}, {kMax, "stopped"},     {1, "stopped"},     {3, "stopped"},     {4, "none"},
      {6, "none"},             {7, "refused 4"},      {9, "stopped"},     {10, "none"},       {0, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(r, c.id), c.want) << "id " << c.id;
  EXPECT_EQ(r.size(), 4u);
}

// An upto before the id (nothing queued behind it) covers the id alone; a refusal that does not come after the
// newest kept one replaces it, so the search stays ordered.
TEST(RefusedMoves, AnUptoBeforeItsIdCoversTheIdAloneAndAnOutOfOrderRefusalReplacesTheNewer) {
  RefusedMoves r;
  r.record(100, 90, refusal(1));
  EXPECT_EQ(found(r, 100), "refused 1");
  EXPECT_EQ(found(r, 101), "none");
  r.record(200, 210, refusal(2));
  r.record(205, 205, refusal(3));  // not after 200..210
  EXPECT_EQ(found(r, 100), "refused 1");
  EXPECT_EQ(found(r, 200), "none");
  EXPECT_EQ(found(r, 205), "refused 3");
  EXPECT_EQ(r.size(), 2u);
}

// The newest kCapacity refusals are kept in the room sized once: recording, forgetting and finding allocate
// nothing; past the capacity the oldest goes. A refusal a quarter of the id circle behind the newest id queued is
// forgotten, so the id coming round again after the wrap is not taken for it.
TEST(RefusedMoves, TheNewestAreKeptInFixedRoomAndOldOnesAreForgotten) {
  RefusedMoves r;
  const std::uint32_t newest = 10 + 3 * (RefusedMoves::kCapacity + 4);
  std::optional<CmdError> first, gone, oldest, behind, between, last;
  std::size_t kept = 0;
  {
    test_support::NoAllocScope guard;
    for (std::uint32_t k = 0; k < RefusedMoves::kCapacity + 5; ++k) r.record(10 + 3 * k, 11 + 3 * k, refusal(5));
    r.forget_behind(newest + 1000);
    kept = r.size();
    first = r.find(10);
    gone = r.find(10 + 3 * 4);
    oldest = r.find(10 + 3 * 5);
    behind = r.find(11 + 3 * 5);
    between = r.find(12 + 3 * 5);
    last = r.find(newest);
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.frees() << " frees";
  }
  EXPECT_EQ(kept, RefusedMoves::kCapacity);
  EXPECT_FALSE(first);
  EXPECT_FALSE(gone);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->kdl_code, 5);
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->kind, CmdError::Kind::Stopped);
  EXPECT_FALSE(between);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kdl_code, 5);

  RefusedMoves old;
  old.record(50, 52, refusal(6));
  old.forget_behind(50 + kMax / 4 - 1);
  EXPECT_EQ(found(old, 51), "stopped");
  old.forget_behind(50 + kMax / 4);
  EXPECT_EQ(old.size(), 0u);
  EXPECT_EQ(found(old, 50), "none");
}

}  // namespace
}  // namespace file_refused_moves_test
