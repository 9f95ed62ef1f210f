// Load and soak: many requests through one relay with its descriptors and
// memory flat, many relays at once against one daemon, daemons that die or
// reset mid-exchange, and a browser that goes away mid-reply.
//
// SOAK_REQUESTS sets the length of the long run (default 100,000, at least
// 20,000); the figures go to standard output.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/support/daemon_process.h"
#include "tests/support/environment.h"
#include "tests/support/folders.h"
#include "tests/support/frames.h"
#include "tests/support/proc_files.h"
#include "tests/support/process.h"
#include "tests/support/test_daemon.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

long soak_requests() {
  const char* text = std::getenv("SOAK_REQUESTS");
  if (text != nullptr && text[0] != '\0') return std::strtol(text, nullptr, 10);
  return SOAK_DEFAULT_REQUESTS;
}

bool write_whole(int fd, const std::string& data) {
  return write_all(fd, data.data(), data.size()) == 0;
}

class soak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(runtime_.path().empty());
    count_file_ = runtime_.path() + "/count";
  }
  // The relay's environment: the runtime directory, and the sanitizers'
  // settings when the test has them.
  std::vector<std::string> relay_env() const {
    return relay_test::bare_relay_environment({{"XDG_RUNTIME_DIR", runtime_.path()}});
  }
  // The test daemon with these options, counting the request lines it gets.
  void start_daemon(std::vector<std::string> options) {
    options.insert(options.begin(), relay_test::test_daemon_program);
    options.insert(options.end(), {"--count", count_file_});
    ASSERT_TRUE(daemon_.start(options, runtime_.path()));
  }

  relay_test::temp_dir runtime_;
  relay_test::daemon daemon_;
  std::string count_file_;
};

// One relay, many requests in a row: every reply right, the descriptors the
// same at every sample, resident memory flat once warmed up.
TEST_F(soak, many_requests_through_one_relay_stay_flat) {
  start_daemon({"--echo-line"});
  const long total = soak_requests();
  ASSERT_GE(total, 20000) << "SOAK_REQUESTS below 20,000 leaves nothing to compare";
  relay_test::child relay = relay_test::spawn({RELAY_PROGRAM}, relay_env());
  ASSERT_GT(relay.pid, 0);

  const long step = total / 10;
  long rss_warm = -1, rss_last = -1, warm_at = 0;
  int fds_first = -1;
  std::string reply;
  const auto start = clock_type::now();
  for (long i = 1; i <= total; ++i) {
    std::string body = "{\"id\":" + std::to_string(i) + ",\"op\":\"echo\",\"pad\":\"" +
                       std::string(static_cast<std::size_t>(i % 200), 'p') + "\"}";
    ASSERT_TRUE(write_whole(relay.in.get(), relay_test::frame(body))) << "request " << i;
    ASSERT_TRUE(relay_test::read_frame(relay.out.get(), reply, 20000))
        << "no reply to request " << i;
    ASSERT_EQ(reply, relay_test::stamped(body)) << "request " << i;
    if (i % step == 0) {
      // Between requests the relay holds only its standard descriptors.
      int fds = relay_test::fd_count(relay.pid);
      long rss = relay_test::rss_kib(relay.pid);
      if (fds_first < 0) fds_first = fds;
      EXPECT_EQ(fds, fds_first) << "descriptors after " << i << " requests";
      // Memory is compared from 10,000 requests on: by then the allocator
      // (and the sanitizers' quarantine of freed blocks) has settled.
      if (rss_warm < 0 && i >= 10000) {
        rss_warm = rss;
        warm_at = i;
      }
      rss_last = rss;
      std::printf("soak: %ld requests, %d descriptors, VmRSS %ld KiB\n", i, fds, rss);
    }
  }
  const double took = seconds_since(start);
  const long hwm = relay_test::status_kib(relay.pid, "VmHWM");
  relay.in = unique_fd();
  EXPECT_EQ(relay_test::wait_for(relay.pid, 10000), 0);
  relay.out = unique_fd();

  EXPECT_EQ(fds_first, 3);
  EXPECT_EQ(relay_test::count_of(count_file_), total) << "requests the daemon saw";
  EXPECT_LT(rss_last - rss_warm, 2048)
      << "VmRSS grew from " << rss_warm << " KiB after " << warm_at << " requests to "
      << rss_last << " KiB";
  std::printf(
      "soak: %ld requests in %.2f s (%.0f per second); VmRSS %ld KiB after %ld, "
      "%ld KiB at the end (growth %ld KiB), peak VmHWM %ld KiB; %d descriptors "
      "throughout\n",
      total, took, static_cast<double>(total) / took, rss_warm, warm_at, rss_last,
      rss_last - rss_warm, hwm, fds_first);
}

