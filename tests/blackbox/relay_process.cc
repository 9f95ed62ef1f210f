#include "tests/blackbox/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace blackbox {

std::int64_t clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string header(std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

std::string frame(const std::string& body) {
  return header(static_cast<std::uint32_t>(body.size())) + body;
}

runtime_dir::runtime_dir(std::size_t socket_path_length) {
  char name[] = "/tmp/relay-blackbox-XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  base_ = path_ = name;
  const std::size_t tail = std::strlen("/corvanthel/browser.sock");
  if (socket_path_length > 0) {
    if (socket_path_length < base_.size() + 2 + tail) std::abort();
    path_ += "/" + std::string(socket_path_length - base_.size() - 1 - tail, 'p');
    if (mkdir(path_.c_str(), 0700) != 0) std::abort();
  }
  if (mkdir((path_ + "/corvanthel").c_str(), 0700) != 0) std::abort();
}

runtime_dir::~runtime_dir() {
  unlink(socket_path().c_str());
  rmdir((path_ + "/corvanthel").c_str());
  if (path_ != base_) rmdir(path_.c_str());
  rmdir(base_.c_str());
}

relay_process::relay_process(const std::vector<std::string>& env) {
  // A relay that is gone must show as a failed write, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("USER=", 0) == 0) continue;
    entries.push_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  char stderr_name[] = "/tmp/relay-stderr-XXXXXX";
  int err = mkstemp(stderr_name);
  if (err < 0) std::abort();
  stderr_path_ = stderr_name;

  int to_relay[2], from_relay[2];
  if (pipe2(to_relay, O_CLOEXEC) != 0 || pipe2(from_relay, O_CLOEXEC) != 0) std::abort();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_relay[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_relay[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);

  // Default dispositions and no blocked signals, as a browser starts its
  // hosts: our own ignored SIGPIPE must not be inherited.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = RELAY_PATH;
  std::string origin = "chrome-extension://abc/";  // as Chrome passes it
  char* argv[] = {program.data(), origin.data(), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data()) !=
      0) {
    std::abort();
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(to_relay[0]);
  close(from_relay[1]);
  close(err);
  in_ = to_relay[1];
  out_ = from_relay[0];
}

relay_process::~relay_process() {
  close_input();
  close_output();
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(stderr_path_.c_str());
}

bool relay_process::write_bytes(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void relay_process::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void relay_process::close_output() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

bool relay_process::fill(std::size_t count, std::int64_t deadline) {
  char buffer[65536];
  while (pending_.size() < count && !ended_) {
    std::int64_t remaining = deadline - clock_ms();
    if (remaining <= 0) return false;
    pollfd ready{out_, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(remaining));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return pending_.size() >= count;
}

std::optional<std::string> relay_process::read_frame(int timeout_ms) {
  std::int64_t deadline = clock_ms() + timeout_ms;
  if (!fill(4, deadline)) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(pending_[i]))
              << (8 * i);
  }
  if (!fill(4 + std::size_t{length}, deadline)) return std::nullopt;
  std::string body = pending_.substr(4, length);
  pending_.erase(0, 4 + std::size_t{length});
  return body;
}

std::pair<bool, std::string> relay_process::read_to_end(int timeout_ms) {
  std::int64_t deadline = clock_ms() + timeout_ms;
  fill(SIZE_MAX, deadline);
  std::string rest = std::move(pending_);
  pending_.clear();
  return {ended_, rest};
}

exit_report relay_process::wait_exit(int timeout_ms) {
  exit_report report;
  std::int64_t deadline = clock_ms() + timeout_ms;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (clock_ms() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return report;
    }
    usleep(2000);
  }
  reaped_ = true;
  report.exited = WIFEXITED(status);
  report.signalled = WIFSIGNALED(status);
  if (report.exited) report.status = WEXITSTATUS(status);

  int fd = open(stderr_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      report.stderr_text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
  }
  return report;
}

}  // namespace blackbox
