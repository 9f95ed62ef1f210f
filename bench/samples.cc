#include "bench/samples.h"

#include <algorithm>
#include <cstdio>

namespace bench {

double samples::quantile(double q) const {
  if (values.empty()) return 0;
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string us(double value) {
  return value >= 1000 ? fmt("%.2f ms", value / 1000) : fmt("%.1f us", value);
}

}  // namespace bench
