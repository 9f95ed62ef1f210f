// Programs a test starts: on real pipes with bounded reads and waits, run
// to their end, or driven frame by frame as a browser drives the relay.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/transfer.h"
#include "tests/support/frames.h"

namespace relay_test {

// The built relay.
extern const char relay_program[];

// Forks and execs argv with exactly the environment env and descriptors 0, 1
// and 2 as given, nothing else open, default signal dispositions and no
// blocked signals; with own_group, in a process group of its own. Its pid.
pid_t start_process(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, int in, int out, int err,
                    bool own_group);

// A close-on-exec pipe; both ends invalid when it could not be made.
struct pipe_ends {
  unique_fd read_end;
  unique_fd write_end;
};
pipe_ends open_pipe();

// A process started with pipes on 0 and 1, exactly the environment env,
// default signal dispositions, no blocked signals and no other descriptors.
// Its standard error goes to err_fd, or to /dev/null when that is -1. Our
// ends of its pipes close with it; reset one to close it sooner.
struct child {
  pid_t pid = -1;
  unique_fd in;   // its standard input
  unique_fd out;  // its standard output
};
child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int err_fd = -1);

// The raw wait status once pid has ended within timeout_ms, else nothing.
std::optional<int> wait_status(pid_t pid, int timeout_ms);
// Waits up to timeout_ms for pid to end: its exit status (128 + signal when
// killed), -1 if still running, -2 if it is no child of ours.
int wait_for(pid_t pid, int timeout_ms);
// The exit status (128 + signal when killed) once pid, a child of ours, has
// ended within timeout_ms; nothing while it runs.
std::optional<int> exit_status(pid_t pid, int timeout_ms);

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
  bool started() const { return child_.pid > 0 && child_.in.valid(); }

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

}  // namespace relay_test
