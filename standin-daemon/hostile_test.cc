// The stand-in under hostile peers: many connections at once that never
// finish an exchange, while a relay on real pipes asks it for replies. Run
// alone (they take both cores), they print what they measured.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "standin-daemon/standin.h"
#include "standin-daemon/standin_fixture.h"
#include "tests/support/proc_files.h"

namespace {

using namespace standin_test;

// Peers that never finish an exchange: 1,000 connections at once that send
// nothing; or a line without end, or a long request whose reply they never
// read (reopened whenever the daemon drops one before it is all sent); or
// half a request before they close (again and again).
enum class hostile { silent, endless_line, unread_reply, half_closed };

struct hostile_case {
  const char* name;
  hostile kind;
};
void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

constexpr int hostile_peers = 1000;

class harasser {
 public:
  harasser(std::string path, hostile kind) : path_(std::move(path)), kind_(kind) {
    thread_ = std::thread([this] { run(); });
  }
  ~harasser() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections made and bytes sent so far.
  long opened() const { return opened_; }
  long long sent() const { return sent_; }

 private:
  void open(unique_fd& peer) {
    peer = connect_unix(path_.c_str(), SOCK_NONBLOCK);
    if (peer.valid()) ++opened_;
    if (kind_ == hostile::half_closed && peer.valid()) {
      ::send(peer.get(), "{\"op\":\"echo\",\"id\":", 18, MSG_NOSIGNAL);
      peer = unique_fd();
    }
  }

  void run() {
    std::vector<unique_fd> peers(hostile_peers);
    std::vector<std::size_t> offsets(hostile_peers, 0);
    for (unique_fd& peer : peers) open(peer);
    const std::string chunk(65536, 'x');
    // An echo whose reply is as long, for peers that never read it.
    const std::string request =
        R"({"op":"echo","p":")" + std::string(900000, 'x') + "\"}\n";
    while (!stop_) {
      if (kind_ == hostile::silent) {
        pause_ms(5);
        continue;
      }
      bool moved = false;
      if (kind_ == hostile::half_closed) {
        for (unique_fd& peer : peers) open(peer);
        continue;
      }
      for (std::size_t i = 0; i < peers.size(); ++i) {
        const std::string_view rest = kind_ == hostile::endless_line
                                          ? std::string_view(chunk)
                                          : std::string_view(request).substr(offsets[i]);
        if (!peers[i].valid() || rest.empty()) continue;  // all sent: reply unread
        const ssize_t n = ::send(peers[i].get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
          sent_ += n;
          offsets[i] += static_cast<std::size_t>(n);
          moved = true;
        } else if (errno != EAGAIN) {
          peers[i] = unique_fd();  // dropped or answered
        }
      }
      // Those dropped come again once the others have had their turn.
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (!peers[i].valid() &&
            (kind_ == hostile::endless_line || offsets[i] < request.size())) {
          open(peers[i]);
          offsets[i] = 0;
        }
      }
      if (!moved) pause_ms(1);
    }
  }

  std::string path_;
  hostile kind_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};

const hostile_case hostile_cases[] = {
    {"silent", hostile::silent},
    {"endless_line", hostile::endless_line},
    {"unread_reply", hostile::unread_reply},
    {"half_closed", hostile::half_closed},
};

class standin_hostile : public testing::TestWithParam<hostile_case> {};

