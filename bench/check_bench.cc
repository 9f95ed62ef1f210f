// How long `corvanthel-register check` takes for 1, 4 and 16 registered
// browsers, with the stand-in daemon answering, absent, and stopped
// (SIGSTOP: its socket still takes connections, nothing answers), beside one
// probe alone: the relay started as Chromium starts it, pinged once, and
// ended. Each HOME is planted in a private folder and registered by the tool
// itself; the daemon runs in a private runtime folder. Register programs
// given with --compare run beside the built one, taking turns. Each figure is
// a median of wall times. It measures and prints; it does not judge.
//
// Usage: bench_check [--quick] [--rounds N] [--register PATH] [--relay PATH]
//                    [--standin PATH] [--compare NAME=PATH]...
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/machine.h"
#include "bench/spawn.h"
#include "common/common.h"
#include "daemon/exchange.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/waits.h"

namespace fs = std::filesystem;

namespace {

constexpr char chrome_id[] = "abcdefghijklmnopabcdefghijklmnop";
constexpr char firefox_id[] = "relay@corvanthel.org";

// The first four are the home: Chromium, Chrome, Brave, Firefox.
const std::vector<std::string> all_browsers = {
    "chromium",      "chrome",     "brave",         "firefox",
    "chrome-beta",   "chrome-dev", "chrome-canary", "brave-beta",
    "brave-nightly", "edge",       "edge-beta",     "edge-dev",
    "vivaldi",       "waterfox",   "librewolf",     "floorp"};
const std::vector<std::size_t> browser_counts = {1, 4, 16};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_check: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2]
                           : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string seconds(double s) {
  char text[32];
  if (s < 1)
    std::snprintf(text, sizeof text, "%.1f ms", s * 1000);
  else
    std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

struct world {
  std::string root, runtime, endpoint;
  std::string relay, standin;
  std::vector<std::string> env;  // what check, the relay and the daemon see
  std::map<std::size_t, std::string> homes;
  pid_t daemon = -1;
};

std::vector<std::string> env_with_home(const world& w, const std::string& home) {
  std::vector<std::string> env = w.env;
  env.push_back("HOME=" + home);
  return env;
}

// Registers the first count browsers in a fresh HOME, with the tool itself.
std::string plant_home(const world& w, const std::string& tool, std::size_t count) {
  const std::string home = w.root + "/home-" + std::to_string(count);
  fs::create_directories(home);
  std::vector<std::string> argv = {tool,           "register",       "--relay",
                                   w.relay,        "--extension-id", chrome_id,
                                   "--firefox-id", firefox_id};
  for (std::size_t i = 0; i < count; ++i) {
    argv.push_back("--browser");
    argv.push_back(all_browsers[i]);
  }
  const relay_test::run_result run =
      relay_test::run(argv, env_with_home(w, home), "", 60000);
  if (!run.finished || run.status != 0)
    fail("registering " + std::to_string(count) + " browsers failed: " + run.err);
  return home;
}

bool daemon_listens(const std::string& endpoint) {
  heap_bytes reply;
  std::size_t length = 0;
  return attempt(endpoint.c_str(), "{\"op\":\"ping\"}", 13, reply, length) == replied;
}

// In a session of its own: a stopped daemon must not be sent SIGHUP when the
// shell that started this benchmark goes, and where the kernel schedules by
// session (autogroup) the daemon's share of the processors is its own, not
// one shared with the checks it answers, as relay_test::daemon's process
// group would have it. Up once it answers a ping.
void start_daemon(world& w) {
  bench::spawn_options alone;
  alone.piped = false;
  alone.quiet = true;
  alone.own_session = true;
  w.daemon = bench::spawn({w.standin}, env_with_home(w, w.root), alone).pid;
  if (w.daemon < 0) fail("cannot start " + w.standin);
  if (!relay_test::wait_until(10000, [&] { return daemon_listens(w.endpoint); }))
    fail("the stand-in daemon did not come up");
}

void stop_daemon(world& w) {
  if (w.daemon < 0) return;
  // A stopped daemon takes SIGTERM only once it runs again.
  kill(w.daemon, SIGCONT);
  kill(w.daemon, SIGTERM);
  bench::reap(w.daemon);
  w.daemon = -1;
}

// One probe: the relay started as Chromium starts it, in its own folder,
// pinged, and ended by closing its input; seconds from start to exit.
double single_probe(const world& w) {
  const std::string frame = relay_test::frame("{\"op\":\"ping\",\"id\":\"check\"}");
  bench::spawn_options in_its_folder;
  in_its_folder.quiet = true;
  in_its_folder.dir = fs::path(w.relay).parent_path().string();
  const std::int64_t start = now_ns();
  bench::process p =
      bench::spawn({w.relay, std::string("chrome-extension://") + chrome_id + "/"},
                   env_with_home(w, w.root), in_its_folder);
  if (p.pid < 0) fail("cannot start " + w.relay);
  char header[4];
  if (write_all(p.to.get(), frame.data(), frame.size()) != 0 ||
      read_all(p.from.get(), header, 4) != 1)
    fail("the relay gave no reply frame");
  std::string reply(relay_test::length_at(header), '\0');
  if (!reply.empty() && read_all(p.from.get(), reply.data(), reply.size()) != 1)
    fail("the relay's reply frame was cut short");
  bench::finish(p);
  return static_cast<double>(now_ns() - start) / 1e9;
}

struct check_run {
  double seconds = 0;
  std::string outcomes;  // "answered 4", as the report's probes say
};

// check --json over the first count browsers; its wall time and what the
// probes found.
check_run run_check(const world& w, const std::string& tool, std::size_t count) {
  std::vector<std::string> argv = {tool, "check", "--json"};
  for (std::size_t i = 0; i < count; ++i) {
    argv.push_back("--browser");
    argv.push_back(all_browsers[i]);
  }
  bench::spawn_options quiet;
  quiet.quiet = true;
  const std::int64_t start = now_ns();
  bench::process p = bench::spawn(argv, env_with_home(w, w.homes.at(count)), quiet);
  if (p.pid < 0) fail("cannot start " + tool);
  p.to = unique_fd();
  const std::string out = bench::drain(p.from.get());
  bench::finish(p);
  check_run run;
  run.seconds = static_cast<double>(now_ns() - start) / 1e9;
  nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
  if (!report.is_object()) fail(tool + " check gave no JSON report");
  std::map<std::string, int> seen;
  for (const nlohmann::json& browser : report["browsers"])
    ++seen[browser.contains("probe") ? browser["probe"].value("outcome", "?")
                                     : "no probe"];
  for (const auto& [outcome, n] : seen)
    run.outcomes +=
        (run.outcomes.empty() ? "" : ", ") + outcome + " " + std::to_string(n);
  return run;
}

struct program {
  std::string name, path;
};

}  // namespace

