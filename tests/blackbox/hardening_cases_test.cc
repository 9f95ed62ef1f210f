// The relay against a hostile neighbourhood: a shared /tmp where another user
// may have laid out the endpoint's folders, daemons that hold connect and send
// to stretch a try, and a pipe quota that a relay must not eat into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "tests/blackbox/checks.h"
#include "tests/blackbox/relay_process.h"
#include "tests/support/environment.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/socket.h"
#include "tests/support/test_daemon.h"

namespace blackbox {
namespace {

using relay_test::daemon_script;
using relay_test::error_object;
using relay_test::test_daemon;

// --- the /tmp fallback

// /tmp/corvanthel-NAME for a name no one else uses, removed with all it holds
// (whoever owns it by then) at the end.
class fallback_home {
 public:
  fallback_home()
      : user_("relay-test-" + std::to_string(getpid()) + "-" +
              std::to_string(clock_ms())),
        top_("/tmp/corvanthel-" + user_) {}
  ~fallback_home() {
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
    for (const std::string& p : extra_) std::filesystem::remove_all(p, ignored);
  }
  const std::string& user() const { return user_; }
  const std::string& top() const { return top_; }
  std::string folder() const { return top_ + "/corvanthel"; }
  std::string socket_path() const { return folder() + "/browser.sock"; }
  // Somewhere else in /tmp, also removed at the end.
  std::string elsewhere(const std::string& name) {
    extra_.push_back(top_ + "-" + name);
    return extra_.back();
  }

