// The relay against daemons that answer, dawdle, vanish or misbehave: what the
// browser receives, when, and what the daemon saw.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "tests/blackbox/checks.h"
#include "tests/blackbox/relay_process.h"
#include "tests/support/test_daemon.h"

namespace blackbox {
namespace {

using relay_test::arrival;
using relay_test::daemon_script;
using relay_test::foreign_listener;
using relay_test::test_daemon;
using namespace std::string_literals;

constexpr std::size_t reply_limit = 8388608 - 4096;

// A JSON object of exactly n bytes.
std::string object_of(std::size_t n) {
  return "{\"x\":\"" + std::string(n - 8, 'a') + "\"}";
}

struct exchange_case {
  const char* name;
  daemon_script script;
  std::string request;              // the frame's body
  std::optional<std::string> line;  // what each request line holds, if not the request
  std::string reply;                // the reply frame's body
  int lines;                        // request lines the daemon received
  int connections;
  int min_ms;  // from writing the request to its reply
  int max_ms;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const exchange_case& c, std::ostream* os) { *os << c.name; }

daemon_script answers(std::vector<std::string> pieces) {
  return {.pieces = std::move(pieces)};
}
const daemon_script accept_read_close{};
const daemon_script silent{.hold = true};

// clang-format off
const exchange_case exchange_cases[] = {
    // Replies as the daemon writes them.
    {"pieces_joined", {.pieces = {"{\"a\"", ":1,", "\"b\":2}\n"}, .piece_gap_ms = 40},
     R"({"id":1})", {}, versioned(R"({"hv":"@VERSION@","a":1,"b":2})"), 1, 1, 0, 3000},
    {"first_of_two_lines", answers({"{\"a\":1}\n{\"b\":2}\n"}), R"({"id":1})", {},
     versioned(R"({"hv":"@VERSION@","a":1})"), 1, 1, 0, 3000},
    {"crlf_trimmed", answers({"{\"a\":1}\r\n"}), R"({"id":1})", {}, versioned(R"({"hv":"@VERSION@","a":1})"), 1, 1,
     0, 3000},
    {"zero_byte_kept", answers({"{\"a\":\"x\0y\"}\0\n"s}), R"({"id":1})", {},
     versioned("{\"hv\":\"@VERSION@\",\"a\":\"x\0y\"}\0"s), 1, 1, 0, 3000},
    {"close_without_line_feed", answers({"{\"a\":1} "}), R"({"id":1})", {},
     versioned(R"({"hv":"@VERSION@","a":1})"), 1, 1, 0, 3000},
    {"empty_object", answers({"{}\n"}), R"({"id":1})", {}, versioned(R"({"hv":"@VERSION@"})"), 1, 1, 0, 3000},
    {"already_stamped", answers({"{\"hv\":\"7\",\"a\":1}\n"}), R"({"id":1})", {},
     R"({"hv":"7","a":1})", 1, 1, 0, 3000},
    {"empty_reply", answers({"\n"}), R"({"id":1})", {}, "", 1, 1, 0, 3000},
    {"non_object_reply", answers({" [1,2]\t\n"}), R"({"id":1})", {}, "[1,2]", 1, 1, 0, 3000},
    {"zero_byte_reply", answers({"\0\n"s}), R"({"id":1})", {}, "\0"s, 1, 1, 0, 3000},
    {"reply_at_size_limit", answers({object_of(reply_limit) + "\n"}), R"({"id":1})", {},
     versioned("{\"hv\":\"@VERSION@\",") + object_of(reply_limit).substr(1), 1, 1, 0, 10000},

    // Requests as the daemon receives them.
    {"largest_request", answers({"{\"ok\":true}\n"}), "{\"p\":\"" + std::string(999992, 'r') + "\"}",
     {}, versioned(R"({"hv":"@VERSION@","ok":true})"), 1, 1, 0, 5000},
    {"request_cleaned", answers({"{}\n"}), "{\"t\":\"a\0b\nc\rd\"}\0"s, "{\"t\":\"a b c d\"} ",
     versioned(R"({"hv":"@VERSION@"})"), 1, 1, 0, 3000},

    // No reply: three tries, then "notrunning" with the request's id.
    {"no_daemon", {.listen = false}, R"({"id":1e5,"op":"status"})", {},
     versioned(R"({"hv":"@VERSION@","id":1,"ok":false,"state":"notrunning"})"), 0, 0, 450, 5000},
    {"accept_read_close", accept_read_close, R"({"id":12.5})", {},
     versioned(R"({"hv":"@VERSION@","id":12,"ok":false,"state":"notrunning"})"), 3, 3, 450, 5000},
    {"zero_length_request", accept_read_close, "", {},
     versioned(R"({"hv":"@VERSION@","ok":false,"state":"notrunning"})"), 3, 3, 450, 5000},
    {"reply_over_size_limit", answers({object_of(reply_limit + 1)}), R"({"id":007})", {},
     versioned(R"({"hv":"@VERSION@","id":007,"ok":false,"state":"notrunning"})"), 3, 3, 450, 15000},
    // Listening begins during the pauses, so the second or third try finds it.
    {"late_listener", {.listen_after_ms = 400, .pieces = {"{\"a\":1}\n"}}, R"({"id":1})", {},
     versioned(R"({"hv":"@VERSION@","a":1})"), 1, 1, 250, 5000},

    // A daemon that holds the request: "busy" once the deadline is out, never
    // early and at most a loaded machine's second late; one try only.
    {"silent", silent, R"({"id":"s1"})", {}, versioned(R"({"hv":"@VERSION@","id":"s1","ok":false,"state":"busy"})"),
     1, 1, 8900, 10500},
    {"partial_then_silent", {.pieces = {"{\"a\":"}, .hold = true}, R"({"id":"s2"})", {},
     versioned(R"({"hv":"@VERSION@","id":"s2","ok":false,"state":"busy"})"), 1, 1, 8900, 10500},
    {"never_reads_long_request", {.read_request = false, .hold = true},
     "{\"id\":-3,\"p\":\"" + std::string(999984, 'r') + "\"}", {},
     versioned(R"({"hv":"@VERSION@","id":-3,"ok":false,"state":"busy"})"), 0, 1, 8900, 10500},
    {"never_accepts_full_queue", {.accept = false}, R"({"id":"q"})", {},
     versioned(R"({"hv":"@VERSION@","id":"q","ok":false,"state":"busy"})"), 0, 0, 8900, 10500},
    // Taken only 5 s after it was queued, the long request is out then: the
    // deadline runs from there, not from the start of the try.
    {"accepts_late_long_request", {.accept_after_ms = 5000, .hold = true},
     "{\"id\":-4,\"p\":\"" + std::string(999984, 'r') + "\"}", {},
     versioned(R"({"hv":"@VERSION@","id":-4,"ok":false,"state":"busy"})"), 1, 1, 13900, 15500},
};
// clang-format on

class exchange_table : public testing::TestWithParam<exchange_case> {};

TEST_P(exchange_table, reply_and_its_timing_follow_what_the_daemon_does) {
  const exchange_case& c = GetParam();
  runtime_dir dir;
  test_daemon daemon(dir.socket_path(), c.script);
  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}, {"USER", "ignored"}});

  const std::int64_t start = clock_ms();
  ASSERT_TRUE(relay.write_frame(c.request));
  std::optional<std::string> reply = relay.read_frame(30000);
  const std::int64_t answered = clock_ms();
  const std::int64_t elapsed = answered - start;
  ASSERT_TRUE(reply.has_value()) << "no reply frame";
  EXPECT_TRUE(same_bytes(*reply, c.reply));
  EXPECT_GE(elapsed, c.min_ms);
  EXPECT_LE(elapsed, c.max_ms);

  expect_quiet_end(relay);

  // A daemon that closes without a word gets the same request on each try,
  // after pauses of 150 and 350 ms.
  std::vector<arrival> arrivals = daemon.arrivals();
  EXPECT_EQ(static_cast<int>(arrivals.size()), c.lines);
  EXPECT_EQ(daemon.connections(), c.connections);
  const std::string& line = c.line ? *c.line : c.request;
  for (const arrival& a : arrivals) EXPECT_TRUE(same_bytes(a.line, line));
  // The reply deadline runs from the moment the daemon had the request.
  if (c.reply.find("\"state\":\"busy\"") != std::string::npos && !arrivals.empty()) {
    const std::int64_t waited = answered - arrivals.back().at_ms;
    EXPECT_GE(waited, 8900) << "busy before the deadline";
    EXPECT_LE(waited, 10500) << "busy long after the deadline";
  }
  if (arrivals.size() >= 2) {
    EXPECT_GE(arrivals[1].at_ms - arrivals[0].at_ms, 145);
    EXPECT_LE(arrivals[1].at_ms - arrivals[0].at_ms, 3000);
  }
  if (arrivals.size() >= 3) {
    EXPECT_GE(arrivals[2].at_ms - arrivals[1].at_ms, 345);
    EXPECT_LE(arrivals[2].at_ms - arrivals[1].at_ms, 3000);
  }
}