// Many relays at once, each with a few requests, against one daemon: every
// request answered by the daemon, none with an error object.
TEST_F(soak, two_hundred_relays_at_once_all_answered) {
  constexpr int relays = 200;
  constexpr int per_relay = 5;
  const bool standin = std::string(STANDIN_PROGRAM) != "";
  if (standin) {
    ASSERT_TRUE(daemon_.start({STANDIN_PROGRAM}, runtime_.path()));
  } else {
    start_daemon({"--echo-line"});
  }

  std::vector<relay_test::child> all;
  const auto start = clock_type::now();
  for (int r = 0; r < relays; ++r) {
    all.push_back(relay_test::spawn({RELAY_PROGRAM}, relay_env()));
    ASSERT_GT(all.back().pid, 0);
  }
  for (int r = 0; r < relays; ++r) {
    std::string input;
    for (int k = 0; k < per_relay; ++k) {
      input += relay_test::frame("{\"id\":" + std::to_string(r * 100 + k) +
                                 ",\"op\":\"echo\"}");
    }
    ASSERT_TRUE(write_whole(all[r].in.get(), input));
    all[r].in = unique_fd();
  }

  // Read every relay's output until it ends.
  std::vector<std::string> out(relays);
  std::vector<bool> open(relays, true);
  int still_open = relays;
  while (still_open > 0 && seconds_since(start) < 120) {
    std::vector<pollfd> watch;
    std::vector<int> which;
    for (int r = 0; r < relays; ++r) {
      if (open[r]) {
        watch.push_back({all[r].out.get(), POLLIN, 0});
        which.push_back(r);
      }
    }
    if (::poll(watch.data(), watch.size(), 1000) <= 0) continue;
    for (std::size_t w = 0; w < watch.size(); ++w) {
      if (watch[w].revents == 0) continue;
      int r = which[w];
      char chunk[4096];
      ssize_t n = ::read(all[r].out.get(), chunk, sizeof chunk);
      if (n > 0) {
        out[r].append(chunk, static_cast<std::size_t>(n));
      } else {
        all[r].out = unique_fd();
        open[r] = false;
        --still_open;
      }
    }
  }
  const double took = seconds_since(start);
  ASSERT_EQ(still_open, 0) << "relays still writing after 120 s";

  int answered = 0;
  for (int r = 0; r < relays; ++r) {
    EXPECT_EQ(relay_test::wait_for(all[r].pid, 10000), 0) << "relay " << r;
    std::vector<std::string> replies;
    ASSERT_TRUE(relay_test::split_frames(out[r], replies)) << "relay " << r;
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(per_relay)) << "relay " << r;
    for (int k = 0; k < per_relay; ++k) {
      const std::string& reply = replies[k];
      const std::string id = "\"id\":" + std::to_string(r * 100 + k);
      EXPECT_EQ(reply.rfind(relay_test::versioned("{\"hv\":\"@VERSION@\","), 0), 0u)
          << reply;
      EXPECT_NE(reply.find(id), std::string::npos) << id << " missing in " << reply;
      EXPECT_EQ(reply.find("\"state\""), std::string::npos) << "error object: " << reply;
      if (standin) {
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
      }
      ++answered;
    }
  }
  std::printf("soak: %d relays at once, %d requests, all answered by the %s in %.2f s\n",
              relays, answered,
              standin ? "stand-in daemon corvanthel" : "test echo daemon", took);
}