// The daemon's descriptors once the count has held still for 200 ms: a
// connection just answered may not be closed yet.
int settled_fd_count(pid_t pid) {
  int count = relay_test::fd_count(pid);
  for (int still = 0; still < 10;) {
    pause_ms(20);
    const int now = relay_test::fd_count(pid);
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

// Waits up to timeout_ms for the daemon to hold count descriptors for 300 ms
// on end (connections still queued to it come and go before); the time it
// took, or -1.
std::int64_t back_to(pid_t pid, int count, std::int64_t timeout_ms) {
  const std::int64_t start = now_ms();
  std::int64_t since = -1;
  while (now_ms() < start + timeout_ms) {
    if (relay_test::fd_count(pid) != count) {
      since = -1;
    } else if (since < 0) {
      since = now_ms();
    } else if (now_ms() - since >= 300) {
      return since - start;
    }
    pause_ms(5);
  }
  return -1;
}

TEST_P(standin_hostile, a_relay_is_still_served) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < hostile_peers + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, hostile_peers + 64);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < hostile_peers + 64) GTEST_SKIP() << "too few descriptors";

  daemon_run d;
  d.start_serving();
  ASSERT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid);
  const int descriptors = settled_fd_count(d.pid);
  const long start_kib = relay_test::status_kib(d.pid, "VmHWM");

  harasser peers(d.socket_path, GetParam().kind);
  // Requests worth four times the daemon's 16 MiB budget before the relay
  // comes. Figures of their own, not the daemon's constants: a budget or cap
  // set wrong there must not move the bounds it is held to.
  const bool bulky = GetParam().kind == hostile::endless_line ||
                     GetParam().kind == hostile::unread_reply;
  constexpr long long budget_bytes = 16LL << 20;
  relay_test::wait_until(10000, [&] {
    return peers.opened() >= hostile_peers && (!bulky || peers.sent() >= 4 * budget_bytes);
  });

  // Requests over two seconds, while the peers go on; before each, the
  // descriptors the daemon holds while they are connected.
  relay_test::relay_process relay({RELAY_PATH}, relay_test::relay_environment(d.env()));
  std::int64_t slowest = 0;
  int most_descriptors = 0;
  for (int i = 0; i < 20; ++i) {
    pause_ms(100);
    most_descriptors = std::max(most_descriptors, relay_test::fd_count(d.pid));
    const std::string request = R"({"op":"echo","id":)" + std::to_string(i) + "}";
    const std::int64_t sent = now_ms();
    ASSERT_TRUE(relay.write_frame(request));
    std::optional<std::string> body = relay.read_frame(20000);
    slowest = std::max(slowest, now_ms() - sent);
    ASSERT_TRUE(body) << "no reply to request " << i;
    json reply = json::parse(*body, nullptr, false);
    ASSERT_EQ(reply["ok"], true) << *body;  // the daemon's answer, not the relay's
    EXPECT_EQ(reply["id"], i);
    EXPECT_EQ(reply["request"]["id"], i);
  }
  EXPECT_EQ(relay.finish(), 0);
  const long opened = peers.opened();
  peers.stop();

  // Every connection the peers left is closed in the end, once the daemon
  // has worked through those still queued.
  const std::int64_t closed = back_to(d.pid, descriptors, 20000);
  EXPECT_GE(closed, 0) << relay_test::fd_count(d.pid) << " descriptors, " << descriptors
                       << " before";

  const long peak_kib = relay_test::status_kib(d.pid, "VmHWM");
  std::printf(
      "%s: %ld connections, %lld MiB sent; at most %d descriptors while they were "
      "connected (%d before); slowest reply %lld ms; all closed %lld ms after the "
      "peers; VmHWM %ld KiB (%ld at start)\n",
      GetParam().name, opened, peers.sent() >> 20, most_descriptors, descriptors,
      static_cast<long long>(slowest), static_cast<long long>(closed), peak_kib,
      start_kib);
  // 256 connections at once, the relay's among them, and one more just taken
  // before the oldest gives way to it.
  EXPECT_LE(most_descriptors, descriptors + 256 + 1);
#if !defined(__SANITIZE_ADDRESS__)
  // Twice the 16 MiB budget: the budget itself, and the allocator's slack.
  EXPECT_LE(peak_kib, start_kib + static_cast<long>(2 * budget_bytes / 1024));
#endif
  EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid);
}

INSTANTIATE_TEST_SUITE_P(each, standin_hostile, testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