 private:
  std::string user_, top_;
  std::vector<std::string> extra_;
};

bool make_private_folder(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0700) == 0;
}

// How the hostile layout differs from the sound one: /tmp/corvanthel-NAME and
// its corvanthel/ folder, both 0700 and ours, with the daemon's socket in it.
enum class layout {
  sound,
  top_owned_by_other,
  folder_owned_by_other,
  top_group_writable,
  folder_other_writable,
  top_is_link,
  folder_is_link,
  socket_is_link,
};

struct fallback_case {
  const char* name;
  layout how;
  bool reached;
};

void PrintTo(const fallback_case& c, std::ostream* os) { *os << c.name; }

class fallback_table : public testing::TestWithParam<fallback_case> {};

// A daemon of our own user answers at the end of the path in every layout, so
// only the check of the folders and the socket stands between it and the
// request.
TEST_P(fallback_table, request_goes_only_through_private_folders_of_our_own) {
  const fallback_case& c = GetParam();
  if (geteuid() != 0 &&
      (c.how == layout::top_owned_by_other || c.how == layout::folder_owned_by_other)) {
    GTEST_SKIP() << "needs root to give a folder to another user";
  }
  fallback_home home;
  // Where the links lead: a sound layout of our own, elsewhere in /tmp.
  const std::string real_top = home.elsewhere("real");
  const std::string other_socket = home.elsewhere("other.sock");

  std::optional<test_daemon> daemon;
  std::optional<test_daemon> other;
  switch (c.how) {
    case layout::top_is_link:
      ASSERT_TRUE(make_private_folder(real_top));
      ASSERT_TRUE(make_private_folder(real_top + "/corvanthel"));
      ASSERT_EQ(symlink(real_top.c_str(), home.top().c_str()), 0);
      break;
    case layout::folder_is_link:
      ASSERT_TRUE(make_private_folder(home.top()));
      ASSERT_TRUE(make_private_folder(real_top));
      ASSERT_EQ(symlink(real_top.c_str(), home.folder().c_str()), 0);
      break;
    default:
      ASSERT_TRUE(make_private_folder(home.top()));
      ASSERT_TRUE(make_private_folder(home.folder()));
  }
  if (c.how == layout::socket_is_link) {
    // Another service of the same user, which would pass the peer check.
    other.emplace(other_socket, daemon_script{.echo = true});
    ASSERT_EQ(symlink(other_socket.c_str(), home.socket_path().c_str()), 0);
  } else {
    daemon.emplace(home.socket_path(), daemon_script{.echo = true});
  }
  switch (c.how) {
    case layout::top_owned_by_other:
      ASSERT_EQ(chown(home.top().c_str(), 65534, 65534), 0);
      break;
    case layout::folder_owned_by_other:
      ASSERT_EQ(chown(home.folder().c_str(), 65534, 65534), 0);
      break;
    case layout::top_group_writable:
      ASSERT_EQ(chmod(home.top().c_str(), 0770), 0);
      break;
    case layout::folder_other_writable:
      ASSERT_EQ(chmod(home.folder().c_str(), 0702), 0);
      break;
    default:
      break;
  }

  relay_process relay({{"USER", home.user()}});
  const std::int64_t start = clock_ms();
  ASSERT_TRUE(relay.write_frame(R"({"id":"t1","op":"ping"})"));
  std::optional<std::string> reply = relay.read_frame(10000);
  const std::int64_t elapsed = clock_ms() - start;
  ASSERT_TRUE(reply.has_value()) << "no reply frame";
  if (c.reached) {
    EXPECT_TRUE(same_bytes(
        *reply, versioned(R"({"hv":"@VERSION@","got":{"id":"t1","op":"ping"}})")));
  } else {
    // As with no daemon: three tries, then "notrunning".
    EXPECT_TRUE(same_bytes(*reply, error_object("\"id\":\"t1\",", "notrunning")));
    EXPECT_GE(elapsed, 450);
    EXPECT_LE(elapsed, 1500);
  }
  expect_quiet_end(relay);

  const int reached_connections = c.reached ? 1 : 0;
  if (daemon) {
    EXPECT_EQ(daemon->connections(), reached_connections);
  }
  if (other) {
    EXPECT_EQ(other->connections(), 0) << "the linked socket was reached";
  }
}

INSTANTIATE_TEST_SUITE_P(
    hardening_tmp, fallback_table,
    testing::Values(
        fallback_case{"sound_layout_reached", layout::sound, true},
        fallback_case{"top_owned_by_other", layout::top_owned_by_other, false},
        fallback_case{"folder_owned_by_other", layout::folder_owned_by_other, false},
        fallback_case{"top_group_writable", layout::top_group_writable, false},
        fallback_case{"folder_other_writable", layout::folder_other_writable, false},
        fallback_case{"top_is_link", layout::top_is_link, false},
        fallback_case{"folder_is_link", layout::folder_is_link, false},
        fallback_case{"socket_is_link", layout::socket_is_link, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's own runtime directory is trusted as it is: a socket there that
// is a link to another of the user's sockets is still followed.
TEST(hardening_runtime_dir, socket_link_is_followed) {
  runtime_dir dir;
  fallback_home home;
  const std::string target = home.elsewhere("target.sock");
  test_daemon daemon(target, {.echo = true});
  ASSERT_EQ(symlink(target.c_str(), dir.socket_path().c_str()), 0);

  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}});
  ASSERT_TRUE(relay.write_frame(R"({"id":2})"));
  std::optional<std::string> reply = relay.read_frame(10000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(same_bytes(*reply, versioned(R"({"hv":"@VERSION@","got":{"id":2}})")));
  expect_quiet_end(relay);
  EXPECT_EQ(daemon.connections(), 1);
}

// --- one bound for connect and send

// A daemon whose queue of pending connections is full, so that a connect
// waits, that takes every pending connection after accept_after_ms (never,
// when negative) and never reads from any of them.
class late_acceptor {
 public:
  late_acceptor(const std::string& path, int accept_after_ms) {
    listener_ = relay_test::listen_at(path, 0);
    ok_ = listener_.valid();
    // Fill the queue: connects that do not wait, until one would.
    while (ok_) {
      unique_fd filler = relay_test::connect_to(path, true);
      if (!filler.valid()) break;
      held_.push_back(std::move(filler));
    }
    stop_ = relay_test::open_pipe();
    ok_ = ok_ && !held_.empty() && stop_.read_end.valid();
    if (ok_) thread_ = std::thread([this, accept_after_ms] { serve(accept_after_ms); });
  }
  ~late_acceptor() {
    if (thread_.joinable()) {
      char byte = 0;
      (void)!write(stop_.write_end.get(), &byte, 1);
      thread_.join();
    }
    held_.clear();
    stop_ = {};
    listener_ = unique_fd();
  }
  bool ok() const { return ok_; }
  // clock_ms() when the pending connections were taken; 0 before.
  std::int64_t accepted_at() const { return accepted_at_.load(); }

 private:
  void serve(int accept_after_ms) {
    pollfd stop{stop_.read_end.get(), POLLIN, 0};
    if (accept_after_ms < 0 || poll(&stop, 1, accept_after_ms) != 0) return;
    accepted_at_ = clock_ms();
    // Take what is pending now and what comes after, until stopped.
    pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {stop_.read_end.get(), POLLIN, 0}};
    while (poll(ready, 2, -1) > 0 && ready[1].revents == 0) {
      unique_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.valid()) held_.push_back(std::move(fd));
    }
  }

