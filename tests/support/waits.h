// Waiting in tests: the relay's own monotonic millisecond clock, and bounded
// waits for a state to come about.
#pragma once

#include <cstdint>

#include "common/clock.h"

namespace relay_test {

// The monotonic clock in milliseconds the relay's deadlines use, for the
// tests' deadlines and timing checks.
inline std::int64_t clock_ms() { return now_ms(); }

// The few milliseconds between two looks of wait_until.
void pause_briefly();
// Checks done() every few milliseconds until it holds or timeout_ms pass;
// whether it held. The tests wait for a state to come about with this.
template <typename Done>
bool wait_until(int timeout_ms, Done done) {
  const std::int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (done()) return true;
    if (now_ms() >= end) return false;
    pause_briefly();
  }
}

}  // namespace relay_test
