// The test daemon: a stand-in for the daemon on a real Unix socket that
// follows a script, records every request line it receives and when it came,
// and can note its steps in a log file. It runs on a thread of the test, or
// as the program relay_test_daemon where a process of its own is needed (a
// daemon that dies, or one the relay launches from /opt).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/transfer.h"

namespace relay_test {

// What the daemon does with each connection, in order: read one request line
// (or not), answer, then close or hold the connection open until the relay
// closes it. With no answer set it closes without a word.
struct daemon_script {
  bool listen = true;                    // false: nobody listens at all
  int listen_after_ms = 0;               // start listening this late
  bool accept = true;                    // false: listen with a full queue, never accept
  int accept_after_ms = 0;               // leave each connection queued this long
  bool read_request = true;              // false: never read what the relay sends
  std::vector<std::string> pieces = {};  // the answer, written with a pause between
  int piece_gap_ms = 0;
  bool echo = false;       // answer {"got":REQUEST} instead of the pieces
  bool hold = false;       // keep the connection open after writing
  bool echo_line = false;  // answer the request line itself, line feed and all
  bool half_line = false;  // answer the first half of the line, no line feed
  // Take the request but for its line feed, then close: the unread byte makes
  // the kernel reset the connection.
  bool reset = false;
  int quit_after = 0;           // stop listening after this many request lines (0: never)
  std::string count_path = {};  // a byte appended for each request line received
  std::string log_path = {};    // "listen|accept|request PID MS" lines appended
};

struct arrival {
  std::string line;    // the request line without its line feed
  std::int64_t at_ms;  // clock_ms() when its line feed came
};

// Appends "EVENT PID MS" to the log at path (nothing when path is empty).
void note_event(const std::string& path, const char* event);

// The events of one kind in such a log, the millisecond of each in order.
std::vector<std::int64_t> logged_events(const std::string& path, const char* event);

class test_daemon {
 public:
  test_daemon(const std::string& socket_path, daemon_script script);
  ~test_daemon();
  test_daemon(const test_daemon&) = delete;
  test_daemon& operator=(const test_daemon&) = delete;

  std::vector<arrival> arrivals();
  int connections();
  // Waits until the daemon stops serving by itself (quit_after), forever if
  // it never does.
  void join();

 private:
  void serve();
  void serve_connection(int fd);
  bool read_line(int fd, std::string& line);
  bool read_all_but_line_feed(int fd, std::string& line);
  bool wait_readable(int fd, short events);  // false once stopping

  std::string socket_path_;
  daemon_script script_;
  unique_fd listener_;
  unique_fd count_fd_;
  unique_fd stop_read_, stop_write_;  // written to wake the thread for the end
  std::vector<unique_fd> fillers_;  // connections that fill the queue
  std::mutex mutex_;
  std::vector<arrival> arrivals_;
  int connections_ = 0;
  std::thread thread_;
};

// A listener whose socket belongs to another user (uid 65534), in a forked
// child; it counts the connections and request bytes it receives.
class foreign_listener {
 public:
  explicit foreign_listener(const std::string& socket_path);
  ~foreign_listener();
  foreign_listener(const foreign_listener&) = delete;
  foreign_listener& operator=(const foreign_listener&) = delete;

  bool ready() const { return ready_; }
  // Waits up to timeout_ms for this many connections to have ended; returns
  // the bytes received on each connection that ended.
  std::vector<std::int64_t> ended_connections(int count, int timeout_ms);

 private:
  pid_t child_ = -1;
  unique_fd report_;
  bool ready_ = false;
  std::vector<std::int64_t> ended_;
};

// The built program relay_test_daemon, and the options that give it a
// script: it takes them from its arguments and from TEST_DAEMON_OPTIONS (for
// a launch, where the relay passes only "--browser").
extern const char test_daemon_program[];
// The script the options spell, or nothing (with why in error) when one is
// not understood; also the program's lifetime in milliseconds (0: no end).
std::optional<daemon_script> script_from_options(const std::vector<std::string>& options,
                                                 int& lifetime_ms, std::string& error);

}  // namespace relay_test
