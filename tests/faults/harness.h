// What the fault and soak tests share: frames, a relay run on real pipes with
// a bounded time, a temporary runtime directory, and the test daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// A browser frame: 4-byte length in machine order, then the body.
std::string frame(std::string_view body);

// Splits a stream of frames; false when it does not end on a frame boundary.
bool split_frames(std::string_view stream, std::vector<std::string>& bodies);

// The error object the relay writes, stamped, for a request id member such
// as "\"id\":3," (or empty) and a state word.
std::string error_object(std::string_view id_member, std::string_view state);

// The relay's stamp applied to an object that starts with "{" and a member.
std::string stamped(std::string_view object);

struct run_result {
  bool finished = false;  // ended by itself within the time allowed
  int status = -1;        // exit status, or 128 + signal
  std::string out, err;
  double seconds = 0;
};

// Runs argv with exactly the environment env (plus nothing inherited), writes
// input to its standard input and then closes it, and collects its standard
// output and error until it exits or timeout_ms pass (then it is killed).
// Descriptors other than 0, 1 and 2 are not passed on.
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::string_view input, int timeout_ms);

// A process started with pipes on 0 and 1 (2 on /dev/null), for tests that
// drive it step by step.
struct child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};
child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Waits up to timeout_ms for pid to end; its status, or -1 if still running.
int wait_for(pid_t pid, int timeout_ms);

// Reads one frame from fd within timeout_ms; false on end, failure or time-out.
bool read_frame(int fd, std::string& body, int timeout_ms);

// A fresh directory under /tmp, removed with its contents at destruction.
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

// A daemon for one runtime directory: argv run with XDG_RUNTIME_DIR set, and
// considered up once the endpoint accepts a connection.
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

// Requests the test daemon counted (bytes of its count file).
long count_of(const std::string& count_file);

// Descriptors open in a process, and its resident memory in KiB.
int fd_count(pid_t pid);
long rss_kib(pid_t pid);

}  // namespace harness
