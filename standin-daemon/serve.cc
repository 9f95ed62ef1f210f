// The serving loop: one thread, one poll over the listener, the signal
// descriptor, the log and every open connection.
//
// What peers can make it hold is bounded: connection_limit connections, each
// for at most connection_timeout_ms, with at most buffer_budget bytes of
// buffers between them. Past a bound the oldest connection is dropped, since
// a relay writes its request the moment it connects and reads its reply at
// once: whatever has been sitting longest is the least likely to be one.
//
// A scripted step may hold a connection after its request: waiting to act,
// or silent. It is then watched only for the peer leaving.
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
  long pid = 0;     // the peer's, for the log
  std::string in;   // bytes of the request line so far; the line while a step waits
  std::string out;  // the reply and its line feed, once known
  std::size_t sent = 0;
  std::int64_t deadline = 0;
  std::size_t charged = 0;  // buffer bytes counted in table::held
  bool done = false;
  bool asked = false;         // its request line has come
  bool too_long = false;      // and was longer than line_limit
  std::int64_t asked_at = 0;  // when
  const step* waiting = nullptr;  // a step to take at due
  std::int64_t due = 0;
  bool silent = false;
  bool peer_stopped_writing = false;  // while held: no more to read
};

// The connections, oldest first. Done ones are closed and empty; the loop
// forgets them before its next poll.
struct table {
  std::list<connection> open;
  std::size_t live = 0;  // not done
  std::size_t held = 0;  // buffer capacity of them all
};

// A connection held after its request, answered or not later.
bool held(const connection& c) { return c.waiting != nullptr || c.silent; }

bool peer_is_own_user(int fd, long& pid) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  pid = peer.pid;
  return size == sizeof peer && peer.uid == ::geteuid();
}

