// Programs the benchmarks start and time: with posix_spawn, on pipes or on
// /dev/null, and waited for without polling.
//
// The start and the wait are inside what the benchmarks time, so neither
// may add a cost of this process's own: posix_spawn does not copy its page
// tables as fork does, and reap blocks in waitpid instead of looking every
// few milliseconds as the tests' waits do. Descriptors other than 0, 1 and
// 2 stay out of the program by their close-on-exec flags, which every
// descriptor the benchmarks open has; signals this process ignores stay
// ignored.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/transfer.h"

namespace bench {

struct process {
  pid_t pid = -1;  // -1: it could not be started
  unique_fd to;    // its standard input, when piped
  unique_fd from;  // its standard output, when piped
};

struct spawn_options {
  bool piped = true;   // else standard input and output on /dev/null
  bool quiet = false;  // standard error on /dev/null, else ours
  std::string dir;     // where it starts; empty: here
  // A session of its own is also a scheduling group of its own where the
  // kernel groups by session (autogroup).
  bool own_session = false;
};

// Starts argv with exactly the environment env; argv[0] without a slash is
// looked for on this process's PATH.
process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const spawn_options& options = {});

// The raw wait status of pid once it has ended.
int reap(pid_t pid);
// Closes p's input, as a browser does when it is done with a host, waits
// for its exit and closes its output: the raw wait status.
int finish(process& p);
bool exited_cleanly(int status);

// Everything fd gives until it ends.
std::string drain(int fd);

}  // namespace bench
