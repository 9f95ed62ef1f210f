#include "tools/register/probe.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/common.h"
#include "daemon/unix_socket.h"
#include "tools/register/trust.h"

extern char** environ;

using nlohmann::json;

namespace {

// A browser takes no bigger message from a host.
constexpr std::size_t browser_reply_limit = 1048576;
constexpr std::size_t stderr_kept = 4096;
// A host whose input has closed is given this long to end before it is killed.
constexpr int exit_wait_ms = 1000;

int decoded(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The exit status of pid once it ends within ms; else -1. Either way
// whatever it started in its group is killed with it, and it is reaped.
int end_child(pid_t pid, int ms) {
  const int status = end_group(pid, now_ms() + ms);
  return status < 0 ? -1 : decoded(status);
}

// A host must find 0, 1 and 2 as the pipes: were one of them closed here, a
// pipe would take its number and the child's dup2 calls would collide. Done
// once, before any probe makes its pipes.
void fill_standard_descriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
  }
}

struct host_pipes {
  unique_fd in_read, in_write, out_read, out_write, err_read, err_write;
  unique_fd status_read, status_write;  // carries exec's errno, closes on success
};

bool make_pipes(host_pipes& p) {
  unique_fd* ends[][2] = {{&p.in_read, &p.in_write},
                          {&p.out_read, &p.out_write},
                          {&p.err_read, &p.err_write},
                          {&p.status_read, &p.status_write}};
  for (auto& pair : ends) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    *pair[0] = unique_fd(fds[0]);
    *pair[1] = unique_fd(fds[1]);
  }
  return true;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_host(const host_pipes& p, char* const* argv, const char* dir) {
  // A group of its own, which is ended whole: nothing it starts outlives the
  // probe.
  setpgid(0, 0);
  dup2(p.in_read.get(), 0);
  dup2(p.out_write.get(), 1);
  dup2(p.err_write.get(), 2);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Whatever this process inherited stays out of the host; the status pipe
  // closes with the exec.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (chdir(dir) == 0) execve(argv[0], argv, environ);
  int error = errno;
  ssize_t ignored = write(p.status_write.get(), &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

const char* outcome_name(probe_outcome outcome) {
  switch (outcome) {
    case probe_outcome::answered:
      return "answered";
    case probe_outcome::notrunning:
      return "notrunning";
    case probe_outcome::busy:
      return "busy";
    case probe_outcome::badrequest:
      return "badrequest";
    case probe_outcome::wrong_answer:
      return "wrong_answer";
    case probe_outcome::exited:
      return "exited";
    case probe_outcome::no_reply:
      return "no_reply";
    case probe_outcome::not_started:
      return "not_started";
  }
  return "unknown";
}

std::vector<std::string> browser_argv(browser_family family, const std::string& path,
                                      const std::string& manifest_file,
                                      const std::string& extension_id) {
  if (family == browser_family::chromium)
    return {path, "chrome-extension://" + extension_id + "/"};
  return {path, manifest_file, extension_id};
}

probe_outcome judge_reply(std::string_view body, std::string& stamp) {
  // The relay puts its stamp first in every object it passes on.
  static constexpr std::string_view stamped = "{\"hv\":\"";
  if (body.substr(0, stamped.size()) != stamped) return probe_outcome::wrong_answer;
  json reply = json::parse(body.begin(), body.end(), nullptr, false);
  if (!reply.is_object() || !reply["hv"].is_string()) return probe_outcome::wrong_answer;
  stamp = reply["hv"].get<std::string>();
  const json state = reply.value("state", json());
  if (reply.value("ok", json()) == false && state.is_string()) {
    if (state == "notrunning") return probe_outcome::notrunning;
    if (state == "busy") return probe_outcome::busy;
    if (state == "badrequest") return probe_outcome::badrequest;
  }
  return probe_outcome::answered;
}

namespace {

// The ping as a browser frames it: its length in the machine's byte order.
std::string ping_frame() {
  const std::uint32_t length = sizeof probe_ping - 1;
  char header[4];
  std::memcpy(header, &length, sizeof header);
  return std::string(header, sizeof header) + probe_ping;
}

// Starts argv with p's far ends, its own folder as working directory, as the
// leader of a watched group; its pid, or -1 with result saying why not.
pid_t start_probe(const std::vector<std::string>& argv, host_pipes& p,
                  probe_result& result) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::size_t slash = argv[0].rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : argv[0].substr(0, slash + 1);
  pid_t pid = fork();
  if (pid < 0) {
    result.outcome = probe_outcome::not_started;
    result.error = errno;
    return -1;
  }
  if (pid == 0) start_host(p, args.data(), dir.c_str());
  setpgid(pid, pid);
  watch_group(pid);
  p.in_read = unique_fd();
  p.out_write = unique_fd();
  p.err_write = unique_fd();
  p.status_write = unique_fd();
  return pid;
}

// What the host wrote on its output and whether its outputs are still open.
struct host_output {
  std::string out;
  std::uint32_t length = 0;  // of its first frame, once out holds its header
  bool out_open = true, err_open = true, framed = false;
};

// Keeps what is ready on its standard error, up to stderr_kept bytes.
void take_stderr(int fd, host_output& o, std::string& kept) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    o.err_open = false;
  } else if (kept.size() < stderr_kept) {
    kept.append(buffer, std::min<std::size_t>(n, stderr_kept - kept.size()));
  }
}

