// System calls per request of a size on a long-lived host, from the
// difference between a run of one request and a run of 1 + n; with the
// small size also those of a whole one-request process, start to exit.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/scenarios.h"
#include "bench/summary.h"
#include "bench/syscall_count.h"

namespace bench {

namespace {

void count_calls(const context& c, std::size_t size, int n) {
  const std::string what =
      size == 100 ? "100-byte request" : "1,000,000-byte request echoed";
  std::printf("System calls per %s (strace -f -c, %d requests)\n", what.c_str(), n);
  summary_row per{"system calls per " + what, show_count, {}, true};
  summary_row whole{
      "system calls of a one-request process, start to exit", show_count, {}, true};
  std::vector<program> programs = {c.minimal};
  for (const program& r : c.relays) programs.push_back(r);
  for (const program& p : programs) {
    std::map<std::string, long> one, many;
    if (!traced_calls(c, p, size, 1, one) || !traced_calls(c, p, size, 1 + n, many)) {
      std::printf("  %s: could not be traced\n", p.name.c_str());
      continue;
    }
    double each = static_cast<double>(total(many) - total(one)) / n;
    per.value[p.name] = each;
    whole.value[p.name] = static_cast<double>(total(one));
    std::printf("  %-24s %6.1f per request", p.name.c_str(), each);
    if (size == 100) std::printf(", %ld for a whole one-request process", total(one));
    std::printf(":");
    std::vector<std::pair<long, std::string>> by_count;
    for (const auto& [name, count] : many) {
      long extra = count - (one.count(name) ? one.at(name) : 0);
      if (extra > 0) by_count.push_back({-extra, name});
    }
    std::sort(by_count.begin(), by_count.end());
    for (const auto& [minus, name] : by_count) {
      double each_call = static_cast<double>(-minus) / n;
      if (each_call < 0.05) {
        std::printf(" %s <0.1", name.c_str());
      } else {
        std::printf(" %s %.1f", name.c_str(), each_call);
      }
    }
    std::printf("\n");
  }
  summary.push_back(per);
  if (size == 100) summary.push_back(whole);
  std::printf("\n");
}

}  // namespace

void system_calls(const context& c) {
  if (!strace_runs(c)) {
    std::printf(
        "System calls: strace is not installed (scripts/install-deps.sh --bench)\n\n");
    return;
  }
  count_calls(c, 100, 200 / c.scale);
  count_calls(c, 1000000, 50 / c.scale);
}

}  // namespace bench