INSTANTIATE_TEST_SUITE_P(daemon, exchange_table, testing::ValuesIn(exchange_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Timing pinned by the least of several measurements: a loaded machine only
// ever adds time, so the least is the relay's own figure.

// The tries of one request: the first at once, then after 150 and 350 ms.
TEST(daemon, tries_come_at_once_then_150_and_350_ms_apart) {
  runtime_dir dir;
  test_daemon daemon(dir.socket_path(), accept_read_close);
  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}, {"USER", "ignored"}});
  constexpr std::size_t requests = 6;
  std::vector<std::int64_t> written;
  for (std::size_t i = 0; i < requests; ++i) {
    written.push_back(clock_ms());
    ASSERT_TRUE(relay.write_frame(R"({"id":1})"));
    std::optional<std::string> reply = relay.read_frame(10000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(same_bytes(
        *reply, versioned(R"({"hv":"@VERSION@","id":1,"ok":false,"state":"notrunning"})")));
  }
  expect_quiet_end(relay);

  const std::vector<arrival> arrivals = daemon.arrivals();
  ASSERT_EQ(arrivals.size(), 3 * requests);
  std::int64_t first = INT64_MAX, second = INT64_MAX, third = INT64_MAX;
  for (std::size_t i = 0; i < requests; ++i) {
    const arrival* tries = &arrivals[3 * i];
    first = std::min(first, tries[0].at_ms - written[i]);
    second = std::min(second, tries[1].at_ms - tries[0].at_ms);
    third = std::min(third, tries[2].at_ms - tries[1].at_ms);
  }
  std::printf("least of %zu: first try %lld ms, then %lld ms, then %lld ms\n", requests,
              static_cast<long long>(first), static_cast<long long>(second),
              static_cast<long long>(third));
  EXPECT_LT(first, 50);
  EXPECT_GE(second, 145);
  EXPECT_LT(second, 190);
  EXPECT_GE(third, 345);
  EXPECT_LT(third, 390);
}

