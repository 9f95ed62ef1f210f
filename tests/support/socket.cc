#include "tests/support/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/common.h"
#include "daemon/unix_socket.h"
#include "tests/support/waits.h"

namespace relay_test {

unix_address unix_address_of(std::string_view path) {
  unix_address a;
  // Up to 107 bytes with the zero byte; 108 fill sun_path without it (the
  // zero byte's place takes the last), longer ones are cut there.
  const std::string whole(path);
  ::unix_address(whole.c_str(), std::min(whole.size(), socket_path_capacity - 1),
                 a.address);
  return a;
}

unique_fd listen_at(const std::string& path, int backlog) {
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const unix_address a = unix_address_of(path);
  if (::bind(fd.get(), a.get(), a.length) != 0 || ::listen(fd.get(), backlog) != 0)
    return unique_fd();
  return fd;
}

unique_fd connect_to(const std::string& path, bool nonblocking) {
  unique_fd fd(::socket(AF_UNIX,
                        SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return fd;
  const unix_address a = unix_address_of(path);
  if (::connect(fd.get(), a.get(), a.length) != 0) return unique_fd();
  return fd;
}

bool wait_listening(const std::string& socket_path, int timeout_ms) {
  // The probe closes without a line; the daemon drops it.
  return wait_until(timeout_ms, [&] { return connect_to(socket_path).valid(); });
}

}  // namespace relay_test
