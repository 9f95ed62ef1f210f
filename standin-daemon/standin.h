// corvanthel, the stand-in daemon: a small per-user server that answers the
// relay's line protocol so the relay, its tools and its tests have a real
// peer. It is not the product's daemon; it offers a few test operations.
//
// One request line in, one reply line out, per connection. Every reply is one
// JSON object that carries the request's "id" when the request has one, and
// never exceeds reply_cap bytes, so that the relay's stamped copy still fits a
// browser's 1 MiB message limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser/channel.h"
#include "common/common.h"

namespace standin {

// A browser takes messages of at most 1 MiB; the relay's stamp adds at most
// 15 bytes to a reply.
inline constexpr std::size_t browser_message_limit = 1048576;
inline constexpr std::size_t stamp_allowance = 15;
inline constexpr std::size_t reply_cap = browser_message_limit - stamp_allowance;

// The relay sends at most request_limit bytes and a line feed.
inline constexpr std::size_t line_limit = request_limit;

// Deeper requests are refused rather than parsed.
inline constexpr int depth_limit = 256;

// A daemon that finds the lock taken and nobody listening waits this long
// for it: the holder may be starting, or an idle one leaving.
inline constexpr std::int64_t lock_wait_ms = 2000;

// With --browser the daemon ends after this long without a connection.
inline constexpr std::int64_t default_idle_ms = 600000;

// A connection that has not delivered its line and taken its reply by then
// is dropped.
inline constexpr std::int64_t connection_timeout_ms = 30000;

// At most this many connections are served at once, holding at most
// buffer_budget bytes of requests and replies between them; past either, the
// connection that came first gives way to the newest, so peers that hold
// connections open cannot lock out a relay that has just connected.
inline constexpr std::size_t connection_limit = 256;
inline constexpr std::size_t buffer_budget = 16 * 1024 * 1024;

// What the process looked like when it started, before it changed anything:
// the inspect op reports it, so launch tests can see what a launch passed on.
struct start_state {
  std::vector<std::string> argv;
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
  std::vector<std::pair<int, std::string>> fds;  // descriptor -> link target
  unsigned umask = 0;
};
start_state capture_start(int argc, char** argv);

// The reply (without its line feed) to one request line: at most cap bytes
// (cap >= 64), an error object in place of one that would be longer.
std::string reply_to(std::string_view line, const start_state& start,
                     std::size_t cap = reply_cap);

// The reply to a line that outgrew line_limit.
std::string reply_too_long();

// The reply (without its line feed) of exactly size bytes, size >=
// reply_of_size_min: an object that carries the request's "id" when it fits,
// padded with "x" to the size asked for. Not held to reply_cap: a developer
// asks for it to see what a browser or the relay does with such a reply.
inline constexpr std::size_t reply_of_size_min = 20;  // {"ok":true,"pad":""}
inline constexpr std::size_t reply_of_size_max = 9000000;  // past the relay's limit
std::string reply_of_size(std::string_view line, std::size_t size);

// A script of replies: what the daemon does with each request in turn, so a
// developer can rehearse every answer the relay gives an extension. Once the
// steps have run out (without a loop) every request is answered as usual.
enum class action {
  answer,  // the usual reply
  reply,   // text, as it stands
  bytes,   // reply_of_size(request, size)
  close,   // close without a reply
  silent,  // take the request, send nothing, keep the connection open
};
inline constexpr std::int64_t step_wait_max_ms = 20000;  // within connection_timeout_ms

struct step {
  action what = action::answer;
  std::int64_t wait_ms = 0;  // between the request and the action
  std::string text;          // for reply
  std::size_t size = 0;      // for bytes
  std::size_t number = 0;    // its place in the script, from 1
  std::string written;       // the step as written, for the log
};

struct script {
  std::vector<step> steps;
  bool loop = false;  // start over after the last step
  std::size_t next = 0;
  // The step for the next request; nullptr once the steps have run out.
  const step* take();
};

// Adds one line of the script's grammar (a step, "loop", a comment or a
// blank); false with why in message when the line is not of it.
bool add_step(script& to, std::string_view line, std::string& message);
// Adds every line of the regular file at path; a bad line is named by number.
bool read_script(script& to, const std::string& path, std::string& message);

// The traffic view: each request and reply line, and what a scripted step
// did, with the time and the peer's pid, written to a file or standard
// output. Writing never blocks the daemon: lines wait in a bounded buffer
// until the log can take them, and past it they are left out and counted.
inline constexpr std::size_t log_text_limit = 1000;  // bytes of a line shown
inline constexpr std::size_t log_buffer_limit = 256 * 1024;

class traffic_log {
 public:
  // "-" is standard output; a file is created (mode 0600) or appended to,
  // and must be a regular file of this user reached without a symbolic link
  // at its last component. False with why in message.
  bool open(const std::string& target, std::string& message);
  bool on() const { return fd_.valid(); }
  // One line: "DATE TIME pid PID ARROW TEXT", TEXT escaped and cut. cut_off:
  // text is only the start of a line longer than the daemon takes.
  void line(long pid, const char* arrow, std::string_view text, bool cut_off = false);
  // What poll should wait for, and the write to do when it comes.
  int fd() const { return fd_.get(); }
  bool pending() const { return !buffer_.empty() || left_out_ > 0; }
  void flush();

 private:
  void stop();
  unique_fd fd_;
  bool socket_ = false;
  std::string buffer_;
  std::size_t left_out_ = 0;  // lines dropped while the buffer was full
};

// The escaped, cut form of text the log shows (exposed for tests).
std::string log_text(std::string_view text, bool cut_off = false);

// How serve runs: the idle time (0: none), the script and the log.
struct serving {
  std::int64_t idle_ms = 0;
  script replies;
  traffic_log log;
};

// Result of preparing the endpoint.
enum class place_result { ready, taken, refused };

// The daemon's hold on its endpoint: the lock and the listening socket.
struct place {
  unique_fd lock;
  unique_fd listener;
  std::string socket_path;
};

// Creates and checks the directories, takes the lock and binds the socket.
// taken: another daemon holds the lock or listens on the socket (the caller
// ends quietly). refused: a check failed; message says why.
place_result prepare(place& out, std::string& message);

// Serves until SIGTERM or SIGINT, or, when how.idle_ms > 0, until it passes
// with no connection open or arriving. Returns the exit status; the endpoint
// is still held.
int serve(place& where, const start_state& start, serving& how);

// Gives the endpoint up: stops listening, removes the socket, then, after
// pause_ms (0 but in tests), releases the lock. The lock goes last so that no
// second daemon can bind while this one still owns the path.
void release(place& where, std::int64_t pause_ms);

}  // namespace standin
