// Stand-ins for the daemon on a real Unix socket, each following a script,
// recording every request line it receives and when it arrived.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace blackbox {

// What the daemon does with each connection, in order: read one request line
// (or not), write the pieces with a pause between them, then close or hold
// the connection open until the relay closes it.
struct daemon_script {
  bool listen = true;        // false: nobody listens at all
  int listen_after_ms = 0;   // start listening this late
  bool accept = true;        // false: listen with a full queue, never accept
  bool read_request = true;  // false: never read what the relay sends
  std::vector<std::string> pieces = {};
  int piece_gap_ms = 0;
  bool echo = false;  // answer {"got":REQUEST} instead of the pieces
  bool hold = false;  // keep the connection open after writing
};

struct arrival {
  std::string line;    // the request line without its line feed
  std::int64_t at_ms;  // clock_ms() when its line feed came
};

class fake_daemon {
 public:
  fake_daemon(const std::string& socket_path, daemon_script script);
  ~fake_daemon();
  fake_daemon(const fake_daemon&) = delete;
  fake_daemon& operator=(const fake_daemon&) = delete;

  std::vector<arrival> arrivals();
  int connections();

 private:
  void serve();
  void serve_connection(int fd);
  bool wait_readable(int fd, short events);  // false once stopping

  std::string socket_path_;
  daemon_script script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};    // written to wake the thread for the end
  std::vector<int> fillers_;  // connections that fill the queue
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
  int report_ = -1;
  bool ready_ = false;
  std::vector<std::int64_t> ended_;
};

}  // namespace blackbox
