/*
 * Runs programs for tests with their input, output and environment under control, and checks what
 * they did. Processes are started by fork and a shared exec step, then watched against deadlines
 * on a monotonic clock, either to completion with output captured or left running behind pipes.
 * Messages on those pipes are a 4-byte length followed by the body, built, split and read here. A
 * daemon counts as started once its local socket accepts a connection, and the object that started
 * it also stops it.
 */
#include "tests/faults/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/common.h"
#include "daemon/exchange.h"

namespace harness {

namespace {

// Borrows the strings' own storage, so texts must outlive the result. The closing null pointer is
// the end mark execve needs.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// In a forked child: descriptors 0, 1 and 2 as given, nothing else, then exec.
[[noreturn]] void become(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, int in, int out, int err) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close_range(3, ~0U, 0);
  // An ignored signal stays ignored across exec, and the parents here ignore SIGPIPE, so without
  // this reset the program would inherit that.
  signal(SIGPIPE, SIG_DFL);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> vars = pointers(env);
  execve(args[0], args.data(), vars.data());
  // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
  // the parent.
  _exit(127);
}

std::int64_t clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Folds both endings into one number: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// The length goes out in the machine's own byte order: on a little-endian machine "{}" becomes 02
// 00 00 00 7b 7d.
std::string frame(std::string_view body) {
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  std::string out(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(body);
  return out;
}

bool split_frames(std::string_view stream, std::vector<std::string>& bodies) {
  bodies.clear();
  while (!stream.empty()) {
    if (stream.size() < 4) return false;
    std::uint32_t length;
    std::memcpy(&length, stream.data(), 4);
    // The check above keeps this subtraction from wrapping. On a cut frame, bodies still holds the
    // whole frames before it.
    if (stream.size() - 4 < length) return false;
    bodies.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + length);
  }
  return true;
}

// id_member is pasted in as is, so it must be empty or end with its own comma, as in "id":1,
// before "ok".
std::string error_object(std::string_view id_member, std::string_view state) {
  std::string out = "{\"hv\":\"0.1.78\",";
  out.append(id_member);
  out.append("\"ok\":false,\"state\":\"");
  out.append(state);
  out.append("\"}");
  return out;
}

// Swaps the first character, taken to be the opening brace, for a brace plus the "hv" member. The
// object needs at least one member, since a comma is already written; an empty string makes substr
// throw.
std::string stamped(std::string_view object) {
  return "{\"hv\":\"0.1.78\"," + std::string(object.substr(1));
}

run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string_view input, int timeout_ms) {
  run_result result;
  signal(SIGPIPE, SIG_IGN);  // the relay may end before it has read all input
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  const std::int64_t start = clock_ms();
  pid_t pid = fork();
  if (pid == 0) become(argv, env, in[0], out[1], err[1]);
  // The parent must drop its copies of the child's ends: while it held out[1] or err[1], the reads
  // below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Input can exceed what a pipe holds. A blocking write could stall here while the child is
  // itself stuck writing output nobody reads.
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  std::size_t sent = 0;
  int to_child = in[1];
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  int from_out = out[0], from_err = err[0];
  bool killed = false;
  while (from_out >= 0 || from_err >= 0) {
    std::int64_t left = start + timeout_ms - clock_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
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
      // Hang-ups and errors also set revents without being asked for, so the read or write below
      // runs and finds the end itself.
      if (watch[i].revents == 0) continue;
      int fd = watch[i].fd;
      if (fd == to_child) {
        ssize_t w = ::write(fd, input.data() + sent, input.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
          close(to_child);  // done, or the relay stopped reading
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
  std::int64_t left = start + timeout_ms - clock_ms();
  // -1 stands for a timeout here, whether in the loop above or in this wait; both lead to the kill
  // and the blocking reap below, giving status 137 if SIGKILL ended it.
  int status = killed ? -1 : wait_for(pid, static_cast<int>(left > 0 ? left : 0));
  if (status == -1) {
    kill(pid, SIGKILL);
    int raw;
    waitpid(pid, &raw, 0);
    result.finished = false;
    result.status = decode(raw);
  } else {
    result.finished = true;
    result.status = status;
  }
  result.seconds = static_cast<double>(clock_ms() - start) / 1000.0;
  return result;
}

child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  child c;
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return c;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  c.pid = fork();
  if (c.pid == 0) become(argv, env, in[0], out[1], null_fd);
  close(null_fd);
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Polls every 2 ms, checking the process before the clock, so a timeout of 0 still notices one
// that has already ended. Returns -1 on timeout and -2 when waitpid fails, for example for a pid
// already reaped.
int wait_for(pid_t pid, int timeout_ms) {
  const std::int64_t end = clock_ms() + timeout_ms;
  for (;;) {
    int raw;
    pid_t got = waitpid(pid, &raw, WNOHANG);
    if (got == pid) return decode(raw);
    if (got < 0) return -2;
    if (clock_ms() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// One deadline covers header and body together. End of file or a read error at any point gives
// false, and body may then be partly filled.
bool read_frame(int fd, std::string& body, int timeout_ms) {
  const std::int64_t end = clock_ms() + timeout_ms;
  auto take = [&](char* at, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      std::int64_t left = end - clock_ms();
      if (left <= 0) return false;
      pollfd watch{fd, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = ::read(fd, at + got, count - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::uint32_t length;
  if (!take(reinterpret_cast<char*>(&length), 4)) return false;
  body.assign(length, '\0');
  return length == 0 || take(body.data(), length);
}

temp_dir::temp_dir() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/relay-faults-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made != nullptr) path_ = made;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

daemon::~daemon() { stop(); }

bool daemon::start(const std::vector<std::string>& argv, const std::string& runtime_dir,
                   const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_dir, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own keeps terminal signals such as Ctrl-C, sent to the tests' group,
    // away from the daemon.
    setpgid(0, 0);
    become(argv, env, null_fd, null_fd, null_fd);
  }
  close(null_fd);

  char path[endpoint_capacity];
  format_endpoint(runtime_dir.c_str(), nullptr, path);
  const std::int64_t end = clock_ms() + 10000;
  while (clock_ms() < end) {
    // Each try uses a fresh socket, since one whose connect failed can't be relied on for another.
    unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path,
                std::min(std::strlen(path), sizeof address.sun_path - 1));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) ==
        0) {
      return true;  // the probe closes without a line; the daemon drops it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void daemon::stop() {
  // Also guards kill, for which 0 and -1 mean a whole group or every reachable process. Resetting
  // pid_ below makes a second stop harmless.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (wait_for(pid_, 5000) == -1) {
    kill(pid_, SIGKILL);
    wait_for(pid_, 5000);
  }
  pid_ = -1;
}

// The file's size is the count, one per byte; a file not yet created counts as 0.
long count_of(const std::string& count_file) {
  struct stat st {};
  if (::stat(count_file.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

// For the caller's own pid, the descriptor opendir holds is counted too.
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

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtol skips the blanks after the 6-character label and stops at the unit: "VmRSS: 5120 kB"
    // gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace harness
