// Whole-process benchmark: drives the relay over pipes as a browser does,
// against the fast echo daemon on a real Unix socket, and makes the same
// exchanges in the same run directly on the socket (no host can beat that)
// and through the minimal forwarder (bench_minimal_host). Relays given with
// --compare run beside the relay in every scenario. Within a scenario the
// programs take turns, their order rotating each round, after a warm-up;
// each figure is a median over many rounds. It measures and prints; it does
// not judge.
//
// Usage: bench_process [--quick] [--only SCENARIO,...] [--relay PATH]
//                      [--compare NAME=PATH]...
// Scenarios: small, large, oneshot, reply, syscalls.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "bench/context.h"
#include "bench/machine.h"
#include "bench/scenarios.h"
#include "bench/summary.h"
#include "tests/support/daemon_process.h"
#include "tests/support/environment.h"

namespace bench {
namespace {

void print_machine(const context& c) {
  utsname u{};
  uname(&u);
  std::printf("machine: %ld CPUs online (nproc), %s, Linux %s\n",
              sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), u.release);
  std::printf("load average at start: %s\n", load_averages(3).c_str());
  for (const program& r : c.relays)
    std::printf("%s: %s\n", r.name.c_str(), r.path.c_str());
  std::printf("%s: %s\n\n", c.minimal.name.c_str(), c.minimal.path.c_str());
}

// The echo daemon and the run's folder go on every way out, a failed check
// included, so that nothing is left holding the caller's output.
relay_test::daemon echo_daemon;
std::string run_dir;

void stop_daemon() {
  echo_daemon.stop();
  if (!run_dir.empty()) {
    ::unlink((run_dir + "/corvanthel/browser.sock").c_str());
    ::rmdir((run_dir + "/corvanthel").c_str());
    ::rmdir(run_dir.c_str());
    run_dir.clear();
  }
}

// The echo daemon in a runtime folder private to this run, which the hosts
// are given as theirs.
void start_daemon(context& c) {
  char dir_template[] = "/tmp/relay-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) fail("cannot make a directory under /tmp");
  run_dir = dir_template;
  std::atexit(stop_daemon);
  if (::mkdir((run_dir + "/corvanthel").c_str(), 0700) != 0) fail("mkdir");
  c.scratch_dir = run_dir;
  c.socket_path = run_dir + "/corvanthel/browser.sock";
  c.env = relay_test::relay_environment({{"XDG_RUNTIME_DIR", run_dir}});
  if (!echo_daemon.start({BENCH_DAEMON_PATH, c.socket_path}, run_dir))
    fail("the echo daemon did not come up");
}

struct scenario {
  const char* name;
  void (*run)(const context&);
};
constexpr scenario scenarios[] = {
    {"small", small_request},
    {"large", large_echo},
    {"oneshot", one_process_per_request},
    {"reply", size_limit_reply},
    {"syscalls", system_calls},
};

std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::size_t comma; (comma = list.find(',', at)) != std::string::npos;
       at = comma + 1) {
    names.push_back(list.substr(at, comma - at));
  }
  names.push_back(list.substr(at));
  return names;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_process [--quick] [--only SCENARIO,...] [--relay PATH]\n"
               "                     [--compare NAME=PATH]...\n"
               "scenarios: small, large, oneshot, reply, syscalls\n");
  std::exit(2);
}

int run_all(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, [](int) {
    if (echo_daemon.pid() > 0) ::kill(echo_daemon.pid(), SIGTERM);
    _exit(1);
  });
  alarm(1200);  // a wedged run ends instead of hanging its caller

  context c;
  c.relays.push_back({"relay", BENCH_RELAY_PATH, true});
  c.minimal = {"minimal", BENCH_MINIMAL_PATH, false};
  c.variants.push_back({"relay, C++ runtime shared", BENCH_SHARED_RUNTIME_PATH, true});
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      c.scale = 5;
    } else if (arg == "--relay" && i + 1 < argc) {
      c.relays[0].path = argv[++i];
    } else if (arg == "--compare" && i + 1 < argc) {
      std::string v = argv[++i];
      std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) usage();
      c.relays.push_back({v.substr(0, eq), v.substr(eq + 1), true});
    } else if (arg == "--only" && i + 1 < argc) {
      only = split_names(argv[++i]);
      for (const std::string& name : only) {
        if (std::none_of(std::begin(scenarios), std::end(scenarios),
                         [&](const scenario& s) { return name == s.name; })) {
          usage();
        }
      }
    } else {
      usage();
    }
  }
  for (const program& r : c.relays) {
    if (::access(r.path.c_str(), X_OK) != 0) fail(r.name + ": no program at " + r.path);
  }

  start_daemon(c);
  print_machine(c);
  for (const scenario& s : scenarios) {
    if (only.empty() || std::find(only.begin(), only.end(), s.name) != only.end())
      s.run(c);
  }
  stop_daemon();

  std::printf("load average at end: %s\n\n", load_averages(3).c_str());
  print_summary(c);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::run_all(argc, argv); }
