// A reply at the relay's size limit, sent by the daemon in 4 KiB pieces, and
// one of half that size, to see that the cost grows with the size alone;
// then the peak memory of a fresh host serving one such reply.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/legs.h"
#include "bench/round_trip.h"
#include "bench/scenarios.h"
#include "bench/summary.h"
#include "daemon/exchange.h"
#include "tests/support/frames.h"
#include "tests/support/proc_files.h"

namespace bench {

void size_limit_reply(const context& c) {
  const std::size_t full = reply_size_limit;
  const std::size_t half = full / 2;
  const int warmup = 4 / c.scale + 1, reps = 80 / c.scale;
  std::printf("A %zu-byte reply in 4 KiB pieces, one long-lived host each (%d rounds)\n",
              full, reps);
  std::vector<process> hosts;
  hosts.reserve(c.relays.size() + 1);
  std::vector<leg> legs_full, legs_half;
  legs_full.push_back({"direct", nullptr, false, {}});
  hosts.push_back(start_host(c, c.minimal));
  legs_full.push_back({c.minimal.name, &hosts.back(), false, {}});
  for (const program& r : c.relays) {
    hosts.push_back(start_host(c, r));
    legs_full.push_back({r.name, &hosts.back(), true, {}});
  }
  legs_half = legs_full;
  const std::string ask_full = "{\"reply\":" + std::to_string(full) + "}";
  const std::string ask_half = "{\"reply\":" + std::to_string(half) + "}";
  for (int i = 0; i < warmup + reps; ++i) {
    const int w = i < warmup ? 1 : 0;
    alternate(c, legs_full, ask_full, w, 1 - w, full);
    alternate(c, legs_half, ask_half, w, 1 - w, half);
  }
  print_legs(legs_full);
  summary_row growth{"time at 8,384,512 bytes / at half that", show_ratio, {}, false};
  std::printf("  time at full size / at half size:");
  for (std::size_t i = 0; i < legs_full.size(); ++i) {
    double r = legs_full[i].times.median() / legs_half[i].times.median();
    growth.value[legs_full[i].name] = r;
    std::printf(" %s %.2f%s", legs_full[i].name.c_str(), r,
                i + 1 < legs_full.size() ? "," : "\n");
  }
  for (process& h : hosts) {
    if (!exited_cleanly(finish(h))) fail("a host did not end cleanly");
  }
  add_summary("8,384,512-byte reply, long-lived host", legs_full);
  summary.push_back(growth);

  // Peak memory of a fresh host that serves just that one reply, read from
  // /proc before it is told to end.
  summary_row memory{
      "peak resident memory, one 8,384,512-byte reply", show_mib, {}, true};
  std::vector<program> programs = {c.minimal};
  for (const program& r : c.relays) programs.push_back(r);
  std::vector<char> reply(full + 4096);
  std::printf("  peak resident memory (VmHWM) of a fresh host for one such reply:");
  for (std::size_t i = 0; i < programs.size(); ++i) {
    process fresh = start_host(c, programs[i]);
    long got = host_round_trip(fresh, relay_test::frame(ask_full), reply);
    long hwm_kib = relay_test::status_kib(fresh.pid, "VmHWM");
    finish(fresh);
    if (!reply_is(reply, got, full, programs[i].stamps))
      fail(programs[i].name + ": wrong reply");
    const double hwm = hwm_kib < 0 ? -1 : static_cast<double>(hwm_kib) * 1024;
    memory.value[programs[i].name] = hwm;
    std::printf(" %s %.2f MiB (%.2f x size)%s", programs[i].name.c_str(), hwm / 1048576.0,
                hwm / static_cast<double>(full), i + 1 < programs.size() ? "," : "\n");
  }
  summary.push_back(memory);
  std::printf("\n");
}

}  // namespace bench