// "busy" 9 s after the request is out, never sooner: relays asking silent
// daemons side by side, the soonest of them well short of 10 s.
TEST(daemon, busy_comes_9_seconds_after_the_request) {
  constexpr std::size_t relays = 4;
  std::vector<std::unique_ptr<runtime_dir>> dirs;
  std::vector<std::unique_ptr<test_daemon>> daemons;
  std::vector<std::unique_ptr<relay_process>> processes;
  for (std::size_t i = 0; i < relays; ++i) {
    dirs.push_back(std::make_unique<runtime_dir>());
    daemons.push_back(std::make_unique<test_daemon>(dirs[i]->socket_path(), silent));
    processes.push_back(std::make_unique<relay_process>(relay_test::env_changes{
        {"XDG_RUNTIME_DIR", dirs[i]->path()}, {"USER", "ignored"}}));
  }
  std::vector<std::int64_t> written;
  for (auto& relay : processes) {
    written.push_back(clock_ms());
    ASSERT_TRUE(relay->write_frame(R"({"id":"d"})"));
  }
  std::int64_t soonest = INT64_MAX;
  for (std::size_t i = 0; i < relays; ++i) {
    std::optional<std::string> reply = processes[i]->read_frame(30000);
    const std::int64_t waited = clock_ms() - written[i];
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(same_bytes(
        *reply, versioned(R"({"hv":"@VERSION@","id":"d","ok":false,"state":"busy"})")));
    // Millisecond clocks on both sides.
    EXPECT_GE(waited, 9000 - 2) << "busy before the deadline";
    soonest = std::min(soonest, waited);
  }
  std::printf("soonest busy of %zu: %lld ms\n", relays, static_cast<long long>(soonest));
  EXPECT_LT(soonest, 9500);
  for (auto& relay : processes) expect_quiet_end(*relay);
}

// Where the socket is looked for, by the length of its path: up to 107 bytes
// it is reached; 108 to 511 never are, even with a listener there; from 512 on
// no try is made at all, not even a launch for an open request, and each
// request is still read whole.
struct endpoint_case {
  const char* name;
  std::size_t path_length;
  bool real_directory;  // made on disk, with a daemon listening in it
  std::string request;
  std::string reply;
  int min_ms;
  int max_ms;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const endpoint_case& c, std::ostream* os) { *os << c.name; }

