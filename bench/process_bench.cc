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
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "daemon/exchange.h"
#include "daemon/unix_socket.h"

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_process: %s\n", what.c_str());
  std::exit(1);
}

struct samples {
  std::vector<double> values;  // microseconds
  void add(std::int64_t ns) { values.push_back(static_cast<double>(ns) / 1000.0); }
  double quantile(double q) const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  }
  double median() const { return quantile(0.5); }
};

std::string fmt(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string us(double value) {
  return value >= 1000 ? fmt("%.2f ms", value / 1000) : fmt("%.1f us", value);
}

// A program that can stand between the browser and the daemon.
struct program {
  std::string name, path;
  bool stamps;  // a relay stamps its replies; the minimal forwarder does not
};

// What every scenario shares.
struct context {
  std::string socket_path;
  std::string scratch_dir;      // private to this run
  std::vector<program> relays;  // the relay under test first
  program minimal;
  std::vector<program> variants;  // other builds of the relay, for start-up
  int scale = 1;                  // rounds are divided by it (--quick)
};

// A process with its descriptors 0 and 1 on pipes, as a browser starts a
// native-messaging host.
struct host {
  pid_t pid = -1;
  unique_fd to;    // its standard input
  unique_fd from;  // its standard output
};

host spawn_args(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  host h;
  if (posix_spawnp(&h.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fail("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  h.to = unique_fd(in[1]);
  h.from = unique_fd(out[0]);
  return h;
}

// The browser passes the extension's origin as the only argument.
host spawn_host(const program& p) {
  return spawn_args({p.path, "chrome-extension://benchmark/"});
}

// Closes the host's input, as the browser does, and waits for its exit.
int finish_host(host& h) {
  h.to = unique_fd();
  int status = 0;
  while (waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
  }
  h.from = unique_fd();
  return status;
}

bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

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

// The same exchange made directly: connect, write the line, read one line
// back, close. Returns the reply's length without its line feed, or -1.
long direct_round_trip(const std::string& socket_path, const std::string& line,
                       std::vector<char>& reply) {
  unique_fd sock = connect_unix(socket_path.c_str());
  if (!sock.valid()) return -1;
  if (write_all(sock.get(), line.data(), line.size()) != 0) return -1;
  std::size_t received = 0;
  for (;;) {
    ssize_t n = ::read(sock.get(), reply.data() + received, reply.size() - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    char* lf = static_cast<char*>(
        std::memchr(reply.data() + received, '\n', static_cast<std::size_t>(n)));
    received += static_cast<std::size_t>(n);
    if (lf != nullptr) return static_cast<long>(lf - reply.data());
    if (received == reply.size()) return -1;
  }
}

// A request object of exactly size bytes, with an id as extensions send.
std::string request_of(std::size_t size) {
  const std::string head = "{\"id\":4711,\"op\":\"status\",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

// The stamp replaces the reply's opening brace.
const std::string stamp = std::string("{\"hv\":\"") + host_version + "\",";

bool reply_is(const std::vector<char>& reply, long got, std::size_t size, bool stamped) {
  std::size_t want = stamped ? size + stamp.size() - 1 : size;
  return got >= 0 && static_cast<std::size_t>(got) == want &&
         (!stamped || std::memcmp(reply.data(), stamp.data(), stamp.size()) == 0);
}

long status_bytes(pid_t pid, const char* field) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      kib = std::strtol(line + length + 1, nullptr, 10);
    }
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

// The figures gathered for the closing summary: one row per figure, one
// value per program (by name), "direct" and "minimal" included.
struct summary_row {
  std::string figure;
  std::string (*show)(double);
  std::map<std::string, double> value;
  bool ratios;  // whether ratios between the programs mean anything
};
std::vector<summary_row> summary;

std::string show_time(double v) { return us(v); }
std::string show_count(double v) { return fmt("%.1f", v); }
std::string show_mib(double v) { return fmt("%.2f MiB", v / 1048576.0); }
std::string show_ratio(double v) { return fmt("%.2f", v); }

// One way of making an exchange: through a host, or directly on the socket.
struct leg {
  std::string name;
  host* through;  // nullptr: direct
  bool stamps;
  samples times;
};

// Makes the same exchange once per leg, round after round, rotating the
// order of the legs; the first warmup rounds are not counted.
void alternate(const context& c, std::vector<leg>& legs, const std::string& body,
               int warmup, int reps, std::size_t reply_size) {
  const std::vector<char> frame = frame_of(body);
  const std::string line = body + "\n";
  static std::vector<char> reply;
  if (reply.size() < reply_size + 4096) reply.resize(reply_size + 4096);
  for (int i = 0; i < warmup + reps; ++i) {
    for (std::size_t k = 0; k < legs.size(); ++k) {
      leg& l = legs[(k + static_cast<std::size_t>(i)) % legs.size()];
      std::int64_t start = now_ns();
      long got = l.through != nullptr ? host_round_trip(*l.through, frame, reply)
                                      : direct_round_trip(c.socket_path, line, reply);
      std::int64_t took = now_ns() - start;
      if (!reply_is(reply, got, reply_size, l.stamps)) {
        fail(l.name + ": a reply of " + std::to_string(got) +
             " bytes, not the one expected");
      }
      if (i >= warmup) l.times.add(took);
    }
  }
}

const leg* find_leg(const std::vector<leg>& legs, const std::string& name) {
  for (const leg& l : legs) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// Medians and spread of each leg, with its ratios to the direct exchange and
// to the minimal forwarder.
void print_legs(const std::vector<leg>& legs) {
  const leg* direct = find_leg(legs, "direct");
  const leg* minimal = find_leg(legs, "minimal");
  std::printf("  %-24s %10s %10s %10s %9s %9s\n", "", "median", "p10", "p90", "/ direct",
              "/ minimal");
  for (const leg& l : legs) {
    double m = l.times.median();
    std::printf("  %-24s %10s %10s %10s %9s %9s\n", l.name.c_str(), us(m).c_str(),
                us(l.times.quantile(0.1)).c_str(), us(l.times.quantile(0.9)).c_str(),
                direct ? fmt("%.2f", m / direct->times.median()).c_str() : "-",
                minimal ? fmt("%.2f", m / minimal->times.median()).c_str() : "-");
  }
}

void add_summary(const std::string& figure, const std::vector<leg>& legs) {
  summary_row row{figure, show_time, {}, true};
  for (const leg& l : legs) row.value[l.name] = l.times.median();
  summary.push_back(row);
}

// Requests of one size through one long-lived host each, as a browser port
// keeps its host, beside the direct exchange and beside cat as the host:
// cat hands each frame straight back, the two pipe hops alone.
void long_lived(const context& c, const std::string& title, std::size_t size, int warmup,
                int reps) {
  warmup /= c.scale;
  reps /= c.scale;
  std::printf("%s, one long-lived host each (%d rounds)\n", title.c_str(), reps);
  std::vector<host> hosts;
  hosts.reserve(c.relays.size() + 2);
  std::vector<leg> legs;
  legs.push_back({"direct", nullptr, false, {}});
  hosts.push_back(spawn_args({"cat"}));
  // Its pipes must hold a whole frame: it writes the echo before the
  // benchmark has finished writing the request.
  fcntl(hosts.back().to.get(), F_SETPIPE_SZ, 1 << 20);
  fcntl(hosts.back().from.get(), F_SETPIPE_SZ, 1 << 20);
  legs.push_back({"pipe hops alone (cat)", &hosts.back(), false, {}});
  hosts.push_back(spawn_host(c.minimal));
  legs.push_back({c.minimal.name, &hosts.back(), false, {}});
  for (const program& r : c.relays) {
    hosts.push_back(spawn_host(r));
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
  for (host& h : hosts) {
    if (!exited_cleanly(finish_host(h))) fail("a host did not end cleanly");
  }
  add_summary(title + ", long-lived host", legs);
  std::printf("\n");
}

void small_request(const context& c) {
  long_lived(c, "100-byte request", 100, 500, 5000);
}

void large_echo(const context& c) {
  long_lived(c, "1,000,000-byte request echoed", 1000000, 20, 300);
}

// One process per request, start to exit, as sendNativeMessage starts a
// host for each message and closes its input after the reply.
void one_process_per_request(const context& c) {
  std::vector<program> programs = {c.minimal};
  for (const program& r : c.relays) programs.push_back(r);
  for (const program& v : c.variants) programs.push_back(v);
  const int warmup = 30 / c.scale, reps = 1000 / c.scale;
  std::printf("One process per 100-byte request, start to exit (%d rounds)\n", reps);

  std::vector<samples> whole(programs.size()), to_reply(programs.size());
  const std::vector<char> frame = frame_of(request_of(100));
  std::vector<char> reply(4096);
  for (int i = 0; i < warmup + reps; ++i) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      std::size_t p = (k + static_cast<std::size_t>(i)) % programs.size();
      std::int64_t start = now_ns();
      host h = spawn_host(programs[p]);
      long got = host_round_trip(h, frame, reply);
      std::int64_t replied_at = now_ns();
      int status = finish_host(h);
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

// A reply at the relay's size limit, sent by the daemon in 4 KiB pieces, and
// one of half that size, to see that the cost grows with the size alone.
void size_limit_reply(const context& c) {
  const std::size_t full = reply_size_limit;
  const std::size_t half = full / 2;
  const int warmup = 4 / c.scale + 1, reps = 80 / c.scale;
  std::printf("A %zu-byte reply in 4 KiB pieces, one long-lived host each (%d rounds)\n",
              full, reps);
  std::vector<host> hosts;
  hosts.reserve(c.relays.size() + 1);
  std::vector<leg> legs_full, legs_half;
  legs_full.push_back({"direct", nullptr, false, {}});
  hosts.push_back(spawn_host(c.minimal));
  legs_full.push_back({c.minimal.name, &hosts.back(), false, {}});
  for (const program& r : c.relays) {
    hosts.push_back(spawn_host(r));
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
  for (host& h : hosts) {
    if (!exited_cleanly(finish_host(h))) fail("a host did not end cleanly");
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
    host fresh = spawn_host(programs[i]);
    long got = host_round_trip(fresh, frame_of(ask_full), reply);
    long hwm = status_bytes(fresh.pid, "VmHWM");
    finish_host(fresh);
    if (!reply_is(reply, got, full, programs[i].stamps))
      fail(programs[i].name + ": wrong reply");
    memory.value[programs[i].name] = static_cast<double>(hwm);
    std::printf(" %s %.2f MiB (%.2f x size)%s", programs[i].name.c_str(),
                static_cast<double>(hwm) / 1048576.0,
                static_cast<double>(hwm) / static_cast<double>(full),
                i + 1 < programs.size() ? "," : "\n");
  }
  summary.push_back(memory);
  std::printf("\n");
}

// Whether a program of that name is on PATH.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// System calls by name of one run of p under strace -f -c, serving requests
// requests of size bytes and then seeing its input end. False when the run
// failed.
bool traced_calls(const context& c, const program& p, std::size_t size, int requests,
                  std::map<std::string, long>& calls) {
  const std::string out = c.scratch_dir + "/strace-" + std::to_string(requests) + ".txt";
  ::unlink(out.c_str());
  host h = spawn_args(
      {"strace", "-f", "-c", "-o", out, "--", p.path, "chrome-extension://benchmark/"});
  const std::vector<char> frame = frame_of(request_of(size));
  std::vector<char> reply(size + 4096);
  bool ok = true;
  for (int i = 0; i < requests && ok; ++i) {
    ok = reply_is(reply, host_round_trip(h, frame, reply), size, p.stamps);
  }
  ok = exited_cleanly(finish_host(h)) && ok;
  FILE* f = std::fopen(out.c_str(), "r");
  if (f == nullptr) return false;
  // Rows: % time, seconds, usecs/call, calls, [errors], name, between the
  // first rule and the second; the total comes after the second.
  char line[512];
  int rules = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '-') {
      ++rules;
      continue;
    }
    if (rules != 1) continue;
    std::vector<std::string> words;
    for (char* w = std::strtok(line, " \t\n"); w != nullptr;
         w = std::strtok(nullptr, " \t\n")) {
      words.push_back(w);
    }
    if (words.size() >= 5)
      calls[words.back()] += std::strtol(words[3].c_str(), nullptr, 10);
  }
  std::fclose(f);
  ::unlink(out.c_str());
  return ok && !calls.empty();
}

long total(const std::map<std::string, long>& calls) {
  long sum = 0;
  for (const auto& [name, n] : calls) sum += n;
  return sum;
}

// System calls per request of size bytes on a long-lived host, from the
// difference between a run of one request and a run of 1 + n; with the
// small size also those of a whole one-request process, start to exit.
void count_calls(const context& c, std::size_t size, int n) {
  const std::string what =
      size == 100 ? "100-byte request" : "1,000,000-byte request echoed";
  std::printf("System calls per %s (strace -f -c, %d requests)\n", what.c_str(), n);
  summary_row per{"system calls per " + what, show_count, {}, true};
  summary_row whole{
      "system calls of a one-request process, start to exit", show_count, {}, true};
  std::vector<program> programs = {c.minimal};
  for (const program& r : c.relays) programs.push_back(r);
  for (const program& p : programs) {
    std::map<std::string, long> one, many;
    if (!traced_calls(c, p, size, 1, one) || !traced_calls(c, p, size, 1 + n, many)) {
      std::printf("  %s: could not be traced\n", p.name.c_str());
      continue;
    }
    double each = static_cast<double>(total(many) - total(one)) / n;
    per.value[p.name] = each;
    whole.value[p.name] = static_cast<double>(total(one));
    std::printf("  %-24s %6.1f per request", p.name.c_str(), each);
    if (size == 100) std::printf(", %ld for a whole one-request process", total(one));
    std::printf(":");
    std::vector<std::pair<long, std::string>> by_count;
    for (const auto& [name, count] : many) {
      long extra = count - (one.count(name) ? one.at(name) : 0);
      if (extra > 0) by_count.push_back({-extra, name});
    }
    std::sort(by_count.begin(), by_count.end());
    for (const auto& [minus, name] : by_count) {
      double each_call = static_cast<double>(-minus) / n;
      if (each_call < 0.05) {
        std::printf(" %s <0.1", name.c_str());
      } else {
        std::printf(" %s %.1f", name.c_str(), each_call);
      }
    }
    std::printf("\n");
  }
  summary.push_back(per);
  if (size == 100) summary.push_back(whole);
  std::printf("\n");
}

void system_calls(const context& c) {
  if (!on_path("strace")) {
    std::printf(
        "System calls: strace is not installed (scripts/install-deps.sh --bench)\n\n");
    return;
  }
  count_calls(c, 100, 200 / c.scale);
  count_calls(c, 1000000, 50 / c.scale);
}

// The value of the first "key: value" line of a file such as /proc/cpuinfo.
std::string cpuinfo_field(const char* path, const char* key) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return "?";
  char line[512];
  std::string found = "?";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, std::strlen(key)) != 0) continue;
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    found = colon + 1;
    found.erase(0, found.find_first_not_of(" \t"));
    found.erase(found.find_last_not_of(" \t\n") + 1);
    break;
  }
  std::fclose(f);
  return found;
}

void print_machine(const context& c) {
  utsname u{};
  uname(&u);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("machine: %ld CPUs online (nproc), %s, Linux %s\n",
              sysconf(_SC_NPROCESSORS_ONLN),
              cpuinfo_field("/proc/cpuinfo", "model name").c_str(), u.release);
  std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  for (const program& r : c.relays)
    std::printf("%s: %s\n", r.name.c_str(), r.path.c_str());
  std::printf("%s: %s\n\n", c.minimal.name.c_str(), c.minimal.path.c_str());
}

// Every figure in one table, each relay as a ratio to the minimal forwarder
// and the relay under test as a ratio to each relay it is compared with.
void print_summary(const context& c) {
  std::vector<std::string> columns = {"direct", c.minimal.name};
  for (const program& r : c.relays) columns.push_back(r.name);
  for (const program& v : c.variants) columns.push_back(v.name);
  std::printf("| figure |");
  for (const std::string& name : columns) std::printf(" %s |", name.c_str());
  for (const program& r : c.relays)
    std::printf(" %s / %s |", r.name.c_str(), c.minimal.name.c_str());
  for (std::size_t i = 1; i < c.relays.size(); ++i) {
    std::printf(" %s / %s |", c.relays[0].name.c_str(), c.relays[i].name.c_str());
  }
  std::printf("\n|---|");
  for (std::size_t i = 0; i < columns.size() + 2 * c.relays.size() - 1; ++i)
    std::printf("---|");
  std::printf("\n");
  auto ratio = [](const summary_row& row, const std::string& a, const std::string& b) {
    if (!row.ratios || !row.value.count(a) || !row.value.count(b) ||
        row.value.at(b) == 0) {
      return std::string("-");
    }
    return fmt("%.2f", row.value.at(a) / row.value.at(b));
  };
  for (const summary_row& row : summary) {
    std::printf("| %s |", row.figure.c_str());
    for (const std::string& name : columns) {
      std::printf(" %s |",
                  row.value.count(name) ? row.show(row.value.at(name)).c_str() : "-");
    }
    for (const program& r : c.relays)
      std::printf(" %s |", ratio(row, r.name, c.minimal.name).c_str());
    for (std::size_t i = 1; i < c.relays.size(); ++i) {
      std::printf(" %s |", ratio(row, c.relays[0].name, c.relays[i].name).c_str());
    }
    std::printf("\n");
  }
}

// The echo daemon and the run's directory go on every way out, a failed
// check included, so that nothing is left holding the caller's output.
pid_t daemon_pid = -1;
std::string run_dir;

void stop_daemon() {
  if (daemon_pid > 0) {
    ::kill(daemon_pid, SIGTERM);
    waitpid(daemon_pid, nullptr, 0);
    daemon_pid = -1;
  }
  if (!run_dir.empty()) {
    ::unlink((run_dir + "/corvanthel/browser.sock").c_str());
    ::rmdir((run_dir + "/corvanthel").c_str());
    ::rmdir(run_dir.c_str());
    run_dir.clear();
  }
}

void start_daemon(context& c) {
  char dir_template[] = "/tmp/relay-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) fail("cannot make a directory under /tmp");
  run_dir = dir_template;
  std::atexit(stop_daemon);
  if (::mkdir((run_dir + "/corvanthel").c_str(), 0700) != 0) fail("mkdir");
  c.scratch_dir = run_dir;
  c.socket_path = run_dir + "/corvanthel/browser.sock";
  setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  char* argv[] = {const_cast<char*>(BENCH_DAEMON_PATH),
                  const_cast<char*>(c.socket_path.c_str()), nullptr};
  if (posix_spawn(&daemon_pid, BENCH_DAEMON_PATH, nullptr, nullptr, argv, environ) != 0) {
    fail("cannot start the echo daemon");
  }
  std::vector<char> scratch(4096);
  for (int i = 0; i < 500; ++i) {
    if (direct_round_trip(c.socket_path, "{}\n", scratch) == 2) return;
    pause_ms(10);
  }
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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, [](int) {
    if (daemon_pid > 0) ::kill(daemon_pid, SIGTERM);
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

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average at end: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
  print_summary(c);
  return 0;
}
