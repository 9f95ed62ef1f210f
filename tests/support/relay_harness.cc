#include "tests/support/relay_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/common.h"
#include "common/version.h"
#include "daemon/exchange.h"
#include "daemon/unix_socket.h"

extern char** environ;

namespace relay_test {

namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// Forks a child with descriptors 0, 1 and 2 as given and nothing else, the
// signal state a browser gives its hosts (our own ignored SIGPIPE is not
// inherited), then execs. The child makes only system calls: other threads
// of a test may hold locks at the fork.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int in, int out, int err, bool own_group) {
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

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::int64_t clock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_briefly() { usleep(2000); }

std::string versioned(std::string_view text) {
  constexpr std::string_view placeholder = "@VERSION@";
  std::string out;
  for (;;) {
    std::size_t at = text.find(placeholder);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(host_version);
    text.remove_prefix(at + placeholder.size());
  }
}

unix_address unix_address_of(std::string_view path) {
  unix_address a;
  // Up to 107 bytes with the zero byte; 108 fill sun_path without it (the
  // zero byte's place takes the last), longer ones are cut there.
  const std::string whole(path);
  ::unix_address(whole.c_str(), std::min(whole.size(), socket_path_capacity - 1), a.address);
  return a;
}

int listen_at(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const unix_address a = unix_address_of(path);
  if (::bind(fd, a.get(), a.length) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(const std::string& path, bool nonblocking) {
  int fd = ::socket(AF_UNIX,
                    SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const unix_address a = unix_address_of(path);
  if (::connect(fd, a.get(), a.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string header(std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

std::string frame(std::string_view body) {
  std::string out = header(static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

namespace {
std::uint32_t length_at(const char* at) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  }
  return length;
}
}  // namespace

bool split_frames(std::string_view stream, std::vector<std::string>& bodies) {
  bodies.clear();
  while (!stream.empty()) {
    if (stream.size() < 4) return false;
    std::uint32_t length = length_at(stream.data());
    if (stream.size() - 4 < length) return false;
    bodies.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + std::size_t{length});
  }
  return true;
}

std::string error_object(std::string_view id_member, std::string_view state) {
  std::string out = versioned("{\"hv\":\"@VERSION@\",");
  out.append(id_member);
  out.append("\"ok\":false,\"state\":\"");
  out.append(state);
  out.append("\"}");
  return out;
}

std::string stamped(std::string_view object) {
  return versioned("{\"hv\":\"@VERSION@\",") + std::string(object.substr(1));
}

std::vector<std::string> inherited_environment(
    const std::vector<std::string>& dropped_prefixes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool dropped = false;
    for (const std::string& prefix : dropped_prefixes) {
      if (entry.substr(0, prefix.size()) == prefix) dropped = true;
    }
    if (!dropped) out.emplace_back(entry);
  }
  return out;
}

temp_dir::temp_dir() {
  char pattern[] = "/tmp/relay-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

runtime_dir::runtime_dir(std::size_t socket_path_length) {
  if (base_.path().empty()) std::abort();
  path_ = base_.path();
  const std::size_t tail = std::strlen("/corvanthel/browser.sock");
  if (socket_path_length > 0) {
    if (socket_path_length < path_.size() + 2 + tail) std::abort();
    // Appended in two steps: GCC 12 at -O3 takes "/" + std::string(...) for
    // an overlapping copy (-Wrestrict) that cannot happen.
    const std::size_t padding = socket_path_length - path_.size() - 1 - tail;
    path_ += '/';
    path_.append(padding, 'p');
    if (mkdir(path_.c_str(), 0700) != 0) std::abort();
  }
  if (mkdir((path_ + "/corvanthel").c_str(), 0700) != 0) std::abort();
}

child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int err_fd) {
  child c;
  // A child that is gone must show as a failed write, not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return c;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return c;
  }
  int null_fd = err_fd < 0 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  c.pid = start(argv, env, in[0], out[1], err_fd < 0 ? null_fd : err_fd, false);
  if (null_fd >= 0) close(null_fd);
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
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
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return result;
  const std::int64_t start_ms = clock_ms();
  child c = spawn(argv, env, err[1]);
  close(err[1]);
  if (c.pid <= 0) {
    close(err[0]);
    return result;
  }
  fcntl(c.in, F_SETFL, O_NONBLOCK);

  std::size_t sent = 0;
  int to_child = c.in;
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  int from_out = c.out, from_err = err[0];
  bool killed = false;
  while (from_out >= 0 || from_err >= 0) {
    std::int64_t left = start_ms + timeout_ms - clock_ms();
    if (left <= 0) {
      kill(c.pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd watch[3];
    int n = 0;
    if (to_child >= 0) watch[n++] = {to_child, POLLOUT, 0};
    if (from_out >= 0) watch[n++] = {from_out, POLLIN, 0};
    if (from_err >= 0) watch[n++] = {from_err, POLLIN, 0};
    if (::poll(watch, n, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (watch[i].revents == 0) continue;
      int fd = watch[i].fd;
      if (fd == to_child) {
        ssize_t w = ::write(fd, input.data() + sent, input.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
          close(to_child);  // done, or the program stopped reading
          to_child = -1;
        }
      } else {
        char chunk[65536];
        ssize_t r = ::read(fd, chunk, sizeof chunk);
        if (r > 0) {
          (fd == from_out ? result.out : result.err)
              .append(chunk, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close(fd);
          (fd == from_out ? from_out : from_err) = -1;
        }
      }
    }
  }
  if (to_child >= 0) close(to_child);
  if (from_out >= 0) close(from_out);
  if (from_err >= 0) close(from_err);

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
  int err = mkostemp(stderr_name, O_CLOEXEC);
  if (err < 0) std::abort();
  stderr_path_ = stderr_name;
  child_ = spawn(argv, env, err);
  close(err);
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
  return child_.in >= 0 && write_all(child_.in, bytes.data(), bytes.size()) == 0;
}

void relay_process::close_input() {
  if (child_.in >= 0) close(child_.in);
  child_.in = -1;
}

void relay_process::close_output() {
  if (child_.out >= 0) close(child_.out);
  child_.out = -1;
}

bool relay_process::fill(std::size_t count, std::int64_t deadline) {
  char buffer[65536];
  while (pending_.size() < count && !ended_) {
    std::int64_t remaining = deadline - clock_ms();
    if (remaining <= 0) return false;
    pollfd ready{child_.out, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(remaining));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    ssize_t n = read(child_.out, buffer, sizeof buffer);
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

daemon::~daemon() { stop(); }

bool daemon::start(const std::vector<std::string>& argv, const std::string& runtime_dir,
                   const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_dir, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = relay_test::start(argv, env, null_fd, null_fd, null_fd, true);
  close(null_fd);

  char path[endpoint_capacity];
  format_endpoint(runtime_dir.c_str(), nullptr, path);
  return wait_listening(path, 10000);
}

void daemon::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (wait_for(pid_, 5000) == -1) {
    kill(pid_, SIGKILL);
    wait_for(pid_, 5000);
  }
  pid_ = -1;
}

bool wait_listening(const std::string& socket_path, int timeout_ms) {
  // The probe closes without a line; the daemon drops it.
  return wait_until(timeout_ms,
                    [&] { return unique_fd(connect_to(socket_path)).valid(); });
}

long count_of(const std::string& count_file) {
  struct stat st {};
  if (::stat(count_file.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

int fd_count(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count;
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return -1;
}

std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

std::string isolate_opt() {
  if (geteuid() != 0) return "not root: a private /opt needs CAP_SYS_ADMIN";
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
  }
  // Private first, so that nothing mounted below reaches the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private failed: ") + std::strerror(errno);
  }
  if (mount("tmpfs", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::string("tmpfs over /opt failed: ") + std::strerror(errno);
  }
  struct statfs info {};
  if (statfs("/opt", &info) != 0 || info.f_type != 0x01021994 /* TMPFS_MAGIC */) {
    return "/opt is not the private tmpfs after mounting it";
  }
  return std::string();
}

}  // namespace relay_test
