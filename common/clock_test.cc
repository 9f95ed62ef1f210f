#include "common/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(clock, now_ms_is_monotonic_and_pause_sleeps) {
  std::int64_t before = now_ms();
  pause_ms(30);
  std::int64_t after = now_ms();
  EXPECT_GE(after - before, 29);
  EXPECT_LT(after - before, 2000);
}

}  // namespace
