// corvanthel-client as a user runs it: its options, its exit statuses, and
// requests through the built relay to the test daemon.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/folders.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/test_daemon.h"

namespace {

using relay_test::versioned;

constexpr char client_program[] = CLIENT_PROGRAM;

struct client_case {
  const char* name;
  std::vector<std::string> args;  // after the program; RELAY stands for the relay
  std::string input;
  int status;
  std::string out;      // exactly, with @VERSION@ filled in
  std::string err_has;  // a text standard error must hold, if any
};

void PrintTo(const client_case& c, std::ostream* os) { *os << c.name; }

const client_case client_cases[] = {
    {"version", {"--version"}, "", 0, "corvanthel-client @VERSION@\nCopyright 2026 corvanthel maintainers\nLicense: Apache-2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n", ""},
    {"no_relay_named", {}, "", 2, "", "corvanthel-client: no RELAY given (see corvanthel-client --help)\n"},
    {"unknown_option",
     {"--bogus", "RELAY"},
     "",
     2,
     "",
     "corvanthel-client: unknown option --bogus (see corvanthel-client --help)\n"},
    {"relay_missing",
     {"--", "/nonexistent/relay"},
     "{\"op\":\"ping\"}\n",
     1,
     "",
     "cannot run /nonexistent/relay"},
    {"requests_answered_in_order",
     {"--", "RELAY"},
     "{\"n\":1}\n\n{\"n\":2}\n",
     0,
     "{\"hv\":\"@VERSION@\",\"got\":{\"n\":1}}\n{\"hv\":\"@VERSION@\",\"got\":{\"n\":2}}"
     "\n",
     ""},
    {"verbose_reports_frames",
     {"--verbose", "--", "RELAY"},
     "{\"n\":1}\n",
     0,
     "{\"hv\":\"@VERSION@\",\"got\":{\"n\":1}}\n",
     "-> frame of 7 bytes"},
    // A host that ends without answering leaves the request unanswered.
    {"relay_ends_early",
     {"--", "/bin/true"},
     "{\"n\":1}\n",
     1,
     "",
     "1 of 1 requests unanswered"},
};

class client_table : public testing::TestWithParam<client_case> {};

TEST_P(client_table, status_output_and_messages_are_as_documented) {
  const client_case& c = GetParam();
  relay_test::runtime_dir dir;
  relay_test::test_daemon daemon(dir.socket_path(), {.echo = true});
  std::vector<std::string> argv = {client_program};
  for (const std::string& a : c.args)
    argv.push_back(a == "RELAY" ? relay_test::relay_program : a);
  relay_test::run_result r =
      relay_test::run(argv, {"XDG_RUNTIME_DIR=" + dir.path()}, c.input, 30000);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, versioned(c.out));
  if (c.err_has.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  // A usage error is its one line, nothing more.
  if (c.status == 2) {
    EXPECT_EQ(r.err, c.err_has);
  }
}

INSTANTIATE_TEST_SUITE_P(client, client_table, testing::ValuesIn(client_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(client, help_names_the_options_and_every_exit_status) {
  relay_test::run_result r = relay_test::run({client_program, "--help"}, {}, "", 10000);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("usage: corvanthel-client", 0), 0u) << r.out;
  for (const char* text :
       {"--verbose", "--help", "--version", "Exit status:", "  0  ", "  1  ", "  2  "}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << "help lacks " << text;
  }
}

}  // namespace
