// Whole-process benchmark: drives the relay as a browser does, over pipes,
// against the fast echo daemon on a real Unix socket, and makes the same
// exchanges directly on the socket for comparison. Relay, direct and minimal
// host runs alternate within one run, their order rotating each round, after
// a warm-up, and each figure is the median of many repetitions. It prints every figure and PASS or MISS
// for each target, and exits 0 either way: it measures, it does not test.
//
// Usage: bench_process [--quick] [--only PARTS] [--relay PATH]
//                      [--relay-env NAME=VALUE]... [--variant NAME=PATH]...
// PARTS is a subset of "abcd"; --variant adds programs to part (c).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/common.h"

extern char** environ;

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_process: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct samples {
  std::vector<double> values;  // microseconds
  void add(std::int64_t ns) { values.push_back(static_cast<double>(ns) / 1000.0); }
  double quantile(double q) const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
  double median() const { return quantile(0.5); }
};

// A process started with its descriptors 0 and 1 on pipes, as a browser
// starts a native-messaging host.
struct host {
  pid_t pid = -1;
  unique_fd to;    // its standard input
  unique_fd from;  // its standard output
};

// Extra environment entries for the relay under test only (--relay-env), to
// try settings such as GLIBC_TUNABLES on it alone.
std::string relay_under_test;
std::vector<std::string> relay_env;

