// The built relay started as a browser starts it: real pipes on descriptors
// 0 and 1, an origin argument it must ignore, standard error into a file, and
// an environment of our choosing. Reads of its output are bounded by poll.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace blackbox {

// Monotonic clock in milliseconds, for the timing checks.
std::int64_t clock_ms();

// A frame as the browser writes it: 4-byte little-endian length, then body.
std::string header(std::uint32_t length);
std::string frame(const std::string& body);

// A temporary XDG_RUNTIME_DIR with its corvanthel/ folder; removed at the end.
// Given a length, the directory is padded so that the socket path has it.
class runtime_dir {
 public:
  explicit runtime_dir(std::size_t socket_path_length = 0);
  ~runtime_dir();
  runtime_dir(const runtime_dir&) = delete;
  runtime_dir& operator=(const runtime_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string socket_path() const { return path_ + "/corvanthel/browser.sock"; }

 private:
  std::string base_;
  std::string path_;
};

struct exit_report {
  bool exited = false;  // false: still running at the timeout, then killed
  int status = -1;      // exit status when it exited normally
  bool signalled = false;
  std::string stderr_text;
};

class relay_process {
 public:
  // env holds NAME=value entries; they replace XDG_RUNTIME_DIR and USER of
  // this process's environment, which are otherwise left out.
  explicit relay_process(const std::vector<std::string>& env);
  ~relay_process();
  relay_process(const relay_process&) = delete;
  relay_process& operator=(const relay_process&) = delete;

  // Blocking writes to the relay's standard input; false when it failed.
  bool write_bytes(const std::string& bytes);
  bool write_frame(const std::string& body) { return write_bytes(frame(body)); }
  void close_input();
  // The browser stops reading: our end of the relay's standard output goes.
  void close_output();

  // The next frame's body, or nullopt when none came whole within timeout_ms
  // or the output ended first.
  std::optional<std::string> read_frame(int timeout_ms);
  // Everything still to come until the output ends; first is false when it
  // had not ended within timeout_ms.
  std::pair<bool, std::string> read_to_end(int timeout_ms);

  exit_report wait_exit(int timeout_ms);

 private:
  bool fill(std::size_t count, std::int64_t deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string stderr_path_;
  std::string pending_;  // output read but not yet handed out
  bool ended_ = false;
  bool reaped_ = false;
};

}  // namespace blackbox
