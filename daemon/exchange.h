// The link to the per-user daemon: where its socket lives, and one
// request/reply exchange with it.
//
// An exchange connects, checks that the peer runs as our own user, sends the
// request text and a line feed, waits a bounded time for one line back, and
// closes. Each call stands alone: on every way out the socket is closed and,
// unless a reply is handed over, nothing stays allocated. Connect and send
// share one bound, send_timeout_ms from the start of the try; the wait for the
// reply is bounded by reply_deadline_ms from the moment the request is out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/common.h"

// The endpoint path's buffer, and the most of it a socket address can hold.
inline constexpr std::size_t endpoint_capacity = 512;
inline constexpr std::size_t socket_path_capacity = 108;  // sun_path

// Connect and the request's writes share this bound from the start of a try;
// the wait for the reply has its own, from the moment the request is out.
inline constexpr std::int64_t send_timeout_ms = 9000;
inline constexpr std::int64_t reply_deadline_ms = 9000;

// The reply buffer starts at reply_initial_capacity and doubles whenever less
// than reply_min_room is left before a read, unless it is already above the
// ceiling; so it never exceeds the first doubling past the ceiling.
inline constexpr std::size_t reply_initial_capacity = 65536;
inline constexpr std::size_t reply_min_room = 4096;
inline constexpr std::size_t reply_growth_ceiling = 8000000;
constexpr std::size_t largest_reply_capacity() {
  std::size_t capacity = reply_initial_capacity;
  while (capacity <= reply_growth_ceiling) capacity *= 2;
  return capacity;
}
// The longest reply always received whole: 8,388,608 - 4,096 bytes.
inline constexpr std::size_t reply_size_limit = largest_reply_capacity() - reply_min_room;

// Result of one exchange.
enum exchange_outcome : int {
  unreachable = 0,  // no daemon answered: retry, launch or "notrunning"
  replied = 1,      // a reply line arrived
  timed_out = -1,   // a daemon is there but did not answer in time: "busy"
};

// Formats the endpoint path from the values of XDG_RUNTIME_DIR and USER
// (nullptr or empty counts as unset) into path (endpoint_capacity bytes).
// Returns endpoint_ok: whether the whole path fitted, with 1 to 511 bytes.
bool format_endpoint(const char* runtime_dir, const char* user, char* path);

// format_endpoint over this process's environment. When the path is the /tmp
// fallback, it is also noted for endpoint_is_sound.
bool resolve_endpoint(char* path);

// Whether path (length bytes, at most socket_path_capacity - 1) may be
// connected to. The /tmp fallback lies in a folder every user can write, so
// there each folder from /tmp/corvanthel-USER down to the socket's must be a
// real folder of our own user that no one else can write, and the socket no
// symbolic link; any other path is the user's own and always sound. path is
// changed while it is looked at and restored.
bool endpoint_is_sound(char* path, std::size_t length);

// The effective user id, read once as the process starts: a daemon must run
// as this user, and the fallback's folders must belong to it.
uid_t own_user_id();

// How far past the connect-and-send bound a blocking step may end before the
// socket's send timeout is set again to the time left.
inline constexpr std::int64_t send_bound_slack_ms = 50;

// One exchange with the daemon at path. On replied, reply holds the reply
// bytes (everything before the first line feed, or all that came before the
// close) followed by a zero byte, and reply_length their count; on the other
// outcomes reply and reply_length are left untouched.
exchange_outcome attempt(const char* path, const char* request,
                         std::size_t request_length, heap_bytes& reply,
                         std::size_t& reply_length);
