// What the benchmarks say of the machine they ran on, beside their figures:
// figures from a loaded or a different machine do not compare.
#pragma once

#include <string>

namespace bench {

// The processor's model name as /proc/cpuinfo gives it, or "?".
std::string cpu_model();

// The first count (1 to 3) load averages, over 1, 5 and 15 minutes, as
// "0.80 0.75 0.60".
std::string load_averages(int count);

}  // namespace bench
