#include "daemon/unix_socket.h"

#include <cerrno>
#include <cstring>

bool unix_address(const char* path, std::size_t length, sockaddr_un& address) {
  if (length >= socket_path_capacity) return false;
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length + 1);
  return true;
}

unique_fd connect_unix(const char* path, int flags) {
  sockaddr_un address;
  if (!unix_address(path, std::strlen(path), address)) {
    errno = ENAMETOOLONG;
    return unique_fd();
  }
  unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!sock.valid()) return sock;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address),
                unix_address_length) != 0) {
    const int error = errno;
    sock = unique_fd();
    errno = error;
  }
  return sock;
}

listener listener_at(const char* path) {
  if (connect_unix(path, SOCK_NONBLOCK).valid()) return listener::present;
  switch (errno) {
    case EAGAIN:
      return listener::present;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return listener::unknown;
    default:
      return listener::absent;
  }
}
