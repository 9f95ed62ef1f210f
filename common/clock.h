// The relay's one clock: CLOCK_MONOTONIC in whole milliseconds, for every
// deadline, and the relative sleeps between tries.
#pragma once

#include <cstdint>

// Seconds × 1000 plus nanoseconds ÷ 1,000,000, truncated.
std::int64_t now_ms();

// The same clock in whole nanoseconds, for what measures the relay.
std::int64_t now_ns();

// Sleeps ms milliseconds (none for 0 or less); a sleep cut short by a signal
// is not resumed.
void pause_ms(std::int32_t ms);
