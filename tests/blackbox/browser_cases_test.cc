// The relay's side facing the browser: frames it refuses, the end of input,
// many requests in a row, and a browser that stops reading.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/blackbox/checks.h"
#include "tests/blackbox/relay_process.h"
#include "tests/support/test_daemon.h"

namespace blackbox {
namespace {

using relay_test::arrival;
using relay_test::test_daemon;
using namespace std::string_literals;

const std::string badrequest =
    frame(versioned(R"({"hv":"@VERSION@","ok":false,"state":"badrequest"})"));

struct input_case {
  const char* name;
  std::string input;   // everything the browser writes
  bool close_after;    // then closes the relay's input
  std::string output;  // everything the relay writes before it ends
  int requests;        // requests the daemon received
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const input_case& c, std::ostream* os) { *os << c.name; }

const input_case input_cases[] = {
    {"nothing", "", true, "", 0},
    {"end_between_frames", frame(R"({"id":1})"), true,
     frame(versioned(R"({"hv":"@VERSION@","got":{"id":1}})")), 1},
    {"end_after_one_header_byte", "\x08", true, badrequest, 0},
    {"end_after_two_header_bytes", "\x08\x00"s, true, badrequest, 0},
    {"end_after_three_header_bytes", "\x08\x00\x00"s, true, badrequest, 0},
    {"end_after_header", header(8), true, badrequest, 0},
    // The partial body's id is not echoed.
    {"end_inside_body", header(20) + R"({"id":7,"a")", true, badrequest, 0},
    {"answered_then_short_body", frame(R"({"n":1})") + header(5) + "ab", true,
     frame(versioned(R"({"hv":"@VERSION@","got":{"n":1}})")) + badrequest, 1},
    // Refused without reading the body: the frame that follows is never seen.
    {"length_over_limit", header(1000001) + frame(R"({"id":2})"), false, badrequest, 0},
    {"length_all_ones", "\xff\xff\xff\xff"s + frame(R"({"id":3})"), false, badrequest, 0},
};

class input_table : public testing::TestWithParam<input_case> {};

TEST_P(input_table, relay_writes_this_and_nothing_more_until_it_ends) {
  const input_case& c = GetParam();
  runtime_dir dir;
  test_daemon daemon(dir.socket_path(), {.echo = true});
  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}});

  ASSERT_TRUE(relay.write_bytes(c.input));
  if (c.close_after) relay.close_input();
  auto [ended, output] = relay.read_to_end(10000);
  EXPECT_TRUE(ended) << "relay did not end";
  EXPECT_TRUE(same_bytes(output, c.output));
  expect_clean_exit(relay);
  EXPECT_EQ(static_cast<int>(daemon.arrivals().size()), c.requests);
}

INSTANTIATE_TEST_SUITE_P(browser, input_table, testing::ValuesIn(input_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(browser, requests_answered_one_by_one_in_order) {
  runtime_dir dir;
  test_daemon daemon(dir.socket_path(), {.echo = true});
  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}});

  const std::string requests[] = {R"({"n":1})", "", R"({"n":3,"t":"x"})", "[4]",
                                  R"({"n":5})"};
  std::string all;
  for (const std::string& r : requests) all += frame(r);
  ASSERT_TRUE(relay.write_bytes(all));
  for (const std::string& r : requests) {
    std::optional<std::string> reply = relay.read_frame(10000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(
        same_bytes(*reply, versioned("{\"hv\":\"@VERSION@\",\"got\":") + r + "}"));
  }
  expect_quiet_end(relay);
  std::vector<arrival> arrivals = daemon.arrivals();
  ASSERT_EQ(arrivals.size(), std::size(requests));
  for (std::size_t i = 0; i < arrivals.size(); ++i)
    EXPECT_EQ(arrivals[i].line, requests[i]);
}

TEST(browser, relay_ends_when_the_browser_stops_reading) {
  runtime_dir dir;
  test_daemon daemon(dir.socket_path(), {.echo = true});
  relay_process relay({{"XDG_RUNTIME_DIR", dir.path()}});

  relay.close_output();
  // Both frames are waiting; the first reply cannot be written, so the
  // second request is never read.
  ASSERT_TRUE(relay.write_bytes(frame(R"({"n":1})") + frame(R"({"n":2})")));
  expect_clean_exit(relay);
  std::vector<arrival> arrivals = daemon.arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].line, R"({"n":1})");
}

}  // namespace
}  // namespace blackbox
