// What the tests that drive built programs share: frames as the browser
// writes them, the version the relay stamps, temporary directories, Unix
// socket addresses, processes on real pipes with bounded reads and waits, and
// a daemon started for a runtime directory. The scriptable test daemon is in
// test_daemon.h.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay_test {

// The built relay.
extern const char relay_program[];

// Monotonic clock in milliseconds, for deadlines and timing checks.
std::int64_t clock_ms();

// The few milliseconds between two looks of wait_until.
void pause_briefly();
// Checks done() every few milliseconds until it holds or timeout_ms pass;
// whether it held. The tests wait for a state to come about with this.
template <typename Done>
bool wait_until(int timeout_ms, Done done) {
  const std::int64_t end = clock_ms() + timeout_ms;
  for (;;) {
    if (done()) return true;
    if (clock_ms() >= end) return false;
    pause_briefly();
  }
}

// Expected bytes name the relay's version as @VERSION@; this fills it in from
// the version the build generates, so the texts stay readable.
std::string versioned(std::string_view text);

// A frame as the browser writes it: 4-byte little-endian length, then body.
std::string header(std::uint32_t length);
std::string frame(std::string_view body);

// Splits a stream of frames; false when it does not end on a frame boundary.
bool split_frames(std::string_view stream, std::vector<std::string>& bodies);

// The error object the relay writes, stamped, for a request id member such
// as "\"id\":3," (or empty) and a state word.
std::string error_object(std::string_view id_member, std::string_view state);

// The relay's stamp applied to an object that starts with "{" and a member.
std::string stamped(std::string_view object);

// This process's environment without the entries that start with one of
// the prefixes (such as "USER=").
std::vector<std::string> inherited_environment(
    const std::vector<std::string>& dropped_prefixes);

// A Unix socket address for path, and the length to pass with it. A path of
// 108 bytes fills sun_path without its zero byte, which Linux takes; a longer
// one is cut there, so that it cannot be reached.
struct unix_address {
  sockaddr_un address{};
  socklen_t length = sizeof(sockaddr_un);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};
unix_address unix_address_of(std::string_view path);
// A close-on-exec stream socket listening at path, or -1.
int listen_at(const std::string& path, int backlog);
// A close-on-exec stream socket connected to path, or -1; given nonblocking,
// a full queue fails at once instead of waiting.
int connect_to(const std::string& path, bool nonblocking = false);

// A fresh directory under /tmp, removed with its contents at destruction;
// path() is empty when it could not be made.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary XDG_RUNTIME_DIR with its corvanthel/ folder. Given a length,
// the directory is padded so that the socket path has it.
class runtime_dir {
 public:
  explicit runtime_dir(std::size_t socket_path_length = 0);
  const std::string& path() const { return path_; }
  std::string socket_path() const { return path_ + "/corvanthel/browser.sock"; }

 private:
  temp_dir base_;
  std::string path_;
};

// A process started with pipes on 0 and 1, exactly the environment env,
// default signal dispositions, no blocked signals and no other descriptors.
// Its standard error goes to err_fd, or to /dev/null when that is -1.
struct child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};
child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int err_fd = -1);

// The raw wait status once pid has ended within timeout_ms, else nothing.
std::optional<int> wait_status(pid_t pid, int timeout_ms);
// Waits up to timeout_ms for pid to end: its exit status (128 + signal when
// killed), -1 if still running, -2 if it is no child of ours.
int wait_for(pid_t pid, int timeout_ms);

// Reads count bytes from fd before deadline (clock_ms); what it got, fewer
// on end, failure or time-out.
std::size_t read_by(int fd, char* at, std::size_t count, std::int64_t deadline);
// Reads one frame from fd within timeout_ms; false on end, failure or time-out.
bool read_frame(int fd, std::string& body, int timeout_ms);

struct run_result {
  bool finished = false;  // ended by itself within the time allowed
  int status = -1;        // exit status, or 128 + signal
  std::string out, err;
  double seconds = 0;
};

// Runs argv with exactly the environment env, writes input to its standard
// input and then closes it, and collects its standard output and error until
// it exits or timeout_ms pass (then it is killed).
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string_view input, int timeout_ms);

struct exit_report {
  bool exited = false;  // false: still running at the timeout, then killed
  int status = -1;      // exit status when it exited normally
  bool signalled = false;
  std::string stderr_text;
};

// A relay (or any program) on pipes, driven step by step as a browser drives
// it; standard error goes to a file read back at the exit. Killed and reaped
// at destruction if still running.
class relay_process {
 public:
  relay_process(const std::vector<std::string>& argv,
                const std::vector<std::string>& env);
  ~relay_process();
  relay_process(const relay_process&) = delete;
  relay_process& operator=(const relay_process&) = delete;

  pid_t pid() const { return child_.pid; }
  bool started() const { return child_.pid > 0 && child_.in >= 0; }

  // Blocking writes to its standard input; false when it failed.
  bool write_bytes(std::string_view bytes);
  bool write_frame(std::string_view body) { return write_bytes(frame(body)); }
  void close_input();
  // The browser stops reading: our end of its standard output goes.
  void close_output();

  // The next frame's body, or nothing when none came whole within timeout_ms
  // or the output ended first.
  std::optional<std::string> read_frame(int timeout_ms);
  // Everything still to come until the output ends; first is false when it
  // had not ended within timeout_ms.
  std::pair<bool, std::string> read_to_end(int timeout_ms);

  exit_report wait_exit(int timeout_ms);
  // Closes its input and waits for its exit: the exit status, or -1.
  int finish(int timeout_ms = 60000);

 private:
  bool fill(std::size_t count, std::int64_t deadline);

  child child_;
  std::string stderr_path_;
  std::string pending_;  // output read but not yet handed out
  bool ended_ = false;
  bool reaped_ = false;
};

// A daemon for one runtime directory: argv run with XDG_RUNTIME_DIR set, in a
// process group of its own, and considered up once the endpoint accepts a
// connection. Stopped at destruction.
class daemon {
 public:
  daemon() = default;
  ~daemon();
  daemon(const daemon&) = delete;
  daemon& operator=(const daemon&) = delete;
  // false when it did not come up within 10 s.
  bool start(const std::vector<std::string>& argv, const std::string& runtime_dir,
             const std::vector<std::string>& extra_env = {});
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits up to timeout_ms for a listener to accept on the Unix socket path.
bool wait_listening(const std::string& socket_path, int timeout_ms);

// Requests the test daemon counted (bytes of its count file).
long count_of(const std::string& count_file);

// Descriptors open in a process, and a line of its /proc status in KiB
// ("VmRSS", "VmHWM"); -1 when it cannot be read.
int fd_count(pid_t pid);
long status_kib(pid_t pid, std::string_view field);
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// Where a symbolic link such as /proc/PID/exe points; empty when it cannot
// be read.
std::string link_target(const std::string& path);

// Moves this process into a mount namespace of its own, every mount private,
// with an empty tmpfs over /opt, so the fixed launch path can hold a test
// program. The empty text on success, otherwise why it could not.
std::string isolate_opt();

}  // namespace relay_test