// A daemon gone after half a line: the relay passes on the half it got, as
// the daemon's reply, and the next request finds no daemon.
TEST_F(soak, daemon_gone_mid_reply) {
  start_daemon({"--half-line", "--quit-after", "1"});
  const std::string body =
      "{\"id\":7,\"op\":\"echo\",\"data\":\"abcdefghijklmnopqrstuvwxyz\"}";
  const std::string half = body.substr(0, body.size() / 2);
  const std::string next = "{\"id\":8,\"op\":\"echo\"}";
  relay_test::run_result r =
      relay_test::run({RELAY_PROGRAM}, relay_env(),
                      relay_test::frame(body) + relay_test::frame(next), 30000);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> replies;
  ASSERT_TRUE(relay_test::split_frames(r.out, replies));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], relay_test::stamped(half));
  EXPECT_EQ(replies[1], relay_test::error_object("\"id\":8,", "notrunning"));
  EXPECT_EQ(relay_test::count_of(count_file_), 1);
}

// A daemon that resets each connection once it has the request: every try
// fails, the request is sent three times, and the answer is "notrunning".
TEST_F(soak, daemon_resetting_the_connection) {
  start_daemon({"--reset"});
  relay_test::run_result r =
      relay_test::run({RELAY_PROGRAM}, relay_env(),
                      relay_test::frame("{\"id\":9,\"op\":\"echo\"}"), 30000);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> replies;
  ASSERT_TRUE(relay_test::split_frames(r.out, replies));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], relay_test::error_object("\"id\":9,", "notrunning"));
  EXPECT_EQ(relay_test::count_of(count_file_), 3);
  // The three tries are 0, 150 and 350 ms apart.
  EXPECT_GT(r.seconds, 0.45);
  EXPECT_LT(r.seconds, 10.0);
}

// A browser that closes its end while a large reply is being written: the
// relay ends at once with status 0 and reads nothing more.
// The reply, 4 MB, is larger than the relay's widened pipe, so the relay is
// still writing it when the browser goes.
TEST_F(soak, browser_gone_mid_reply) {
  start_daemon({"--large", "4000000"});
  relay_test::child relay = relay_test::spawn({RELAY_PROGRAM}, relay_env());
  ASSERT_GT(relay.pid, 0);
  const std::string after = relay_test::frame("{\"id\":2,\"op\":\"echo\"}");
  ASSERT_TRUE(
      write_whole(relay.in.get(), relay_test::frame("{\"id\":1,\"op\":\"large\"}")));
  ASSERT_TRUE(write_whole(relay.in.get(), after));

  // Take the header and a little of the body, then go away.
  char head[1024];
  std::size_t got = 0;
  while (got < sizeof head) {
    pollfd watch{relay.out.get(), POLLIN, 0};
    ASSERT_GT(::poll(&watch, 1, 20000), 0) << "no reply began";
    ssize_t n = ::read(relay.out.get(), head + got, sizeof head - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  const auto closed = clock_type::now();
  relay.out = unique_fd();
  const int status = relay_test::wait_for(relay.pid, 5000);
  const double took = seconds_since(closed);
  EXPECT_EQ(status, 0) << "the relay did not end within 5 s of the browser going";

  // The next frame is still in the pipe, unread, and never reached the daemon.
  int unread = -1;
  ASSERT_EQ(ioctl(relay.in.get(), FIONREAD, &unread), 0);
  EXPECT_EQ(unread, static_cast<int>(after.size()));
  EXPECT_EQ(relay_test::count_of(count_file_), 1);
  relay.in = unique_fd();
  std::printf("soak: browser gone mid-reply: relay ended %.3f s after the close\n", took);
}

}  // namespace
