#include "daemon/exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/unix_socket.h"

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
  return size == sizeof peer && peer.uid == own_user_id();
}

void set_send_timeout(int fd, std::int64_t ms) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Connect and the request's writes share one bound, counted from the start of
// the try. The socket's send timeout enforces it: set once before connect,
// and set again to the time left only when a step that blocked has used up
// enough of it that the next one could run past the bound.
class send_bound {
 public:
  explicit send_bound(int fd) : fd_(fd), deadline_(now_ms() + send_timeout_ms) {
    set_send_timeout(fd_, send_timeout_ms);
  }

  // Before each blocking step; false, with errno EAGAIN as an expired send
  // timeout leaves it, once the bound has passed.
  bool renew() {
    const std::int64_t now = now_ms();
    const std::int64_t left = deadline_ - now;
    if (left <= 0) {
      errno = EAGAIN;
      return false;
    }
    if (now + timeout_ms_ > deadline_ + send_bound_slack_ms) {
      set_send_timeout(fd_, left);
      timeout_ms_ = left;
    }
    return true;
  }

  // Writes all count bytes under the bound, through the one transfer helper.
  int write_all(const char* data, std::size_t count) {
    return ::write_all(fd_, data, count, renew_bound, this);
  }

 private:
  int fd_;
  std::int64_t deadline_;
  std::int64_t timeout_ms_ = send_timeout_ms;  // what the socket has now

  static bool renew_bound(void* bound) {
    return static_cast<send_bound*>(bound)->renew();
  }
};

}  // namespace

exchange_outcome attempt(const char* path, const char* request,
                         std::size_t request_length, heap_bytes& reply,
                         std::size_t& reply_length) {
  const std::size_t path_length = std::strlen(path);
  sockaddr_un address;
  if (!unix_address(path, path_length, address)) return unreachable;
  if (!endpoint_is_sound(address.sun_path, path_length)) return unreachable;

  unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return unreachable;

  // A daemon whose connection queue is full holds connect: it is bounded too.
  send_bound bound(sock.get());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address),
                unix_address_length) != 0) {
    return send_failure();
  }
  if (!peer_is_own_user(sock.get())) return unreachable;

  if (bound.write_all(request, request_length) != 0) return send_failure();
  if (bound.write_all("\n", 1) != 0) return send_failure();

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
    char* line_feed =
        static_cast<char*>(std::memchr(fresh, '\n', static_cast<std::size_t>(n)));
    if (line_feed != nullptr) {
      *line_feed = '\0';
      reply_length = static_cast<std::size_t>(line_feed - buffer.get());
      reply = std::move(buffer);
      return replied;
    }
  }
}
