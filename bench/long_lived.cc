// Requests of one size through one long-lived host each, as a browser port
// keeps its host, beside the direct exchange and beside cat as the host:
// cat hands each frame straight back, the two pipe hops alone.
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/legs.h"
#include "bench/page_faults.h"
#include "bench/round_trip.h"
#include "bench/scenarios.h"

namespace bench {

namespace {

void long_lived(const context& c, const std::string& title, std::size_t size, int warmup,
                int reps) {
  warmup /= c.scale;
  reps /= c.scale;
  std::printf("%s, one long-lived host each (%d rounds)\n", title.c_str(), reps);
  std::vector<process> hosts;
  hosts.reserve(c.relays.size() + 2);
  std::vector<leg> legs;
  legs.push_back({"direct", nullptr, false, {}});
  hosts.push_back(start_program(c, {"cat"}));
  // Its pipes must hold a whole frame: it writes the echo before the
  // benchmark has finished writing the request.
  fcntl(hosts.back().to.get(), F_SETPIPE_SZ, 1 << 20);
  fcntl(hosts.back().from.get(), F_SETPIPE_SZ, 1 << 20);
  legs.push_back({"pipe hops alone (cat)", &hosts.back(), false, {}});
  hosts.push_back(start_host(c, c.minimal));
  legs.push_back({c.minimal.name, &hosts.back(), false, {}});
  for (const program& r : c.relays) {
    hosts.push_back(start_host(c, r));
    legs.push_back({r.name, &hosts.back(), true, {}});
  }
  std::vector<long> faults;
  for (std::size_t i = 3; i < legs.size(); ++i)
    faults.push_back(minor_faults(legs[i].through->pid));

  alternate(c, legs, request_of(size), warmup, reps, size);
  print_legs(legs);
  for (std::size_t i = 3; i < legs.size(); ++i) {
    double per = static_cast<double>(minor_faults(legs[i].through->pid) - faults[i - 3]) /
                 (warmup + reps);
    // A relay may widen its pipes, for good or only while it moves a large
    // message: what the browser's ends hold once the exchanges are over.
    std::printf(
        "  %s: %.1f minor page faults per request; pipes now hold %d bytes in, %d out\n",
        legs[i].name.c_str(), per, fcntl(legs[i].through->to.get(), F_GETPIPE_SZ),
        fcntl(legs[i].through->from.get(), F_GETPIPE_SZ));
  }
  for (process& h : hosts) {
    if (!exited_cleanly(finish(h))) fail("a host did not end cleanly");
  }
  add_summary(title + ", long-lived host", legs);
  std::printf("\n");
}

}  // namespace

void small_request(const context& c) {
  long_lived(c, "100-byte request", 100, 500, 5000);
}

void large_echo(const context& c) {
  long_lived(c, "1,000,000-byte request echoed", 1000000, 20, 300);
}

}  // namespace bench
