#include "daemon/exchange.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A connect or write that the send timeout cut short means a daemon is there
// but not taking the request.
exchange_outcome send_failure() {
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? timed_out : unreachable;
}

bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == geteuid();
}

}  // namespace

exchange_outcome attempt(const char* path, const char* request,
                         std::size_t request_length, heap_bytes& reply,
                         std::size_t& reply_length) {
  std::size_t path_length = std::strlen(path);
  if (path_length >= socket_path_capacity) return unreachable;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, path_length + 1);

  unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return unreachable;

  // A daemon whose connection queue is full holds connect: bound it too.
  set_send_timeout(sock.get(), send_timeout_ms);

  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    return send_failure();
  }
  if (!peer_is_own_user(sock.get())) return unreachable;

  const std::int64_t send_deadline = now_ms() + send_timeout_ms;
  if (write_all(sock.get(), request, request_length, send_deadline) != 0) {
    return send_failure();
  }
  if (write_all(sock.get(), "\n", 1, send_deadline) != 0) return send_failure();

  std::size_t capacity = reply_initial_capacity;
  heap_bytes buffer(static_cast<char*>(std::malloc(capacity)));
  if (!buffer) return unreachable;

  const std::int64_t deadline = now_ms() + reply_deadline_ms;
  std::size_t received = 0;
  for (;;) {
    std::int64_t remaining = deadline - now_ms();
    if (remaining <= 0) return timed_out;

    pollfd ready{sock.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(remaining));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return unreachable;
    }
    if (polled == 0) return timed_out;

    if (capacity < received + reply_min_room) {
      if (capacity > reply_growth_ceiling) return unreachable;
      char* grown = static_cast<char*>(std::realloc(buffer.get(), capacity * 2));
      if (grown == nullptr) return unreachable;
      buffer.release();
      buffer.reset(grown);
      capacity *= 2;
    }

    ssize_t n = ::read(sock.get(), buffer.get() + received, capacity - received - 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreachable;
    }
    if (n == 0) {
      if (received == 0) return unreachable;
      buffer.get()[received] = '\0';
      reply = std::move(buffer);
      reply_length = received;
      return replied;
    }

    // Earlier bytes held no line feed, so only the new ones are searched.
    char* fresh = buffer.get() + received;
    received += static_cast<std::size_t>(n);
    char* line_feed = static_cast<char*>(std::memchr(fresh, '\n', static_cast<std::size_t>(n)));
    if (line_feed != nullptr) {
      *line_feed = '\0';
      reply_length = static_cast<std::size_t>(line_feed - buffer.get());
      reply = std::move(buffer);
      return replied;
    }
  }
}