host spawn_host(const std::string& path, bool browser_argument = true) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The browser passes its origin as the only argument; the relay ignores it.
  char* argv[] = {const_cast<char*>(path.c_str()),
                  browser_argument ? const_cast<char*>("chrome-extension://benchmark/") : nullptr,
                  nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  if (path == relay_under_test) {
    for (std::string& extra : relay_env) env.push_back(extra.data());
  }
  env.push_back(nullptr);
  host h;
  if (posix_spawn(&h.pid, path.c_str(), &actions, nullptr, argv, env.data()) != 0) {
    fail("spawn " + path);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  h.to = unique_fd(in[1]);
  h.from = unique_fd(out[0]);
  return h;
}

int finish_host(host& h) {
  h.to = unique_fd();
  int status = 0;
  while (waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
  }
  h.from = unique_fd();
  return status;
}

std::vector<char> frame_of(const std::string& body) {
  std::vector<char> frame(4 + body.size());
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

// One request through a host: write the frame, read one reply frame into
// reply. Returns the reply's length, or -1.
long host_round_trip(host& h, const std::vector<char>& frame, std::vector<char>& reply) {
  if (write_all(h.to.get(), frame.data(), frame.size()) != 0) return -1;
  std::uint32_t length = 0;
  if (read_all(h.from.get(), &length, 4) != 1) return -1;
  if (length > reply.size()) return -1;
  if (length > 0 && read_all(h.from.get(), reply.data(), length) != 1) return -1;
  return static_cast<long>(length);
}

std::string socket_path;

// The same exchange made directly: connect, write the line, read one line
// back, close. Returns the reply's length without its line feed, or -1.
long direct_round_trip(const std::string& line, std::vector<char>& reply) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  if (write_all(sock.get(), line.data(), line.size()) != 0) return -1;
  std::size_t received = 0;
  for (;;) {
    ssize_t n = ::read(sock.get(), reply.data() + received, reply.size() - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    char* lf = static_cast<char*>(std::memchr(reply.data() + received, '\n', static_cast<std::size_t>(n)));
    received += static_cast<std::size_t>(n);
    if (lf != nullptr) return static_cast<long>(lf - reply.data());
    if (received == reply.size()) return -1;
  }
}

// A request object of exactly size bytes.
std::string request_of(std::size_t size) {
  const std::string head = "{\"id\":4711,\"op\":\"status\",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

struct target_line {
  std::string name, relay, base, ratio, target;
  bool pass;
};
std::vector<target_line> table;

std::string fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string us(double value) {
  return value >= 1000 ? fmt("%.2f ms", value / 1000) : fmt("%.1f us", value);
}

void report(const std::string& name, const samples& relay, const samples& base,
            const std::string& base_name, double limit) {
  double ratio = relay.median() / base.median();
  bool pass = ratio <= limit;
  std::printf("  relay   median %-10s (p10 %s, p90 %s, n=%zu)\n", us(relay.median()).c_str(),
              us(relay.quantile(0.1)).c_str(), us(relay.quantile(0.9)).c_str(),
              relay.values.size());
  std::printf("  %-7s median %-10s (p10 %s, p90 %s, n=%zu)\n", base_name.c_str(),
              us(base.median()).c_str(), us(base.quantile(0.1)).c_str(),
              us(base.quantile(0.9)).c_str(), base.values.size());
  std::printf("  ratio %.3f, target <= %.2f: %s\n", ratio, limit, pass ? "PASS" : "MISS");
  table.push_back({name, us(relay.median()), us(base.median()) + " (" + base_name + ")",
                   fmt("%.2f", ratio), fmt("<= %.2f", limit), pass});
}

bool check(bool ok, const char* what) {
  if (!ok) std::printf("  CHECK FAILED: %s\n", what);
  return ok;
}

const std::string stamp = std::string("{\"hv\":\"") + host_version + "\",";

// One way of making an exchange: through a host process (the relay, which
// stamps, or the minimal host, which does not), or directly on the socket.
struct leg {
  host* through;  // nullptr: direct
  bool stamps;
  samples* times;
};

// Makes the same exchange once per leg, repeatedly, rotating the order of
// the legs each round; the first warmup rounds are not counted.
void alternate(std::vector<leg> legs, const std::string& body, int warmup, int reps,
               std::size_t expect_reply) {
  std::vector<char> frame = frame_of(body);
  std::string line = body + "\n";
  static std::vector<char> reply;
  if (reply.size() < expect_reply + 4096) reply.resize(expect_reply + 4096);
  for (int i = 0; i < warmup + reps; ++i) {
    for (std::size_t k = 0; k < legs.size(); ++k) {
      const leg& l = legs[(k + static_cast<std::size_t>(i)) % legs.size()];
      std::int64_t start = now_ns();
      long got = l.through != nullptr ? host_round_trip(*l.through, frame, reply)
                                      : direct_round_trip(line, reply);
      std::int64_t took = now_ns() - start;
      // The stamp replaces the reply's opening brace.
      std::size_t want = l.stamps ? expect_reply + stamp.size() - 1 : expect_reply;
      if (got < 0 || static_cast<std::size_t>(got) != want ||
          (l.stamps && std::memcmp(reply.data(), stamp.data(), stamp.size()) != 0)) {
        std::printf("  CHECK FAILED: reply of %ld bytes, expected %zu\n", got, want);
        std::exit(1);
      }
      if (i >= warmup) l.times->add(took);
    }
  }
}

long vm_hwm_bytes(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

// Minor page faults of a process so far (field 10 of /proc/PID/stat).
long minor_faults(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* at = std::strrchr(text, ')');  // past the command name
  if (at == nullptr) return -1;
  long value = -1;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt.
  std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %ld", &value);
  return value;
}

int pipe_size(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

// The daemon and its directory go on every way out, a failed check
// included, so that nothing is left holding the caller's output.
pid_t daemon_pid = -1;
std::string runtime_dir;

void stop_daemon() {
  if (daemon_pid > 0) {
    ::kill(daemon_pid, SIGTERM);
    waitpid(daemon_pid, nullptr, 0);
    daemon_pid = -1;
  }
  if (!runtime_dir.empty()) {
    ::unlink(socket_path.c_str());
    ::rmdir((runtime_dir + "/corvanthel").c_str());
    ::rmdir(runtime_dir.c_str());
    runtime_dir.clear();
  }
}

struct program {
  std::string name, path;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, [](int) {
    if (daemon_pid > 0) ::kill(daemon_pid, SIGTERM);
    _exit(1);
  });
  alarm(1800);  // a wedged run ends instead of hanging its caller
  bool quick = false;
  std::string only = "abcd";  // which parts to run
  std::string relay_path = BENCH_RELAY_PATH;
  std::vector<program> variants = {{"C++ runtime shared", BENCH_SHARED_RUNTIME_PATH}};
  if (BENCH_STATIC_PATH[0] != '\0') variants.push_back({"fully static", BENCH_STATIC_PATH});
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--relay" && i + 1 < argc) {
      relay_path = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--relay-env" && i + 1 < argc) {
      relay_env.push_back(argv[++i]);
    } else if (arg == "--variant" && i + 1 < argc) {
      std::string v = argv[++i];
      std::size_t eq = v.find('=');
      if (eq == std::string::npos) fail("--variant wants NAME=PATH");
      variants.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--only PARTS] [--relay PATH]\n"
                 "       [--relay-env NAME=VALUE]... [--variant NAME=PATH]...\n", argv[0]);
      return 2;
    }
  }
  const int scale = quick ? 5 : 1;
  relay_under_test = relay_path;

  char dir_template[] = "/tmp/relay-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) fail("mkdtemp");
  runtime_dir = dir_template;
  ::mkdir((runtime_dir + "/corvanthel").c_str(), 0700);
  socket_path = runtime_dir + "/corvanthel/browser.sock";
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);

  std::atexit(stop_daemon);
  {
    char* dargv[] = {const_cast<char*>(BENCH_DAEMON_PATH), const_cast<char*>(socket_path.c_str()),
                     nullptr};
    if (posix_spawn(&daemon_pid, BENCH_DAEMON_PATH, nullptr, nullptr, dargv, environ) != 0) {
      fail("spawn daemon");
    }
    std::vector<char> scratch(4096);
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = direct_round_trip("{}\n", scratch) == 2;
      if (!up) pause_ms(10);
    }
    if (!up) fail("the echo daemon did not come up");
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("relay: %s\nload average at start: %.2f %.2f %.2f, %ld CPUs online\n\n",
              relay_path.c_str(), load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));

  // (a) and (b): one long-lived relay, as a browser port keeps it, beside a
  // long-lived minimal host: the floor for any host between pipes and socket.
  if (only.find_first_of("ab") != std::string::npos) {
    host relay = spawn_host(relay_path);
    host minimal = spawn_host(BENCH_MINIMAL_PATH);
    // cat hands each frame straight back: the cost of the two pipe hops alone.
    // Its pipes get the relay's 1 MiB, or a whole 1,000,000-byte frame could
    // not be written before its echo is read.
    host cat = spawn_host("/bin/cat", false);
    fcntl(cat.to.get(), F_SETPIPE_SZ, 1 << 20);
    fcntl(cat.from.get(), F_SETPIPE_SZ, 1 << 20);
    std::vector<char> scratch(1 << 16);
    host_round_trip(relay, frame_of("{}"), scratch);  // it is up and mapped in
    host_round_trip(minimal, frame_of("{}"), scratch);
    host_round_trip(cat, frame_of("{}"), scratch);
    std::printf("pipe capacity seen by the browser side of the relay: stdin %d, stdout %d bytes\n\n",
                pipe_size(relay.to.get()), pipe_size(relay.from.get()));

    struct scenario {
      const char* title;
      const char* name;
      std::size_t size;
      int warmup, reps;
      double limit;
    } scenarios[] = {
        {"(a) 100-byte requests, one long-lived relay vs direct",
         "(a) 100-byte request, long-lived relay", 100, 500, 5000, 1.10},
        {"(b) 1,000,000-byte requests echoed back, one long-lived relay vs direct",
         "(b) 1,000,000-byte echo, long-lived relay", 1000000, 20, 300, 2.5},
    };
    for (const scenario& c : scenarios) {
      if (only.find(c.name[1]) == std::string::npos) continue;
      std::printf("%s\n", c.title);
      samples r, d, m, p;
      long faults = minor_faults(relay.pid);
      int warmup = c.warmup / scale, reps = c.reps / scale;
      alternate({{&relay, true, &r}, {nullptr, false, &d}, {&minimal, false, &m}, {&cat, false, &p}},
                request_of(c.size), warmup, reps, c.size);
      std::printf("  pipe hops alone (cat as the host) median %s: (direct + hops) / direct %.3f,"
                  " the least any host between them could reach\n",
                  us(p.median()).c_str(), (d.median() + p.median()) / d.median());
      std::printf("  minimal host median %s: relay / minimal %.3f, minimal / direct %.3f\n",
                  us(m.median()).c_str(), r.median() / m.median(), m.median() / d.median());
      std::printf("  relay minor page faults per request: %.1f\n",
                  static_cast<double>(minor_faults(relay.pid) - faults) / (warmup + reps));
      report(c.name, r, d, "direct", c.limit);
    }
    finish_host(relay);
    finish_host(minimal);
    finish_host(cat);
  }

  // (c): one process per request, as a one-shot browser call starts it.
  if (only.find('c') != std::string::npos) {
    std::printf("(c) one process per 100-byte request: relay vs minimal C host\n");
    std::vector<program> programs = {{"relay", relay_path}, {"minimal", BENCH_MINIMAL_PATH}};
    for (const program& v : variants) programs.push_back(v);
    std::vector<samples> whole(programs.size()), to_reply(programs.size());
    const std::string body = request_of(100);
    std::vector<char> frame = frame_of(body);
    std::vector<char> reply(4096);
    const int warmup = 30 / scale, reps = 1000 / scale;
    for (int i = 0; i < warmup + reps; ++i) {
      for (std::size_t k = 0; k < programs.size(); ++k) {
        // Rotate the order each round so no program always goes first.
        std::size_t p = (k + static_cast<std::size_t>(i)) % programs.size();
        std::int64_t start = now_ns();
        host h = spawn_host(programs[p].path);
        long got = host_round_trip(h, frame, reply);
        std::int64_t replied_at = now_ns();
        int status = finish_host(h);
        std::int64_t done = now_ns();
        std::size_t want = programs[p].name == "minimal" ? 100 : 100 + stamp.size() - 1;
        if (got != static_cast<long>(want) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          std::printf("  CHECK FAILED: %s gave %ld bytes, status %d\n", programs[p].name.c_str(),
                      got, status);
          std::exit(1);
        }
        if (i >= warmup) {
          whole[p].add(done - start);
          to_reply[p].add(replied_at - start);
        }
      }
    }
    for (std::size_t p = 2; p < programs.size(); ++p) {
      std::printf("  variant %-22s median %s start to exit, %s to reply (ratio to minimal %.3f)\n",
                  programs[p].name.c_str(), us(whole[p].median()).c_str(),
                  us(to_reply[p].median()).c_str(), whole[p].median() / whole[1].median());
    }
    std::printf("  to the reply: relay %s, minimal %s\n", us(to_reply[0].median()).c_str(),
                us(to_reply[1].median()).c_str());
    // Each round runs the programs back to back, so the ratio within a round
    // is less exposed to the machine's load drifting over the run.
    samples paired;
    for (std::size_t j = 0; j < whole[0].values.size(); ++j) {
      paired.values.push_back(whole[0].values[j] / whole[1].values[j]);
    }
    std::printf("  median of the per-round ratios relay / minimal: %.3f\n", paired.median());
    std::printf("  start to exit:\n");
    report("(c) one relay process per request (start to exit)", whole[0], whole[1], "minimal", 1.05);
  }

  // (d): a reply at the size limit, sent by the daemon in 4 KiB pieces.
  if (only.find('d') != std::string::npos) {
    const std::size_t full = reply_size_limit;  // 8,384,512 bytes
    const std::size_t half = full / 2;
    std::printf("(d) %zu-byte reply in 4 KiB pieces, one long-lived relay vs direct\n", full);
    host relay = spawn_host(relay_path);
    host minimal = spawn_host(BENCH_MINIMAL_PATH);
    long faults = minor_faults(relay.pid);
    samples rf, df, mf, rh, dh, mh;
    const int warmup = 4 / scale + 1, reps = 80 / scale;
    const std::string ask_full = "{\"reply\":" + std::to_string(full) + "}";
    const std::string ask_half = "{\"reply\":" + std::to_string(half) + "}";
    for (int i = 0; i < warmup + reps; ++i) {
      const int w = i < warmup ? 1 : 0;
      alternate({{&relay, true, &rf}, {nullptr, false, &df}, {&minimal, false, &mf}}, ask_full,
                w, 1 - w, full);
      alternate({{&relay, true, &rh}, {nullptr, false, &dh}, {&minimal, false, &mh}}, ask_half,
                w, 1 - w, half);
    }
    std::printf("  minimal host median %s: relay / minimal %.3f, minimal / direct %.3f\n",
                us(mf.median()).c_str(), rf.median() / mf.median(), mf.median() / df.median());
    finish_host(minimal);
    long long_lived_hwm = vm_hwm_bytes(relay.pid);
    std::printf("  relay minor page faults per pair of replies (full + half): %.1f\n",
                static_cast<double>(minor_faults(relay.pid) - faults) / (warmup + reps));
    finish_host(relay);
    report("(d) 8,384,512-byte reply, long-lived relay", rf, df, "direct", 3.0);

    std::printf("  half size (%zu bytes): relay median %s, direct median %s\n", half,
                us(rh.median()).c_str(), us(dh.median()).c_str());
    double linear = rf.median() / rh.median();
    bool linear_pass = linear <= 2.0;
    std::printf("  linearity: relay time full / half = %.3f (direct %.3f), target <= 2.00: %s\n",
                linear, df.median() / dh.median(), linear_pass ? "PASS" : "MISS");
    table.push_back({"(d) linearity: time at 8,384,512 / at 4,192,256 bytes", us(rf.median()),
                     us(rh.median()) + " (relay, half)", fmt("%.2f", linear), "<= 2.00",
                     linear_pass});

    // Peak memory of a fresh relay that serves just that one reply, read
    // from /proc just before it is told to end.
    host fresh = spawn_host(relay_path);
    std::vector<char> reply(full + 4096);
    long got = host_round_trip(fresh, frame_of("{\"reply\":" + std::to_string(full) + "}"), reply);
    long hwm = vm_hwm_bytes(fresh.pid);
    finish_host(fresh);
    check(got == static_cast<long>(full + stamp.size() - 1), "fresh relay reply length");
    const long limit = static_cast<long>(2 * full + 2 * 1024 * 1024);
    bool rss_pass = hwm > 0 && hwm <= limit;
    std::printf("  peak RSS (VmHWM) of a relay for one such reply: %ld bytes (%.2f MiB); "
                "limit 2 x size + 2 MiB = %ld: %s\n",
                hwm, static_cast<double>(hwm) / 1048576.0, limit, rss_pass ? "PASS" : "MISS");
    std::printf("  peak RSS of the long-lived relay after all %d such exchanges: %ld bytes (%.2f MiB)\n",
                2 * (warmup + reps), long_lived_hwm, static_cast<double>(long_lived_hwm) / 1048576.0);
    table.push_back({"(d) peak RSS for the 8,384,512-byte reply",
                     fmt("%.2f MiB", static_cast<double>(hwm) / 1048576.0), "-",
                     fmt("%.2f x size", static_cast<double>(hwm) / static_cast<double>(full)),
                     "<= 2 x size + 2 MiB (18.00 MiB)", rss_pass});
  }

  stop_daemon();

  getloadavg(load, 3);
  std::printf("\nload average at end: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
  std::printf("| figure | median relay | median baseline | ratio | target | result |\n");
  std::printf("| --- | --- | --- | --- | --- | --- |\n");
  for (const target_line& t : table) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", t.name.c_str(), t.relay.c_str(),
                t.base.c_str(), t.ratio.c_str(), t.target.c_str(), t.pass ? "PASS" : "MISS");
  }
  return 0;
}
