// One process per request, start to exit, as sendNativeMessage starts a
// host for each message and closes its input after the reply.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/round_trip.h"
#include "bench/samples.h"
#include "bench/scenarios.h"
#include "bench/summary.h"
#include "common/clock.h"
#include "tests/support/frames.h"

namespace bench {

void one_process_per_request(const context& c) {
  std::vector<program> programs = {c.minimal};
  for (const program& r : c.relays) programs.push_back(r);
  for (const program& v : c.variants) programs.push_back(v);
  const int warmup = 30 / c.scale, reps = 1000 / c.scale;
  std::printf("One process per 100-byte request, start to exit (%d rounds)\n", reps);

  std::vector<samples> whole(programs.size()), to_reply(programs.size());
  const std::string frame = relay_test::frame(request_of(100));
  std::vector<char> reply(4096);
  for (int i = 0; i < warmup + reps; ++i) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      std::size_t p = (k + static_cast<std::size_t>(i)) % programs.size();
      std::int64_t start = now_ns();
      process h = start_host(c, programs[p]);
      long got = host_round_trip(h, frame, reply);
      std::int64_t replied_at = now_ns();
      int status = finish(h);
      std::int64_t done = now_ns();
      if (!reply_is(reply, got, 100, programs[p].stamps) || !exited_cleanly(status)) {
        fail(programs[p].name + ": a wrong reply or exit");
      }
      if (i >= warmup) {
        whole[p].add(done - start);
        to_reply[p].add(replied_at - start);
      }
    }
  }
  std::printf("  %-24s %10s %10s %10s %10s %9s %9s\n", "", "median", "p10", "p90",
              "to reply", "/ minimal", "paired");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    // Each round runs the programs back to back, so the median of the
    // per-round ratios is less exposed to load drifting over the run.
    samples paired;
    for (std::size_t j = 0; j < whole[p].values.size(); ++j) {
      paired.values.push_back(whole[p].values[j] / whole[0].values[j]);
    }
    std::printf("  %-24s %10s %10s %10s %10s %9.2f %9.2f\n", programs[p].name.c_str(),
                us(whole[p].median()).c_str(), us(whole[p].quantile(0.1)).c_str(),
                us(whole[p].quantile(0.9)).c_str(), us(to_reply[p].median()).c_str(),
                whole[p].median() / whole[0].median(), paired.median());
  }
  std::printf(
      "  (paired: the median of the per-round ratios to the minimal forwarder)\n\n");
  summary_row row{"one process per 100-byte request, start to exit", show_time, {}, true};
  for (std::size_t p = 0; p < programs.size(); ++p)
    row.value[programs[p].name] = whole[p].median();
  summary.push_back(row);
}

}  // namespace bench
