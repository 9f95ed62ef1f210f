// The stand-in's largest replies through the real relay, a byte at a time
// across the browser's limit: what the browser gets, stamped, never passes
// 1 MiB, and the stand-in keeps back little more room than the stamp takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "standin-daemon/standin_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"

namespace {

using standin_test::daemon_run;
using standin_test::json;

// What a browser takes in one message.
constexpr std::size_t browser_limit = 1048576;

// An echo whose reply writes each "1e5" as "100000.0", so the reply outgrows
// the request past the browser's limit, padded by the bytes of member p.
std::string echo_request(std::size_t numbers, std::size_t padding) {
  std::string line = R"({"op":"echo","id":1,"p":")" + std::string(padding, 'x') + R"(","a":[)";
  for (std::size_t i = 0; i < numbers; ++i) line += i == 0 ? "1e5" : ",1e5";
  return line + "]}";
}

TEST(standin_stamp_limit, stamped_replies_near_the_limit_fit_a_browser_message) {
  daemon_run d;
  d.start_serving();

  // The reply to the unpadded request, asked on the socket: each padding byte
  // then adds one byte to it.
  constexpr std::size_t numbers = 116480;
  const std::string base = standin_test::ask_raw(d.socket_path, echo_request(numbers, 0) + "\n");
  ASSERT_EQ(json::parse(base, nullptr, false).value("ok", false), true) << base.substr(0, 200);
  ASSERT_LT(base.size(), browser_limit - 40);

  // Replies, unstamped, of every length from 40 bytes under the limit to 2 over.
  std::vector<std::size_t> lengths;
  std::string frames;
  for (std::size_t length = browser_limit - 40; length <= browser_limit + 2; ++length) {
    lengths.push_back(length);
    frames += relay_test::frame(echo_request(numbers, length - base.size()));
  }
  const relay_test::run_result ran = relay_test::run(
      {RELAY_PATH}, relay_test::relay_environment(d.env()), frames, 60000);
  ASSERT_TRUE(ran.finished) << ran.err;
  std::vector<std::string> bodies;
  ASSERT_TRUE(relay_test::split_frames(ran.out, bodies)) << ran.err;
  ASSERT_EQ(bodies.size(), lengths.size()) << ran.err;

  std::size_t largest = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string& body = bodies[i];
    EXPECT_LE(body.size(), browser_limit) << "reply of " << lengths[i] << " bytes";
    json reply = json::parse(body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << body.substr(0, 200);
    EXPECT_EQ(reply["id"], 1);
    if (reply["ok"] == true) {
      // The echo itself, stamped: its length plus the stamp's.
      EXPECT_EQ(reply["op"], "echo");
      EXPECT_GT(body.size(), lengths[i]);
      largest = std::max(largest, body.size());
    } else {
      EXPECT_EQ(reply["error"], "reply too large") << body.substr(0, 200);
    }
  }
  // The stamp's fixed part, "hv":"", alone is 8 bytes: a cap that wastes as
  // much refuses replies a browser would take.
  EXPECT_GT(largest + 8, browser_limit) << "largest echo delivered: " << largest;
}

}  // namespace