// clang-format off
const endpoint_case endpoint_cases[] = {
    {"path_107_reached", 107, true, R"({"id":1})", versioned(R"({"hv":"@VERSION@","got":{"id":1}})"), 0, 3000},
    {"path_108_not_tried", 108, true, R"({"id":"a"})",
     versioned(R"({"hv":"@VERSION@","id":"a","ok":false,"state":"notrunning"})"), 450, 5000},
    {"path_511_not_tried", 511, false, R"({"id":"b"})",
     versioned(R"({"hv":"@VERSION@","id":"b","ok":false,"state":"notrunning"})"), 450, 5000},
    {"path_512_open_at_once", 512, false, R"({"op":"open","id":"c"})",
     versioned(R"({"hv":"@VERSION@","id":"c","ok":false,"state":"notrunning"})"), 0, 400},
    {"path_600_long_request_at_once", 600, false,
     "{\"id\":9,\"p\":\"" + std::string(999000, 'r') + "\"}",
     versioned(R"({"hv":"@VERSION@","id":9,"ok":false,"state":"notrunning"})"), 0, 400},
};
// clang-format on

class endpoint_table : public testing::TestWithParam<endpoint_case> {};

TEST_P(endpoint_table, socket_path_length_decides_whether_the_daemon_is_tried) {
  const endpoint_case& c = GetParam();
  std::optional<runtime_dir> dir;
  std::optional<test_daemon> daemon;
  std::string runtime;
  const std::size_t tail = std::string("/corvanthel/browser.sock").size();
  if (c.real_directory) {
    dir.emplace(c.path_length);
    ASSERT_EQ(dir->socket_path().size(), c.path_length);
    runtime = dir->path();
    daemon.emplace(dir->socket_path(), daemon_script{.echo = true});
  } else {
    runtime = "/relay-absent/" + std::string(c.path_length - 14 - tail, 'n');
  }
  relay_process relay({{"XDG_RUNTIME_DIR", runtime}});

  // A plain request before and after the case's own: the first one shows the
  // relay is up, so the case's timing is the relay's and not its start-up; the
  // last one shows the case's request was read whole.
  const bool reached = c.real_directory && c.path_length <= 107;
  const std::string plain =
      reached ? versioned(R"({"hv":"@VERSION@","got":{"id":"next"}})")
              : versioned(
                    R"({"hv":"@VERSION@","id":"next","ok":false,"state":"notrunning"})");
  ASSERT_TRUE(relay.write_frame(R"({"id":"next"})"));
  std::optional<std::string> first = relay.read_frame(30000);
  ASSERT_TRUE(first.has_value()) << "no reply to the first request";
  EXPECT_TRUE(same_bytes(*first, plain));

  const std::int64_t start = clock_ms();
  ASSERT_TRUE(relay.write_frame(c.request));
  ASSERT_TRUE(relay.write_frame(R"({"id":"next"})"));
  std::optional<std::string> reply = relay.read_frame(30000);
  const std::int64_t elapsed = clock_ms() - start;
  ASSERT_TRUE(reply.has_value()) << "no reply frame";
  EXPECT_TRUE(same_bytes(*reply, c.reply));
  EXPECT_GE(elapsed, c.min_ms);
  EXPECT_LE(elapsed, c.max_ms);
  std::optional<std::string> last = relay.read_frame(30000);
  ASSERT_TRUE(last.has_value()) << "no reply to the last request";
  EXPECT_TRUE(same_bytes(*last, plain));
  expect_quiet_end(relay);
  if (daemon) {
    EXPECT_EQ(daemon->connections(), reached ? 3 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(daemon, endpoint_table, testing::ValuesIn(endpoint_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(daemon, listener_of_another_user_is_not_sent_the_request) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  runtime_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chown((dir.path() + "/corvanthel").c_str(), 65534, 65534), 0);
  foreign_listener listener(dir.socket_path());
  ASSERT_TRUE(listener.ready());
  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}});

  ASSERT_TRUE(relay.write_frame(R"({"id":"u"})"));
  std::optional<std::string> reply = relay.read_frame(30000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(same_bytes(
      *reply,
      versioned(R"({"hv":"@VERSION@","id":"u","ok":false,"state":"notrunning"})")));
  expect_quiet_end(relay);
  // Connected on each of the three tries, but not one byte sent.
  EXPECT_EQ(listener.ended_connections(3, 5000), (std::vector<std::int64_t>{0, 0, 0}));
}

}  // namespace
}  // namespace blackbox