int main(int argc, char** argv) {
  world w;
  std::vector<program> programs = {{"check", BENCH_REGISTER_PATH}};
  w.relay = BENCH_RELAY_PATH;
  w.standin = BENCH_STANDIN_PATH;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--quick") {
      rounds = 2;
    } else if (arg == "--rounds" && has_value) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--register" && has_value) {
      programs[0].path = argv[++i];
    } else if (arg == "--relay" && has_value) {
      w.relay = argv[++i];
    } else if (arg == "--standin" && has_value) {
      w.standin = argv[++i];
    } else if (arg == "--compare" && has_value) {
      const std::string value = argv[++i];
      const std::size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) fail("--compare needs NAME=PATH");
      programs.push_back({value.substr(0, eq), value.substr(eq + 1)});
    } else {
      std::fprintf(stderr,
                   "usage: bench_check [--quick] [--rounds N] [--register PATH] "
                   "[--relay PATH] [--standin PATH] [--compare NAME=PATH]...\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  w.relay = fs::absolute(w.relay).string();

  char root[] = "/tmp/bench-check-XXXXXX";
  if (mkdtemp(root) == nullptr) fail("mkdtemp");
  w.root = root;
  w.runtime = w.root + "/run";
  fs::create_directory(w.runtime);
  fs::permissions(w.runtime, fs::perms::owner_all);
  char endpoint[endpoint_capacity];
  if (!format_endpoint(w.runtime.c_str(), nullptr, endpoint)) fail("endpoint too long");
  w.endpoint = endpoint;
  w.env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + w.runtime, "USER=bench"};
  for (std::size_t count : browser_counts)
    w.homes[count] = plant_home(w, programs[0].path, count);

  utsname host{};
  uname(&host);
  std::printf("machine: %ld CPUs, %s, Linux %s; load average at start: %s\n",
              sysconf(_SC_NPROCESSORS_ONLN), bench::cpu_model().c_str(), host.release,
              bench::load_averages(1).c_str());
  std::printf("relay: %s\n", w.relay.c_str());
  for (const program& p : programs)
    std::printf("%s: %s\n", p.name.c_str(), p.path.c_str());
  std::printf(
      "\n| daemon | program | one probe | 1 browser | 4 browsers | 16 browsers | "
      "16 browsers / one probe | the probes said (16) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");

  struct state {
    const char* name;
    bool runs, stopped;
    int rounds;
  };
  // A stopped daemon costs the relay's whole reply deadline a probe: once.
  const state states[] = {{"answering", true, false, rounds},
                          {"absent", false, false, std::max(1, rounds / 2)},
                          {"stopped", true, true, 1}};
  for (const state& s : states) {
    if (s.runs) start_daemon(w);
    if (s.stopped) kill(w.daemon, SIGSTOP);
    std::vector<double> probe;
    std::map<std::string, std::map<std::size_t, std::vector<double>>> times;
    std::map<std::string, std::string> said;
    for (int round = 0; round < s.rounds; ++round) {
      probe.push_back(single_probe(w));
      // The programs take turns, their order rotating each round.
      for (std::size_t k = 0; k < programs.size(); ++k) {
        const program& p =
            programs[(k + static_cast<std::size_t>(round)) % programs.size()];
        for (std::size_t count : browser_counts) {
          check_run run = run_check(w, p.path, count);
          times[p.name][count].push_back(run.seconds);
          if (count == browser_counts.back()) said[p.name] = run.outcomes;
        }
      }
    }
    const double one = median(probe);
    for (const program& p : programs) {
      const double sixteen = median(times[p.name][16]);
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.2f", one > 0 ? sixteen / one : 0.0);
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", s.name, p.name.c_str(),
                  seconds(one).c_str(), seconds(median(times[p.name][1])).c_str(),
                  seconds(median(times[p.name][4])).c_str(), seconds(sixteen).c_str(),
                  ratio, said[p.name].c_str());
      std::fflush(stdout);
    }
    stop_daemon(w);
  }
  std::printf("\nmedians of %d rounds (answering), %d (absent), 1 (stopped)\n", rounds,
              std::max(1, rounds / 2));
  std::error_code ignored;
  fs::remove_all(w.root, ignored);
  return 0;
}
