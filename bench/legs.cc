#include "bench/legs.h"

#include <cstdint>
#include <cstdio>

#include "bench/round_trip.h"
#include "bench/summary.h"
#include "common/clock.h"
#include "tests/support/frames.h"

namespace bench {

void alternate(const context& c, std::vector<leg>& legs, const std::string& body,
               int warmup, int reps, std::size_t reply_size) {
  const std::string frame = relay_test::frame(body);
  const std::string line = body + "\n";
  static std::vector<char> reply;
  if (reply.size() < reply_size + 4096) reply.resize(reply_size + 4096);
  for (int i = 0; i < warmup + reps; ++i) {
    for (std::size_t k = 0; k < legs.size(); ++k) {
      leg& l = legs[(k + static_cast<std::size_t>(i)) % legs.size()];
      std::int64_t start = now_ns();
      long got = l.through != nullptr ? host_round_trip(*l.through, frame, reply)
                                      : direct_round_trip(c.socket_path, line, reply);
      std::int64_t took = now_ns() - start;
      if (!reply_is(reply, got, reply_size, l.stamps)) {
        fail(l.name + ": a reply of " + std::to_string(got) +
             " bytes, not the one expected");
      }
      if (i >= warmup) l.times.add(took);
    }
  }
}

namespace {

const leg* find_leg(const std::vector<leg>& legs, const std::string& name) {
  for (const leg& l : legs) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

}  // namespace

void print_legs(const std::vector<leg>& legs) {
  const leg* direct = find_leg(legs, "direct");
  const leg* minimal = find_leg(legs, "minimal");
  std::printf("  %-24s %10s %10s %10s %9s %9s\n", "", "median", "p10", "p90", "/ direct",
              "/ minimal");
  for (const leg& l : legs) {
    double m = l.times.median();
    std::printf("  %-24s %10s %10s %10s %9s %9s\n", l.name.c_str(), us(m).c_str(),
                us(l.times.quantile(0.1)).c_str(), us(l.times.quantile(0.9)).c_str(),
                direct ? fmt("%.2f", m / direct->times.median()).c_str() : "-",
                minimal ? fmt("%.2f", m / minimal->times.median()).c_str() : "-");
  }
}

void add_summary(const std::string& figure, const std::vector<leg>& legs) {
  summary_row row{figure, show_time, {}, true};
  for (const leg& l : legs) row.value[l.name] = l.times.median();
  summary.push_back(row);
}

}  // namespace bench
