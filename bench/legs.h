// Legs: the ways one exchange is made within a scenario, through a host or
// directly on the socket, timed in turns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/context.h"
#include "bench/samples.h"
#include "bench/spawn.h"

namespace bench {

struct leg {
  std::string name;
  process* through;  // nullptr: direct
  bool stamps;
  samples times;
};

// Makes the same exchange once per leg, round after round, rotating the
// order of the legs; the first warmup rounds are not counted. A wrong reply
// ends the run.
void alternate(const context& c, std::vector<leg>& legs, const std::string& body,
               int warmup, int reps, std::size_t reply_size);

// Medians and spread of each leg, with its ratios to the direct exchange and
// to the minimal forwarder.
void print_legs(const std::vector<leg>& legs);

// A summary row of the legs' medians.
void add_summary(const std::string& figure, const std::vector<leg>& legs);

}  // namespace bench
