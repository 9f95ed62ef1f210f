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

// Serves until SIGTERM or SIGINT, or, when idle_ms > 0, until idle_ms pass
// with no connection open or arriving. Returns the exit status; the endpoint
// is still held.
int serve(place& where, const start_state& start, std::int64_t idle_ms);

// Gives the endpoint up: stops listening, removes the socket, then, after
// pause_ms (0 but in tests), releases the lock. The lock goes last so that no
// second daemon can bind while this one still owns the path.
void release(place& where, std::int64_t pause_ms);

}  // namespace standin
