// System calls of a host, counted by strace -f -c over a run of it.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "bench/context.h"

namespace bench {

// Whether strace can be run.
bool strace_runs(const context& c);

// System calls by name of one run of p under strace -f -c, serving requests
// requests of size bytes and then seeing its input end. False when the run
// failed.
bool traced_calls(const context& c, const program& p, std::size_t size, int requests,
                  std::map<std::string, long>& calls);

// All the calls counted.
long total(const std::map<std::string, long>& calls);

}  // namespace bench