// A peer that has closed both ways, not only its writing end: no reply could
// reach it, so none is composed.
bool peer_gone(int fd) {
  pollfd state{fd, POLLOUT, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

class server {
 public:
  server(const start_state& start, serving& how) : start_(start), how_(how) {}

  table t;

  void recharge(connection& c) {
    t.held -= c.charged;
    c.charged = c.in.capacity() + c.out.capacity();
    t.held += c.charged;
  }

  void finish(connection& c) {
    if (c.done) return;
    c.done = true;
    --t.live;
    c.fd = unique_fd();
    std::string().swap(c.in);
    std::string().swap(c.out);
    t.held -= c.charged;
    c.charged = 0;
  }

  // Ends a connection that had asked and is not answered in full; the log says so.
  void drop(connection& c, const std::string& why) {
    if (c.done) return;
    if (c.asked) how_.log.line(c.pid, "--", why);
    finish(c);
  }

  // Drops the oldest open connection other than keep; false when none is left.
  bool evict_oldest(const connection* keep) {
    for (connection& c : t.open) {
      if (!c.done && &c != keep) {
        drop(c, "dropped, unanswered, to make room for newer connections");
        return true;
      }
    }
    return false;
  }

  // Drops the oldest others until c's buffers may hold bytes in all.
  void make_room(connection& c, std::size_t bytes) {
    while (t.held - c.charged + bytes > buffer_budget && evict_oldest(&c)) {
    }
  }

  void answer(connection& c, const std::string& reply) {
    how_.log.line(c.pid, "<-", reply);
    std::string().swap(c.in);
    recharge(c);
    make_room(c, reply.size() + 1);
    c.out.reserve(reply.size() + 1);  // exactly: appending could double it
    c.out.append(reply);
    c.out.push_back('\n');
    recharge(c);
  }

  // Room in c.in for size bytes, growing by doubling up to one byte past the
  // line limit, which is all a line may ever need.
  void grow(connection& c, std::size_t size) {
    const std::size_t capacity = c.in.capacity();
    if (size <= capacity) return;
    const std::size_t wanted = std::min(std::max(size, 2 * capacity), line_limit + 1);
    make_room(c, wanted + c.out.capacity());
    c.in.reserve(wanted);
    recharge(c);
  }

  std::string usual_reply(const connection& c) {
    return c.too_long ? reply_too_long() : reply_to(c.in, start_);
  }

  // What a step does once its wait is over. True when a reply was composed.
  bool act(connection& c, const step& s) {
    switch (s.what) {
      case action::answer:
        answer(c, usual_reply(c));
        return true;
      case action::reply:
        answer(c, s.text);
        return true;
      case action::bytes:
        answer(c, reply_of_size(c.in, s.size));
        return true;
      case action::close:
        if (s.wait_ms > 0) how_.log.line(c.pid, "--", "closed without a reply");
        finish(c);
        return false;
      case action::silent:
        c.silent = true;
        std::string().swap(c.in);
        recharge(c);
        return false;
    }
    return false;
  }

  // A whole request line is in c.in (or its start, when too_long): the
  // script's next step, or the usual reply. True when a reply was composed.
  bool on_request(connection& c, bool too_long) {
    c.asked = true;
    c.too_long = too_long;
    c.asked_at = now_ms();
    how_.log.line(c.pid, "->", c.in, too_long);
    const step* s = how_.replies.take();
    if (s == nullptr && !how_.replies.steps.empty() && !ran_out_noted_) {
      ran_out_noted_ = true;
      how_.log.line(c.pid, "--", "the script has run out: the usual replies from here on");
    }
    if (s != nullptr) how_.log.line(c.pid, "--", "step " + std::to_string(s->number) +
                                                    ": " + s->written);
    if (s == nullptr) {
      answer(c, usual_reply(c));
      return true;
    }
    if (s->wait_ms > 0) {
      c.waiting = s;
      c.due = c.asked_at + s->wait_ms;
      return false;
    }
    return act(c, *s);
  }

  // Takes what the peer sent; composes the reply once the line is complete.
  // True when it did.
  bool take_input(connection& c) {
    char chunk[65536];
    for (;;) {
      // Never more than one byte past the limit: enough to know it was passed.
      const std::size_t room = std::min(sizeof chunk, line_limit + 1 - c.in.size());
      ssize_t n = ::read(c.fd.get(), chunk, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) finish(c);
        return false;
      }
      if (n == 0) {  // the peer finished without a line feed: answer what came
        if (c.in.empty() || peer_gone(c.fd.get())) {
          finish(c);
          return false;
        }
        return on_request(c, false);
      }
      const std::size_t before = c.in.size();
      grow(c, before + static_cast<std::size_t>(n));
      c.in.append(chunk, static_cast<std::size_t>(n));
      std::size_t line_feed = c.in.find('\n', before);
      if (line_feed != std::string::npos) {
        c.in.resize(line_feed);
        return on_request(c, false);
      }
      if (c.in.size() > line_limit) return on_request(c, true);
    }
  }

  // A held connection became readable: bytes past the request are dropped,
  // and a peer that has gone ends it.
  void watch_peer(connection& c) {
    char chunk[4096];
    ssize_t n = ::read(c.fd.get(), chunk, sizeof chunk);
    if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
      return;
    if (n == 0 && !peer_gone(c.fd.get())) {
      c.peer_stopped_writing = true;  // it may still read a reply
      return;
    }
    drop(c, "the peer closed after " + std::to_string(now_ms() - c.asked_at) +
                " ms, before any reply");
  }

  void give_output(connection& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent,
                         MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          drop(c, "the peer closed after " + std::to_string(c.sent) + " of " +
                      std::to_string(c.out.size() - 1) + " reply bytes");
        }
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
    finish(c);
  }

  // Moves c on as far as it goes without blocking; true when a reply was
  // composed, the one costly part.
  bool advance(connection& c) {
    if (held(c)) {
      watch_peer(c);
      return false;
    }
    const bool composed = c.out.empty() && take_input(c);
    if (!c.done && !c.out.empty()) give_output(c);
    return composed;
  }

  // Accepts the connections waiting, a bounded batch so a flood cannot hold
  // the loop here, and serves each at once: a relay writes its request as it
  // connects, so it is usually here already.
  void take_newcomers(int listener, std::int64_t& last_activity) {
    for (std::size_t taken = 0; taken < connection_limit; ++taken) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if ((errno == EMFILE || errno == ENFILE) && evict_oldest(nullptr)) continue;
        return;
      }
      unique_fd peer(fd);
      last_activity = now_ms();
      long pid = 0;
      if (!peer_is_own_user(peer.get(), pid)) continue;  // closed unanswered
      if (t.live >= connection_limit) evict_oldest(nullptr);
      connection& c = t.open.emplace_back();
      c.fd = std::move(peer);
      c.pid = pid;
      c.deadline = last_activity + connection_timeout_ms;
      ++t.live;
      recharge(c);
      advance(c);
    }
  }

  // The steps whose wait is over act; returns the poll timeout the rest
  // need (-1: none), and forgets connections that are done.
  int sweep(std::int64_t& last_activity) {
    const std::int64_t now = now_ms();
    int timeout = -1;
    const auto within = [&timeout](std::int64_t left) {
      if (left < 0) left = 0;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    };
    for (auto it = t.open.begin(); it != t.open.end();) {
      connection& c = *it;
      if (!c.done && c.waiting != nullptr && now >= c.due) {
        const step& s = *c.waiting;
        c.waiting = nullptr;
        if (act(c, s) && !c.done) give_output(c);
      }
      if (!c.done && now >= c.deadline) {
        drop(c, "dropped after " + std::to_string(connection_timeout_ms) +
                    " ms open, unanswered");
      }
      if (c.done) {
        it = t.open.erase(it);
        last_activity = now;
        continue;
      }
      within(c.deadline - now);
      if (c.waiting != nullptr) within(c.due - now);
      ++it;
    }
    return timeout;
  }

 private:
  const start_state& start_;
  serving& how_;
  bool ran_out_noted_ = false;
};

}  // namespace

