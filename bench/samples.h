// Timings as the process benchmark keeps and prints them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Timings of one kind, in microseconds.
struct samples {
  std::vector<double> values;
  void add(std::int64_t ns) { values.push_back(static_cast<double>(ns) / 1000.0); }
  // The nearest-rank quantile q (0 to 1); 0 when there are none.
  double quantile(double q) const;
  double median() const { return quantile(0.5); }
};

// value through a printf format that takes one double.
std::string fmt(const char* format, double value);
// Microseconds as "12.3 us", or "1.23 ms" from a millisecond on.
std::string us(double value);

}  // namespace bench
