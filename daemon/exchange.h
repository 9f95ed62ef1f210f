// The link to the per-user daemon: where its socket lives, and one
// request/reply exchange with it.
//
// An exchange connects, checks that the peer runs as our own user, sends the
// request text and a line feed, waits a bounded time for one line back, and
// closes. Each call stands alone: on every way out the socket is closed and,
// unless a reply is handed over, nothing stays allocated. Connect and send are
// bounded by send_timeout_ms, the wait for the reply by reply_deadline_ms.
#pragma once

#include <cstddef>

#include "common/common.h"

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

// format_endpoint over this process's environment.
bool resolve_endpoint(char* path);

// One exchange with the daemon at path. On replied, reply holds the reply
// bytes (everything before the first line feed, or all that came before the
// close) followed by a zero byte, and reply_length their count; on the other
// outcomes reply and reply_length are left untouched.
exchange_outcome attempt(const char* path, const char* request,
                         std::size_t request_length, heap_bytes& reply,
                         std::size_t& reply_length);
