#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/common.h"
#include "tests/support/waits.h"

namespace relay_test {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Forks a child with descriptors 0, 1 and 2 as given and nothing else, the
// signal state a browser gives its hosts (our own ignored SIGPIPE is not
// inherited), then execs. The child makes only system calls: other threads
// of a test may hold locks at the fork.
pid_t start_process(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, int in, int out, int err,
                    bool own_group) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> vars = pointers(env);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (own_group) setpgid(0, 0);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close_range(3, ~0U, 0);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(args[0], args.data(), vars.data());
  _exit(127);
}

pipe_ends open_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  return {unique_fd(ends[0]), unique_fd(ends[1])};
}

child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int err_fd) {
  child c;
  // A child that is gone must show as a failed write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  pipe_ends in = open_pipe();
  if (!in.read_end.valid()) return c;
  pipe_ends out = open_pipe();
  if (!out.read_end.valid()) return c;
  unique_fd null_fd(err_fd < 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  c.pid = start_process(argv, env, in.read_end.get(), out.write_end.get(),
                        err_fd < 0 ? null_fd.get() : err_fd, false);
  // Only the child keeps its ends (ours go with in and out), so that its
  // exit ends the output.
  c.in = std::move(in.write_end);
  c.out = std::move(out.read_end);
  return c;
}

namespace {
// 1 with raw set once pid has ended, 0 when it still runs at the end of
// timeout_ms, -1 when it is no child of ours.
int await(pid_t pid, int timeout_ms, int& raw) {
  pid_t got = 0;
  wait_until(timeout_ms, [&] {
    got = waitpid(pid, &raw, WNOHANG);
    return got != 0;
  });
  if (got == pid) return 1;
  return got < 0 ? -1 : 0;
}
}  // namespace

std::optional<int> wait_status(pid_t pid, int timeout_ms) {
  int raw = 0;
  if (await(pid, timeout_ms, raw) == 1) return raw;
  return std::nullopt;
}

int wait_for(pid_t pid, int timeout_ms) {
  int raw = 0;
  const int ended = await(pid, timeout_ms, raw);
  if (ended == 1) return decode(raw);
  return ended == 0 ? -1 : -2;
}

std::optional<int> exit_status(pid_t pid, int timeout_ms) {
  const int status = wait_for(pid, timeout_ms);
  return status >= 0 ? std::optional<int>(status) : std::nullopt;
}

std::size_t read_by(int fd, char* at, std::size_t count, std::int64_t deadline) {
  std::size_t got = 0;
  while (got < count) {
    std::int64_t left = deadline - clock_ms();
    if (left <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(fd, at + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool read_frame(int fd, std::string& body, int timeout_ms) {
  const std::int64_t end = clock_ms() + timeout_ms;
  char length[4];
  if (read_by(fd, length, 4, end) != 4) return false;
  body.assign(length_at(length), '\0');
  return read_by(fd, body.data(), body.size(), end) == body.size();
}

run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string_view input, int timeout_ms) {
  run_result result;
  pipe_ends err = open_pipe();
  if (!err.read_end.valid()) return result;
  const std::int64_t start_ms = clock_ms();
  child c = spawn(argv, env, err.write_end.get());
  err.write_end = unique_fd();
  if (c.pid <= 0) return result;
  fcntl(c.in.get(), F_SETFL, O_NONBLOCK);

  std::size_t sent = 0;
  unique_fd to_child = std::move(c.in);
  if (input.empty()) to_child = unique_fd();
  unique_fd from_out = std::move(c.out), from_err = std::move(err.read_end);
  bool killed = false;
  while (from_out.valid() || from_err.valid()) {
    std::int64_t left = start_ms + timeout_ms - clock_ms();
    if (left <= 0) {
      kill(c.pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd watch[3];
    int n = 0;
    if (to_child.valid()) watch[n++] = {to_child.get(), POLLOUT, 0};
    if (from_out.valid()) watch[n++] = {from_out.get(), POLLIN, 0};
    if (from_err.valid()) watch[n++] = {from_err.get(), POLLIN, 0};
    if (::poll(watch, n, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (watch[i].revents == 0) continue;
      int fd = watch[i].fd;
      if (fd == to_child.get()) {
        ssize_t w = ::write(fd, input.data() + sent, input.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
          to_child = unique_fd();  // done, or the program stopped reading
        }
      } else {
        char chunk[65536];
        ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r > 0) {
          (fd == from_out.get() ? result.out : result.err)
              .append(chunk, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          (fd == from_out.get() ? from_out : from_err) = unique_fd();
        }
      }
    }
  }
  to_child = unique_fd();
  from_out = unique_fd();
  from_err = unique_fd();

  // The output is closed; the process itself must end within the time too.
  std::int64_t left = start_ms + timeout_ms - clock_ms();
  int status = killed ? -1 : wait_for(c.pid, static_cast<int>(left > 0 ? left : 0));
  if (status == -1) {
    kill(c.pid, SIGKILL);
    int raw;
    waitpid(c.pid, &raw, 0);
    result.finished = false;
    result.status = decode(raw);
  } else {
    result.finished = true;
    result.status = status;
  }
  result.seconds = static_cast<double>(clock_ms() - start_ms) / 1000.0;
  return result;
}

relay_process::relay_process(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env) {
  char stderr_name[] = "/tmp/relay-stderr-XXXXXX";
  unique_fd err(mkostemp(stderr_name, O_CLOEXEC));
  if (!err.valid()) std::abort();
  stderr_path_ = stderr_name;
  child_ = spawn(argv, env, err.get());
  if (child_.pid <= 0) reaped_ = true;
}

relay_process::~relay_process() {
  close_input();
  close_output();
  if (!reaped_) {
    kill(child_.pid, SIGKILL);
    waitpid(child_.pid, nullptr, 0);
  }
  unlink(stderr_path_.c_str());
}

bool relay_process::write_bytes(std::string_view bytes) {
  return child_.in.valid() && write_all(child_.in.get(), bytes.data(), bytes.size()) == 0;
}

void relay_process::close_input() { child_.in = unique_fd(); }

void relay_process::close_output() { child_.out = unique_fd(); }

bool relay_process::fill(std::size_t count, std::int64_t deadline) {
  char buffer[65536];
  while (pending_.size() < count && !ended_) {
    std::int64_t remaining = deadline - clock_ms();
    if (remaining <= 0) return false;
    pollfd ready{child_.out.get(), POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(remaining));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    ssize_t n = read(child_.out.get(), buffer, sizeof buffer);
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
  const std::size_t length = length_at(pending_.data());
  if (!fill(4 + length, deadline)) return std::nullopt;
  std::string body = pending_.substr(4, length);
  pending_.erase(0, 4 + length);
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
  if (reaped_) return report;
  std::optional<int> status = wait_status(child_.pid, timeout_ms);
  reaped_ = true;
  if (!status) {
    kill(child_.pid, SIGKILL);
    waitpid(child_.pid, nullptr, 0);
    return report;
  }
  report.exited = WIFEXITED(*status);
  report.signalled = WIFSIGNALED(*status);
  if (report.exited) report.status = WEXITSTATUS(*status);

  std::ifstream err(stderr_path_, std::ios::binary);
  report.stderr_text.assign(std::istreambuf_iterator<char>(err),
                            std::istreambuf_iterator<char>());
  return report;
}

int relay_process::finish(int timeout_ms) {
  close_input();
  exit_report report = wait_exit(timeout_ms);
  return report.exited ? report.status : -1;
}

}  // namespace relay_test
