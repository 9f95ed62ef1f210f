// Unix sockets as the tests make them: addresses, listeners, connections and
// the wait for a listener to answer.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "common/transfer.h"

namespace relay_test {

// A Unix socket address for path, and the length to pass with it. A path of
// 108 bytes fills sun_path without its zero byte, which Linux takes; a longer
// one is cut there, so that it cannot be reached.
struct unix_address {
  sockaddr_un address{};
  socklen_t length = sizeof(sockaddr_un);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};
unix_address unix_address_of(std::string_view path);
// A close-on-exec stream socket listening at path, or none.
unique_fd listen_at(const std::string& path, int backlog);
// A close-on-exec stream socket connected to path, or none; given
// nonblocking, a full queue fails at once instead of waiting.
unique_fd connect_to(const std::string& path, bool nonblocking = false);

// Waits up to timeout_ms for a listener to accept on the Unix socket path.
bool wait_listening(const std::string& socket_path, int timeout_ms);

}  // namespace relay_test
