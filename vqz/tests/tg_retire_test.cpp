// The interpolation cycle frees nothing: moves it finishes and moves a stop discards are destroyed by the next
// queueing call or by the clean-up, both of which run between cycles.
#include <gtest/gtest.h>

#include "test_support/no_alloc.hpp"
#include "tg_fixture.hpp"

namespace tg_test {
namespace {

TEST(TgRetire, CyclesThatFinishOrDiscardMovesFreeNothing) {
  Tg tg;
  std::vector<double> a = tg.pos();
  const vqz_tg_move_param p = move(1.0, 2.0);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    a[0] += 0.1;
    ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, id, a.data(), &p), BUFFER_RET_SUCCESS);
  }
  tg.step();
  {
    test_support::NoAllocScope guard;
    int cycles = 0;
    while (tg.step().low() == 0 && cycles < 3000) ++cycles;
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.frees() << " frees";
    EXPECT_EQ(tg.last.low(), 1u);
  }
  // The finished moves go with the next queueing call.
  {
    test_support::NoAllocScope guard;
    a[0] += 0.3;
    ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 4, a.data(), &p), BUFFER_RET_SUCCESS);
    ASSERT_EQ(vqz_tg_buffer_move_joint(tg.h, 5, tg.pos().data(), &p), BUFFER_RET_SUCCESS);
    EXPECT_GE(guard.frees(), 3u);
  }
  // A stop ramps down and discards the queue inside the cycle, without freeing it.
  for (int i = 0; i < 20; ++i) tg.step();
  vqz_tg_stop_trajectory(tg.h);
  {
    test_support::NoAllocScope guard;
    int cycles = 0;
    while (tg.step().low() == 0 && cycles < 3000) ++cycles;
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.frees() << " frees";
    EXPECT_EQ(vqz_tg_get_buffer_size(tg.h), 0);
  }
  test_support::NoAllocScope guard;
  vqz_tg_cleanup(tg.h);
  EXPECT_GE(guard.frees(), 2u);
}

}  // namespace
}  // namespace tg_test