// What is on the host's output so far: its first frame's length once the
// header is in, and whether the frame is whole. false when the length is
// past what a browser takes: judged, without reading it all.
bool frame_so_far(host_output& o) {
  if (o.out.size() < 4) return true;
  std::memcpy(&o.length, o.out.data(), 4);
  if (o.length > browser_reply_limit) return false;
  o.framed = o.out.size() >= 4 + std::size_t{o.length};
  return true;
}

// Takes what is ready on the host's output; false when it is read no further.
bool take_stdout(int fd, host_output& o) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    o.out_open = false;
    return false;
  }
  o.out.append(buffer, n);
  return frame_so_far(o);
}

// At the first bound with nothing said yet, while a daemon takes connections
// at endpoint: the relay may be waiting on a busy daemon, so the longer bound
// holds, once.
bool waits_longer(const host_output& o, bool& extended, const std::string& endpoint) {
  if (extended || !o.out.empty() || listener_at(endpoint.c_str()) != listener::present)
    return false;
  extended = true;
  return true;
}

// Reads the host's output until its first frame is whole, the output ends,
// or the bound passes: probe_bound_ms, or probe_busy_bound_ms when then a
// daemon takes connections at endpoint and nothing came yet.
void read_first_frame(host_pipes& p, host_output& o, std::string& kept, std::int64_t start,
                      const std::string& endpoint) {
  std::int64_t deadline = start + probe_bound_ms;
  bool extended = false;
  while (o.out_open && !o.framed) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) {
      if (!waits_longer(o, extended, endpoint)) return;
      deadline = start + probe_busy_bound_ms;
      continue;
    }
    pollfd ready[2] = {{p.out_read.get(), POLLIN, 0},
                       {o.err_open ? p.err_read.get() : -1, POLLIN, 0}};
    int polled = poll(ready, 2, static_cast<int>(left));
    if (polled < 0 && errno != EINTR) return;
    if (polled <= 0) continue;
    if (o.err_open && ready[1].revents != 0) take_stderr(p.err_read.get(), o, kept);
    if (ready[0].revents != 0 && !take_stdout(p.out_read.get(), o)) return;
  }
}

// What the output says: a frame judged, bytes that are none, or nothing.
void judge_output(const host_output& o, probe_result& result) {
  if (o.framed) {
    result.reply = o.out.substr(4, o.length);
    result.outcome = judge_reply(result.reply, result.stamp);
  } else if (!o.out.empty()) {
    result.reply = o.out.substr(0, 256);
    result.outcome = probe_outcome::wrong_answer;
  } else if (!o.out_open) {
    result.outcome = probe_outcome::exited;
  } else {
    result.outcome = probe_outcome::no_reply;
  }
}

// What it said on its way out (a loader's complaint, say), there once it ended.
void drain_stderr(int fd, const host_output& o, std::string& kept) {
  while (o.err_open && kept.size() < stderr_kept) {
    pollfd ready{fd, POLLIN, 0};
    char buffer[stderr_kept];
    if (poll(&ready, 1, 0) <= 0) return;
    ssize_t n = read(fd, buffer, stderr_kept - kept.size());
    if (n <= 0) return;
    kept.append(buffer, n);
  }
}

}  // namespace

probe_result probe_host(const std::vector<std::string>& argv,
                        const std::string& endpoint) {
  probe_result result;
  const std::int64_t start = now_ms();
  static std::once_flag filled;
  std::call_once(filled, fill_standard_descriptors);
  host_pipes p;
  if (argv.empty() || !make_pipes(p)) {
    result.outcome = probe_outcome::not_started;
    result.error = argv.empty() ? EINVAL : errno;
    return result;
  }
  const pid_t pid = start_probe(argv, p, result);
  if (pid < 0) return result;
  int error = 0;
  if (read_all(p.status_read.get(), &error, sizeof error) == 1) {
    end_child(pid, exit_wait_ms);
    result.outcome = probe_outcome::not_started;
    result.error = error;
    result.elapsed_ms = now_ms() - start;
    return result;
  }
  // A host that closed its input early may still have answered: read on.
  const std::string frame = ping_frame();
  (void)write_all(p.in_write.get(), frame.data(), frame.size());
  host_output o;
  read_first_frame(p, o, result.stderr_text, start, endpoint);
  // As a browser does after a one-shot message's reply.
  p.in_write = unique_fd();
  result.elapsed_ms = now_ms() - start;
  judge_output(o, result);
  result.exit_status = end_child(pid, exit_wait_ms);
  drain_stderr(p.err_read.get(), o, result.stderr_text);
  return result;
}