int serve(place& where, const start_state& start, serving& how) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  unique_fd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return 1;

  server s(start, how);
  table& t = s.t;
  std::int64_t last_activity = now_ms();
  std::vector<pollfd> watched;
  constexpr std::size_t first_connection = 3;  // after signals, listener, log
  for (;;) {
    int timeout = s.sweep(last_activity);
    if (how.idle_ms > 0 && t.live == 0) {
      std::int64_t left = last_activity + how.idle_ms - now_ms();
      if (left <= 0) break;  // nobody came for idle_ms: a launched daemon goes away
      if (left > connection_timeout_ms) left = connection_timeout_ms;  // fits an int
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }

    watched.clear();
    watched.push_back({signals.get(), POLLIN, 0});
    watched.push_back({where.listener.get(), POLLIN, 0});
    watched.push_back({how.log.pending() ? how.log.fd() : -1, POLLOUT, 0});
    for (const connection& c : t.open) {
      short events = POLLOUT;
      if (held(c)) {
        events = c.peer_stopped_writing ? 0 : POLLIN;  // hangups come anyway
      } else if (c.out.empty()) {
        events = POLLIN;
      }
      watched.push_back({c.fd.get(), events, 0});
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    if (watched[0].revents != 0) break;  // SIGTERM or SIGINT
    if (watched[2].revents != 0) how.log.flush();

    // Newcomers first, and again after each reply composed for the others,
    // so a relay that has just connected never waits behind a round of them.
    const bool arrivals = watched[1].revents != 0;
    const std::size_t polled = watched.size() - first_connection;
    if (arrivals) s.take_newcomers(where.listener.get(), last_activity);
    auto it = t.open.begin();
    for (std::size_t i = 0; i < polled; ++i, ++it) {
      connection& c = *it;
      if (watched[i + first_connection].revents == 0 || c.done) continue;
      if (s.advance(c)) s.take_newcomers(where.listener.get(), last_activity);
    }
  }
  how.log.flush();
  return 0;
}

}  // namespace standin
