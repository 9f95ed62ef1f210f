// What every scenario of the process benchmark shares: the programs that
// stand between the browser and the daemon, the daemon's socket, and hosts
// started as a browser starts them.
#pragma once

#include <string>
#include <vector>

#include "bench/spawn.h"

namespace bench {

// A program that can stand between the browser and the daemon.
struct program {
  std::string name, path;
  bool stamps;  // a relay stamps its replies; the minimal forwarder does not
};

struct context {
  std::string socket_path;
  std::string scratch_dir;  // private to this run
  // What the hosts see: our environment, with the run's runtime folder.
  std::vector<std::string> env;
  std::vector<program> relays;  // the relay under test first
  program minimal;
  std::vector<program> variants;  // other builds of the relay, for start-up
  int scale = 1;                  // rounds are divided by it (--quick)
};

// Says what went wrong and ends the run with status 1.
[[noreturn]] void fail(const std::string& what);

// argv on pipes with the hosts' environment; a failed start ends the run.
process start_program(const context& c, const std::vector<std::string>& argv);
// p as the browser starts a host: the extension's origin its only argument.
process start_host(const context& c, const program& p);

}  // namespace bench