  unique_fd listener_;
  relay_test::pipe_ends stop_;
  bool ok_ = false;
  std::vector<unique_fd> held_;  // fillers, then every accepted connection
  std::atomic<std::int64_t> accepted_at_{0};
  std::thread thread_;
};

struct hold_case {
  const char* name;
  int accept_after_ms;  // negative: never
  std::size_t request_bytes;
};

void PrintTo(const hold_case& c, std::ostream* os) { *os << c.name; }

class hold_table : public testing::TestWithParam<hold_case> {};

// Whatever part of the try the daemon holds, the request is answered "busy"
// 9 s after it was taken up, never sooner, and not much later.
TEST_P(hold_table, busy_nine_seconds_after_the_try_began) {
  const hold_case& c = GetParam();
  runtime_dir dir;
  late_acceptor daemon(dir.socket_path(), c.accept_after_ms);
  ASSERT_TRUE(daemon.ok());
  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}});

  std::string request = "{\"id\":\"h\",\"p\":\"";
  request += std::string(c.request_bytes - request.size() - 2, 'r') + "\"}";
  const std::int64_t start = clock_ms();
  ASSERT_TRUE(relay.write_frame(request));
  std::optional<std::string> reply = relay.read_frame(30000);
  const std::int64_t elapsed = clock_ms() - start;
  ASSERT_TRUE(reply.has_value()) << "no reply frame";
  EXPECT_TRUE(same_bytes(*reply, error_object("\"id\":\"h\",", "busy")));
  EXPECT_GE(elapsed, 9000);
  EXPECT_LE(elapsed, 10500);
  if (c.accept_after_ms > 0) {
    EXPECT_GE(daemon.accepted_at() - start, c.accept_after_ms - 50)
        << "the connect did not wait";
  }
  expect_quiet_end(relay);
}

INSTANTIATE_TEST_SUITE_P(
    hardening_send_bound, hold_table,
    testing::Values(hold_case{"accepts_late_never_reads", 5000, 1000000},
                    hold_case{"accepts_at_once_never_reads", 0, 1000000},
                    hold_case{"never_accepts", -1, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the pipe quota

int pipe_size(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

// A relay holds pipes of the size they came with while it serves small
// messages, also after a large request and a large reply have passed.
TEST(hardening_pipes, keep_their_size_between_messages) {
  relay_test::pipe_ends probe = relay_test::open_pipe();
  ASSERT_TRUE(probe.read_end.valid());
  const int standard = pipe_size(probe.read_end.get());
  probe = {};
  ASSERT_GT(standard, 0);

  runtime_dir dir;
  test_daemon daemon(dir.socket_path(), {.echo = true});
  relay_test::child relay =
      relay_test::spawn({relay_test::relay_program},
                        relay_test::relay_environment({{"XDG_RUNTIME_DIR", dir.path()}}));
  ASSERT_GT(relay.pid, 0);

  const std::string large = "{\"p\":\"" + std::string(999000, 'r') + "\"}";
  const std::string sequence[] = {R"({"id":1})", R"({"id":2})", large, R"({"id":3})"};
  for (const std::string& request : sequence) {
    ASSERT_TRUE(write_all(relay.in.get(), relay_test::frame(request).data(),
                          relay_test::frame(request).size()) == 0);
    std::string reply;
    ASSERT_TRUE(relay_test::read_frame(relay.out.get(), reply, 10000));
    EXPECT_GT(reply.size(), request.size());
    if (request.size() < 100) {
      EXPECT_EQ(pipe_size(relay.in.get()), standard) << "after " << request;
      EXPECT_EQ(pipe_size(relay.out.get()), standard) << "after " << request;
    }
  }
  relay.in = unique_fd();
  EXPECT_EQ(relay_test::wait_for(relay.pid, 10000), 0);
  relay.out = unique_fd();
}

}  // namespace
}  // namespace blackbox
