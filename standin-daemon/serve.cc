// The serving loop: one thread, one poll over the listener, the signal
// descriptor and every open connection.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>

#include "standin-daemon/standin.h"

namespace standin {
namespace {

struct connection {
  unique_fd fd;
  std::string in;   // bytes of the request line so far
  std::string out;  // the reply and its line feed, once known
  std::size_t sent = 0;
  std::int64_t deadline = 0;
  bool done = false;
};

bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == ::geteuid();
}

void answer(connection& c, std::string reply) {
  c.out = std::move(reply);
  c.out.push_back('\n');
  c.in.clear();
  c.in.shrink_to_fit();
}

// Takes what the peer sent; composes the reply once the line is complete.
void take_input(connection& c, const start_state& start) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(c.fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
      return;
    }
    if (n == 0) {  // the peer finished without a line feed: answer what came
      if (c.in.empty()) {
        c.done = true;
      } else {
        answer(c, reply_to(c.in, start));
      }
      return;
    }
    const std::size_t before = c.in.size();
    c.in.append(chunk, static_cast<std::size_t>(n));
    std::size_t line_feed = c.in.find('\n', before);
    if (line_feed != std::string::npos) {
      c.in.resize(line_feed);
      answer(c, c.in.size() <= line_limit ? reply_to(c.in, start) : reply_too_long());
      return;
    }
    if (c.in.size() > line_limit) {
      answer(c, reply_too_long());
      return;
    }
  }
}

void give_output(connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n =
        ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  c.done = true;
}

}  // namespace

int serve(place& where, const start_state& start, std::int64_t idle_ms) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  unique_fd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) {
    ::unlink(where.socket_path.c_str());
    return 1;
  }

  std::list<connection> open;
  std::int64_t last_activity = now_ms();
  std::vector<pollfd> watched;
  for (;;) {
    const std::int64_t now = now_ms();
    int timeout = -1;
    for (auto it = open.begin(); it != open.end();) {
      if (it->done || now >= it->deadline) {
        it = open.erase(it);
        last_activity = now;
        continue;
      }
      std::int64_t left = it->deadline - now;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      ++it;
    }
    if (idle_ms > 0 && open.empty()) {
      std::int64_t left = last_activity + idle_ms - now;
      if (left <= 0) break;  // nobody came for idle_ms: a launched daemon goes away
      if (left > connection_timeout_ms) left = connection_timeout_ms;  // fits an int
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }

    watched.clear();
    watched.push_back({signals.get(), POLLIN, 0});
    // A full table leaves newcomers waiting in the listen backlog.
    watched.push_back(
        {open.size() < connection_limit ? where.listener.get() : -1, POLLIN, 0});
    for (const connection& c : open) {
      watched.push_back(
          {c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    if (watched[0].revents != 0) break;  // SIGTERM or SIGINT

    std::size_t index = 2;
    for (connection& c : open) {
      const short events = watched[index++].revents;
      if (events == 0) continue;
      if (c.out.empty()) take_input(c, start);
      if (!c.out.empty() && !c.done) give_output(c);
    }

    if (watched[1].revents != 0) {
      for (;;) {
        int fd = ::accept4(where.listener.get(), nullptr, nullptr,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        unique_fd peer(fd);
        last_activity = now_ms();
        if (!peer_is_own_user(peer.get())) continue;  // closed unanswered
        open.push_back(connection{
            std::move(peer), {}, {}, 0, last_activity + connection_timeout_ms, false});
        if (open.size() >= connection_limit) break;
      }
    }
  }

  ::unlink(where.socket_path.c_str());
  return 0;
}

}  // namespace standin
