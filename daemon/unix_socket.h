// Unix stream sockets as every part of the tree reaches the daemon's: the
// relay, the stand-in daemon, the registration tool's check, the tests and
// the benchmarks all build their addresses and connections here.
//
// An address is zero-filled, its sun_path holds the path and its zero byte,
// and it is always passed with the whole structure's length (110 bytes),
// whatever the path's length. A path of socket_path_capacity bytes or more
// does not fit. Nothing here prints or keeps state.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

#include "common/transfer.h"
#include "daemon/exchange.h"

inline constexpr socklen_t unix_address_length = sizeof(sockaddr_un);

// Fills address for the length bytes at path (path[length] is its zero
// byte). False, with address untouched, when the path does not fit.
bool unix_address(const char* path, std::size_t length, sockaddr_un& address);

// A close-on-exec stream socket connected to path, with extra socket type
// flags (SOCK_NONBLOCK: a full queue fails at once with EAGAIN instead of
// waiting). Invalid on failure, errno telling why (ENAMETOOLONG for a path
// that does not fit).
unique_fd connect_unix(const char* path, int flags = 0);

// Whether a daemon listens at path, as the relay would find it. Present when
// a connection is taken, or finds the queue full: the relay would wait on
// that daemon, not give up on it. Absent on any other refusal (no file, no
// listener, no permission, not a stream socket, a path too long): the relay
// could never hand it a request, so the path is free for a daemon it can
// reach. Unknown when the system had no socket or memory to ask with. The
// connection made to ask is closed at once, unused.
enum class listener { present, absent, unknown };
listener listener_at(const char* path);
