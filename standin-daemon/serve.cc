// The serving loop: one thread, one poll over the listener, the signal
// descriptor and every open connection.
//
// What peers can make it hold is bounded: connection_limit connections, each
// for at most connection_timeout_ms, with at most buffer_budget bytes of
// buffers between them. Past a bound the oldest connection is dropped, since
// a relay writes its request the moment it connects and reads its reply at
// once: whatever has been sitting longest is the least likely to be one.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  std::size_t charged = 0;  // buffer bytes counted in table::held
  bool done = false;
};

// The connections, oldest first. Done ones are closed and empty; the loop
// forgets them before its next poll.
struct table {
  std::list<connection> open;
  std::size_t live = 0;  // not done
  std::size_t held = 0;  // buffer capacity of them all
};

void recharge(table& t, connection& c) {
  t.held -= c.charged;
  c.charged = c.in.capacity() + c.out.capacity();
  t.held += c.charged;
}

void finish(table& t, connection& c) {
  if (c.done) return;
  c.done = true;
  --t.live;
  c.fd = unique_fd();
  std::string().swap(c.in);
  std::string().swap(c.out);
  t.held -= c.charged;
  c.charged = 0;
}

// Drops the oldest open connection other than keep; false when none is left.
bool evict_oldest(table& t, const connection* keep) {
  for (connection& c : t.open) {
    if (!c.done && &c != keep) {
      finish(t, c);
      return true;
    }
  }
  return false;
}

// Drops the oldest others until c's buffers may hold bytes in all.
void make_room(table& t, connection& c, std::size_t bytes) {
  while (t.held - c.charged + bytes > buffer_budget && evict_oldest(t, &c)) {
  }
}

bool peer_is_own_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == ::geteuid();
}

// A peer that has closed both ways, not only its writing end: no reply could
// reach it, so none is composed.
bool peer_gone(int fd) {
  pollfd state{fd, POLLOUT, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

void answer(table& t, connection& c, const std::string& reply) {
  std::string().swap(c.in);
  recharge(t, c);
  make_room(t, c, reply.size() + 1);
  c.out.reserve(reply.size() + 1);  // exactly: appending could double it
  c.out.append(reply);
  c.out.push_back('\n');
  recharge(t, c);
}

// Room in c.in for size bytes, growing by doubling up to one byte past the
// line limit, which is all a line may ever need.
void grow(table& t, connection& c, std::size_t size) {
  const std::size_t capacity = c.in.capacity();
  if (size <= capacity) return;
  const std::size_t wanted = std::min(std::max(size, 2 * capacity), line_limit + 1);
  make_room(t, c, wanted + c.out.capacity());
  c.in.reserve(wanted);
  recharge(t, c);
}

// Takes what the peer sent; composes the reply once the line is complete.
// True when it did.
bool take_input(table& t, connection& c, const start_state& start) {
  char chunk[65536];
  for (;;) {
    // Never more than one byte past the limit: enough to know it was passed.
    const std::size_t room = std::min(sizeof chunk, line_limit + 1 - c.in.size());
    ssize_t n = ::read(c.fd.get(), chunk, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) finish(t, c);
      return false;
    }
    if (n == 0) {  // the peer finished without a line feed: answer what came
      if (c.in.empty() || peer_gone(c.fd.get())) {
        finish(t, c);
        return false;
      }
      answer(t, c, reply_to(c.in, start));
      return true;
    }
    const std::size_t before = c.in.size();
    grow(t, c, before + static_cast<std::size_t>(n));
    c.in.append(chunk, static_cast<std::size_t>(n));
    std::size_t line_feed = c.in.find('\n', before);
    if (line_feed != std::string::npos) {
      c.in.resize(line_feed);
      answer(t, c, reply_to(c.in, start));
      return true;
    }
    if (c.in.size() > line_limit) {
      answer(t, c, reply_too_long());
      return true;
    }
  }
}

void give_output(table& t, connection& c) {
  while (c.sent < c.out.size()) {
    ssize_t n =
        ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) finish(t, c);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  finish(t, c);
}

// Moves c on as far as it goes without blocking; true when a reply was
// composed, the one costly part.
bool step(table& t, connection& c, const start_state& start) {
  const bool composed = c.out.empty() && take_input(t, c, start);
  if (!c.done && !c.out.empty()) give_output(t, c);
  return composed;
}

// Accepts the connections waiting, a bounded batch so a flood cannot hold
// the loop here, and serves each at once: a relay writes its request as it
// connects, so it is usually here already.
void take_newcomers(table& t, int listener, const start_state& start,
                    std::int64_t& last_activity) {
  for (std::size_t taken = 0; taken < connection_limit; ++taken) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if ((errno == EMFILE || errno == ENFILE) && evict_oldest(t, nullptr)) continue;
      return;
    }
    unique_fd peer(fd);
    last_activity = now_ms();
    if (!peer_is_own_user(peer.get())) continue;  // closed unanswered
    if (t.live >= connection_limit) evict_oldest(t, nullptr);
    connection& c = t.open.emplace_back();
    c.fd = std::move(peer);
    c.deadline = last_activity + connection_timeout_ms;
    ++t.live;
    recharge(t, c);
    step(t, c, start);
  }
}

}  // namespace

int serve(place& where, const start_state& start, std::int64_t idle_ms) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  unique_fd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return 1;

  table t;
  std::int64_t last_activity = now_ms();
  std::vector<pollfd> watched;
  for (;;) {
    const std::int64_t now = now_ms();
    int timeout = -1;
    for (auto it = t.open.begin(); it != t.open.end();) {
      if (!it->done && now >= it->deadline) finish(t, *it);
      if (it->done) {
        it = t.open.erase(it);
        last_activity = now;
        continue;
      }
      std::int64_t left = it->deadline - now;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      ++it;
    }
    if (idle_ms > 0 && t.live == 0) {
      std::int64_t left = last_activity + idle_ms - now;
      if (left <= 0) break;  // nobody came for idle_ms: a launched daemon goes away
      if (left > connection_timeout_ms) left = connection_timeout_ms;  // fits an int
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }

    watched.clear();
    watched.push_back({signals.get(), POLLIN, 0});
    watched.push_back({where.listener.get(), POLLIN, 0});
    for (const connection& c : t.open) {
      watched.push_back(
          {c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    if (watched[0].revents != 0) break;  // SIGTERM or SIGINT

    // Newcomers first, and again after each reply composed for the others,
    // so a relay that has just connected never waits behind a round of them.
    const bool arrivals = watched[1].revents != 0;
    const std::size_t polled = watched.size() - 2;
    if (arrivals) take_newcomers(t, where.listener.get(), start, last_activity);
    auto it = t.open.begin();
    for (std::size_t i = 0; i < polled; ++i, ++it) {
      connection& c = *it;
      if (watched[i + 2].revents == 0 || c.done) continue;
      if (step(t, c, start)) {
        take_newcomers(t, where.listener.get(), start, last_activity);
      }
    }
  }
  return 0;
}

}  // namespace standin
