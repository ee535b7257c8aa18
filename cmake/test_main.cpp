// The test programs' main: Google Test's own, except that a run in which every selected case was skipped ends
// with status 77, which CTest reports as skipped. A run in which some cases passed and others were skipped passes;
// a failure is a failure whatever else was skipped.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return 77;
  return status;
}
