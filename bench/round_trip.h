// One exchange, as the process benchmark times it: a frame through a host
// on its pipes, or the same request made directly on the daemon's socket,
// which no host can beat. Both read into the caller's buffer, so a timing
// holds no allocation of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/spawn.h"

namespace bench {

// A request object of exactly size bytes, with an id as extensions send.
std::string request_of(std::size_t size);

// Writes frame to the host and reads one reply frame's body into reply: its
// length, or -1.
long host_round_trip(process& host, const std::string& frame, std::vector<char>& reply);

// Connects to the daemon, writes line, reads one line back into reply and
// closes: the reply's length without its line feed, or -1.
long direct_round_trip(const std::string& socket_path, const std::string& line,
                       std::vector<char>& reply);

// Whether a reply of got bytes is the echo of a size-byte request, stamped
// as the relay stamps when stamped.
bool reply_is(const std::vector<char>& reply, long got, std::size_t size, bool stamped);

}  // namespace bench
