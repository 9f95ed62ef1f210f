// The stand-in as a developer's tool: its log of the traffic and its script
// of replies, seen through the real relay on real pipes, as an extension
// would see them, and the log as the developer reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "standin-daemon/standin.h"
#include "standin-daemon/standin_fixture.h"
#include "tests/support/frames.h"

namespace {

namespace fs = std::filesystem;
using namespace standin_test;
using relay_test::error_object;
using relay_test::stamped;
using relay_test::versioned;

std::int64_t wall_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One line of the log, taken apart.
struct entry {
  std::int64_t at_ms = 0;  // wall clock
  long pid = 0;            // 0 for the log's own notes
  std::string arrow, text;
};

// The log's lines; a line not of the log's form fails the test.
std::vector<entry> log_entries(const std::string& text) {
  static const std::regex form(
      R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) (pid (\d+) )?(->|<-|--) (.*)$)");
  std::vector<entry> entries;
  std::size_t at = 0;
  for (std::size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
    const std::string line = text.substr(at, lf - at);
    std::smatch m;
    if (!std::regex_match(line, m, form)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    tm local{};
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    local.tm_isdst = -1;
    entry e;
    e.at_ms = static_cast<std::int64_t>(std::mktime(&local)) * 1000 + std::stoi(m[7]);
    e.pid = m[9].matched ? std::stol(m[9]) : 0;
    e.arrow = m[10];
    e.text = m[11];
    entries.push_back(e);
  }
  EXPECT_EQ(at, text.size()) << "the log ends inside a line";
  return entries;
}


// The reply object of size bytes that "bytes" gives a request with "id":7.
std::string sized_with_id_7(std::size_t size) {
  const std::string shell = R"({"id":7,"ok":true,"pad":""})";
  return R"({"id":7,"ok":true,"pad":")" + std::string(size - shell.size(), 'x') + "\"}";
}

const std::string echo_1 = R"({"op":"echo","id":1})";
const std::string echoed_1 = R"({"id":1,"ok":true,"op":"echo","request":{"op":"echo","id":1}})";

// A script, the requests a browser sends, what it gets back, and what the
// log shows: "ARROW TEXT" lines, all from the relay's pid, in order; a line
// ending in * matches any line that starts with what comes before it.
struct scripted_case {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> requests;
  std::vector<std::string> replies;  // the frames' bodies
  std::vector<std::string> log;
  std::int64_t at_least_ms;  // from the first request to the last reply
  std::int64_t at_most_ms;
};
void PrintTo(const scripted_case& c, std::ostream* os) { *os << c.name; }

const std::string too_big = std::string(1000001, ' ');

const scripted_case scripted_cases[] = {
    {"answer_is_the_usual_reply",
     {"answer"},
     {echo_1},
     {stamped(echoed_1)},
     {"-> " + echo_1, "-- step 1: answer", "<- " + echoed_1},
     0,
     1000},
    {"reply_text_is_stamped",
     {R"(reply {"ok":true,"x":"y z"})"},
     {echo_1},
     {versioned(R"({"hv":"@VERSION@","ok":true,"x":"y z"})")},
     {"-> " + echo_1, R"(-- step 1: reply {"ok":true,"x":"y z"})",
      R"(<- {"ok":true,"x":"y z"})"},
     0,
     1000},
    // Only an object is stamped; an empty line is no JSON a browser takes.
    {"reply_not_an_object_passes_as_it_is",
     {"reply [1, 2]", "reply"},
     {echo_1, echo_1},
     {"[1, 2]", ""},
     {"-> " + echo_1, "-- step 1: reply [1, 2]", "<- [1, 2]", "-> " + echo_1,
      "-- step 2: reply", "<- "},
     0,
     1000},
    {"bytes_gives_that_many",
     {"bytes 100", "bytes 20"},
     {R"({"op":"ping","id":7})", R"({"op":"ping","id":7})"},
     {stamped(sized_with_id_7(100)), versioned(R"({"hv":"@VERSION@","ok":true,"pad":""})")},
     {R"(-> {"op":"ping","id":7})", "-- step 1: bytes 100", "<- " + sized_with_id_7(100),
      R"(-> {"op":"ping","id":7})", "-- step 2: bytes 20", R"(<- {"ok":true,"pad":""})"},
     0,
     1000},
    // Past what the relay takes (8,384,512 bytes) a reply counts as none.
    {"bytes_past_the_relay_limit_is_notrunning",
     {"bytes 9000000", "bytes 9000000", "bytes 9000000"},
     {echo_1},
     {error_object("\"id\":1,", "notrunning")},
     {"-> " + echo_1, "-- step 1: bytes 9000000", "<- {\"id\":1,\"ok\":true,\"pad\":\"xxx*",
      "-- the peer closed after *", "-> " + echo_1, "-- step 2: bytes 9000000",
      "<- {\"id\":1,\"ok\":true,\"pad\":\"xxx*", "-- the peer closed after *", "-> " + echo_1,
      "-- step 3: bytes 9000000", "<- {\"id\":1,\"ok\":true,\"pad\":\"xxx*",
      "-- the peer closed after *"},
     500,
     3000},
    // A close is no reply: the relay tries again 150 ms later, on the next step.
    {"close_then_the_retry_is_answered",
     {"close", "answer"},
     {echo_1},
     {stamped(echoed_1)},
     {"-> " + echo_1, "-- step 1: close", "-> " + echo_1, "-- step 2: answer",
      "<- " + echoed_1},
     150,
     1150},
    {"three_closes_are_notrunning",
     {"close", "close", "close", "answer"},
     {echo_1, echo_1},
     {error_object("\"id\":1,", "notrunning"), stamped(echoed_1)},
     {"-> " + echo_1, "-- step 1: close", "-> " + echo_1, "-- step 2: close",
      "-> " + echo_1, "-- step 3: close", "-> " + echo_1, "-- step 4: answer",
      "<- " + echoed_1},
     500,
     1500},
    {"wait_delays_the_reply",
     {"wait 1200 answer", "wait 300 close", "answer"},
     {echo_1, echo_1},
     {stamped(echoed_1), stamped(echoed_1)},
     {"-> " + echo_1, "-- step 1: wait 1200 answer", "<- " + echoed_1, "-> " + echo_1,
      "-- step 2: wait 300 close", "-- closed without a reply", "-> " + echo_1,
      "-- step 3: answer", "<- " + echoed_1},
     1200 + 300 + 150,
     1650 + 1000},
    {"loop_starts_over",
     {R"(reply {"n":1})", R"(reply {"n":2})", "loop"},
     {echo_1, echo_1, echo_1},
     {stamped(R"({"n":1})"), stamped(R"({"n":2})"), stamped(R"({"n":1})")},
     {"-> " + echo_1, R"(-- step 1: reply {"n":1})", R"(<- {"n":1})", "-> " + echo_1,
      R"(-- step 2: reply {"n":2})", R"(<- {"n":2})", "-> " + echo_1,
      R"(-- step 1: reply {"n":1})", R"(<- {"n":1})"},
     0,
     1000},
    {"run_out_script_gives_the_usual_replies",
     {R"(reply {"n":1})"},
     {echo_1, echo_1},
     {stamped(R"({"n":1})"), stamped(echoed_1)},
     {"-> " + echo_1, R"(-- step 1: reply {"n":1})", R"(<- {"n":1})", "-> " + echo_1,
      "-- the script has run out: the usual replies from here on", "<- " + echoed_1},
     0,
     1000},
    // The relay's own answer to a frame it cannot take: the daemon sees nothing.
    {"frame_too_long_is_badrequest",
     {"answer"},
     {too_big},
     {versioned(R"({"hv":"@VERSION@","ok":false,"state":"badrequest"})")},
     {},
     0,
     1000},
    // The slow ones: each waits for the relay's 9 s once. The 9 s is held
    // from the test's side (the bounds below); the daemon's own count starts
    // when it has read the request, later than the relay's clock, so on a
    // loaded machine it may log a little under 9000 ms.
    {"silent_is_busy",
     {"silent"},
     {echo_1},
     {error_object("\"id\":1,", "busy")},
     {"-> " + echo_1, "-- step 1: silent", "-- the peer closed after *"},
     9000,
     10000},
    {"reply_after_9_s_is_busy",
     {"wait 9500 answer"},
     {echo_1},
     {error_object("\"id\":1,", "busy")},
     {"-> " + echo_1, "-- step 1: wait 9500 answer", "-- the peer closed after *"},
     9000,
     10000},
};

bool matches(const std::string& want, const std::string& got) {
  if (!want.empty() && want.back() == '*') {
    return got.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
  }
  return got == want;
}

class standin_script : public testing::TestWithParam<scripted_case> {};

TEST_P(standin_script, through_the_relay) {
  const scripted_case& c = GetParam();
  daemon_run d;
  const std::string log_path = d.runtime.path() + "/traffic.log";
  std::vector<std::string> args{"--log", log_path};
  for (const std::string& s : c.steps) {
    args.push_back("--step");
    args.push_back(s);
  }
  d.start_serving(args);

  relay_test::relay_process relay({RELAY_PATH}, relay_test::relay_environment(d.env()));
  ASSERT_TRUE(relay.started());
  const std::int64_t wall_before = wall_ms();
  const std::int64_t started = now_ms();
  std::vector<std::string> got;
  for (const std::string& request : c.requests) {
    // Of a frame too long for it the relay reads the header alone.
    ASSERT_TRUE(request == too_big ? relay.write_bytes(relay_test::header(1000001))
                                   : relay.write_frame(request));
    std::optional<std::string> reply = relay.read_frame(15000);
    ASSERT_TRUE(reply.has_value()) << "no reply to request " << got.size();
    got.push_back(*reply);
  }
  const std::int64_t took = now_ms() - started;
  EXPECT_GE(took, c.at_least_ms);
  EXPECT_LE(took, c.at_most_ms);
  ASSERT_EQ(got.size(), c.replies.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), c.replies[i].size()) << "reply " << i;
    EXPECT_TRUE(got[i] == c.replies[i]) << "reply " << i << ": " << got[i].substr(0, 200);
  }

  // The notes of a peer that leaves come once the daemon sees it go.
  std::vector<entry> entries;
  relay_test::wait_until(3000, [&] {
    entries = log_entries(slurp(log_path));
    return entries.size() >= c.log.size();
  });
  const std::int64_t wall_after = wall_ms();
  ASSERT_EQ(entries.size(), c.log.size()) << slurp(log_path);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const entry& e = entries[i];
    EXPECT_EQ(e.pid, relay.pid()) << "line " << i;
    EXPECT_TRUE(matches(c.log[i], e.arrow + " " + e.text))
        << "line " << i << ": " << e.arrow << " " << e.text.substr(0, 200) << "\nwanted "
        << c.log[i].substr(0, 200);
    // The time of day: never before the request, never long after.
    EXPECT_GE(e.at_ms, wall_before - 1) << "line " << i;
    EXPECT_LE(e.at_ms, wall_after + 1000) << "line " << i;
    if (i > 0) {
      EXPECT_GE(e.at_ms, entries[i - 1].at_ms) << "line " << i;
    }
  }
  // Each request the daemon took has its line feed's time: a wait shows.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].arrow == "<-" && entries[i - 1].text.rfind("step ", 0) == 0) {
      const std::string& step = entries[i - 1].text;
      const std::size_t wait = step.find(": wait ");
      const std::int64_t waited = entries[i].at_ms - entries[i - 2].at_ms;
      if (wait != std::string::npos) {
        EXPECT_GE(waited, std::stoll(step.substr(wait + 7)) - 1) << step;
      } else {
        EXPECT_LE(waited, 1000) << step;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(each, standin_script, testing::ValuesIn(scripted_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(standin_script, file_with_comments_and_options_after_it) {
  daemon_run d;
  const std::string script = d.runtime.path() + "/replies";
  std::ofstream(script) << "# a request each\r\n"
                           "\r\n"
                           "  reply {\"n\":1}  \r\n"
                           "wait 200 reply {\"n\":2}\n"
                           "\t# the third\n"
                           "bytes 64";  // no line feed at the end
  d.start_serving({"--script", script, "--step", "reply {\"n\":4}", "--step", "loop"});
  relay_test::relay_process relay({RELAY_PATH}, relay_test::relay_environment(d.env()));
  const std::vector<std::string> wanted{stamped(R"({"n":1})"), stamped(R"({"n":2})"),
                                        stamped(sized_with_id_7(64)),
                                        stamped(R"({"n":4})"), stamped(R"({"n":1})")};
  for (const std::string& want : wanted) {
    ASSERT_TRUE(relay.write_frame(R"({"op":"ping","id":7})"));
    EXPECT_EQ(relay.read_frame(5000).value_or("<none>"), want);
  }
}

// Scripts and options that are not of the grammar: one line on standard
// error, exit 2, and nothing set up.
struct refusal_case {
  const char* name;
  std::vector<std::string> args;
  std::string script;  // written to FILE when args name it
  const char* complaint;
};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

const refusal_case refusal_cases[] = {
    {"unknown_step", {"--step", "fly"}, "", "unknown step \"fly\""},
    {"wait_too_long", {"--step", "wait 20001 answer"}, "", "wait takes milliseconds"},
    {"wait_without_step", {"--step", "wait 10"}, "", "a step is missing after wait"},
    {"wait_not_a_number", {"--step", "wait 1e3 answer"}, "", "wait takes milliseconds"},
    {"bytes_too_few", {"--step", "bytes 19"}, "", "bytes takes a size from 20"},
    {"bytes_too_many", {"--step", "bytes 9000001"}, "", "to 9000000"},
    {"silent_with_wait", {"--step", "wait 10 silent"}, "", "silent takes no wait"},
    {"word_after_close", {"--step", "close now"}, "", "\"now\" after a step"},
    {"loop_alone", {"--step", "loop"}, "", "\"loop\" needs a step before it"},
    {"step_after_loop",
     {"--step", "close", "--step", "loop", "--step", "close"},
     "",
     "nothing may follow \"loop\""},
    {"step_of_two_lines", {"--step", "close\nclose"}, "", "a step is one line"},
    {"step_without_value", {"--step"}, "", "--step needs a value"},
    {"log_without_value", {"--log"}, "", "--log needs a value"},
    {"script_missing", {"--script", "/nonexistent/replies"}, "", "/nonexistent/replies:"},
    {"script_bad_line", {"--script", "FILE"}, "answer\n# fine\nclose x\n", "FILE line 3:"},
    {"script_not_a_file", {"--script", "/dev/zero"}, "", "not a regular file"},
};

class standin_script_refusals : public testing::TestWithParam<refusal_case> {};

TEST_P(standin_script_refusals, one_line_and_status_2) {
  const refusal_case& c = GetParam();
  daemon_run d;
  const std::string file = d.runtime.path() + "/replies";
  std::vector<std::string> args{STANDIN_PATH};
  for (const std::string& a : c.args) args.push_back(a == "FILE" ? file : a);
  if (!c.script.empty()) std::ofstream(file) << c.script;
  const relay_test::run_result ran =
      relay_test::run(args, relay_test::relay_environment(d.env()), "", 10000);
  ASSERT_TRUE(ran.finished);
  EXPECT_EQ(ran.status, 2) << ran.err;
  std::string complaint = c.complaint;
  if (complaint.rfind("FILE", 0) == 0) complaint = file + complaint.substr(4);
  EXPECT_NE(ran.err.find(complaint), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.rfind("corvanthel: ", 0), 0u) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.socket_dir)));
}

INSTANTIATE_TEST_SUITE_P(each, standin_script_refusals, testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the log shows of a line: control bytes, C1 controls and bytes that
// are not UTF-8 escaped, long lines cut.
struct shown_case {
  const char* name;
  std::string text;
  bool cut_off;
  std::string shown;
};
void PrintTo(const shown_case& c, std::ostream* os) { *os << c.name; }

const shown_case shown_cases[] = {
    {"plain", R"({"op":"ping"})", false, R"({"op":"ping"})"},
    {"terminal_escape", "a\x1b[2Jb\x07", false, "a\\x1b[2Jb\\x07"},
    {"delete_and_tab", "\x7f\t", false, "\\x7f\\x09"},
    {"utf8_kept", "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", false,
     "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
    {"c1_control", "\xc2\x9b" "31m \xc2\xa0", false, "\\xc2\\x9b31m \xc2\xa0"},
    {"not_utf8", "\xff\xc3(\xe2\x82\xed\xa0\x80\xc0\xaf", false,
     "\\xff\\xc3(\\xe2\\x82\\xed\\xa0\\x80\\xc0\\xaf"},
    {"cut_at_the_limit", std::string(1000, 'a'), false, std::string(1000, 'a')},
    {"cut_past_the_limit", std::string(1001, 'a'), false,
     std::string(1000, 'a') + " ... [1001 bytes]"},
    // A sequence the cut splits is escaped, not left half.
    {"cut_inside_a_character", std::string(999, 'a') + "\xc3\xa9", false,
     std::string(999, 'a') + "\\xc3 ... [1001 bytes]"},
    {"start_of_a_longer_line", std::string(1000001, 'a'), true,
     std::string(1000, 'a') + " ... [more than 1000000 bytes]"},
};

class standin_log_text : public testing::TestWithParam<shown_case> {};

TEST_P(standin_log_text, shown_safely) {
  const shown_case& c = GetParam();
  EXPECT_EQ(standin::log_text(c.text, c.cut_off), c.shown);
}

INSTANTIATE_TEST_SUITE_P(each, standin_log_text, testing::ValuesIn(shown_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same rules on the daemon's own log, for what a peer sent.
TEST(standin_log, shows_a_hostile_line_safely_and_cut) {
  daemon_run d;
  const std::string log_path = d.runtime.path() + "/traffic.log";
  d.start_serving({"--log", log_path});
  const std::string escape = "{\"op\":\"\x1b]0;owned\x07\"}";
  EXPECT_EQ(ask_raw(d.socket_path, escape + "\n"), R"({"ok":false,"error":"not JSON"})");
  std::string big = R"({"op":"echo","p":")" + std::string(999000, 'x') + "\"}";
  EXPECT_EQ(ask(d.socket_path, big)["ok"], true);
  EXPECT_EQ(ask_raw(d.socket_path, std::string(1000001, 'y'))
                .rfind(R"({"ok":false,"error":"request too long")", 0),
            0u);
  const std::vector<entry> entries = log_entries(slurp(log_path));
  ASSERT_EQ(entries.size(), 6u) << slurp(log_path).substr(0, 3000);
  EXPECT_EQ(entries[0].pid, ::getpid());
  EXPECT_EQ(entries[0].text, "{\"op\":\"\\x1b]0;owned\\x07\"}");
  EXPECT_EQ(entries[2].text, big.substr(0, 1000) + " ... [" +
                                 std::to_string(big.size()) + " bytes]");
  const std::string echoed = R"({"ok":true,"op":"echo","request":)" + big + "}";
  EXPECT_EQ(entries[3].arrow, "<-");
  EXPECT_EQ(entries[3].text,
            echoed.substr(0, 1000) + " ... [" + std::to_string(echoed.size()) + " bytes]");
  EXPECT_EQ(entries[4].text, std::string(1000, 'y') + " ... [more than 1000000 bytes]");
}

// A log on standard output that nobody reads: the daemon answers on, the
// lines it cannot write are counted and said once the reader catches up,
// and the shell's own descriptor is left blocking.
TEST(standin_log, reader_that_falls_behind_blocks_nothing) {
  daemon_run d;
  unique_fd err(::open(d.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  relay_test::child run = relay_test::spawn({STANDIN_PATH, "--log", "-"},
                                            relay_test::relay_environment(d.env()), err.get());
  d.pid = run.pid;
  ASSERT_TRUE(relay_test::wait_listening(d.socket_path, 5000)) << slurp(d.err_path);
  const std::string fdinfo = slurp("/proc/" + std::to_string(d.pid) + "/fdinfo/1");
  const std::size_t flags = fdinfo.find("flags:");
  ASSERT_NE(flags, std::string::npos) << fdinfo;
  EXPECT_EQ(std::stoul(fdinfo.substr(flags + 6), nullptr, 8) & O_NONBLOCK, 0u) << fdinfo;

  // About 2 KiB of log a request: far past the pipe and the log's buffer.
  const std::string request = R"({"op":"echo","p":")" + std::string(1200, 'p') + "\"}";
  std::int64_t slowest = 0;
  for (int i = 0; i < 600; ++i) {
    const std::int64_t started = now_ms();
    const json reply = ask(d.socket_path, request);
    ASSERT_TRUE(reply.is_object() && reply["ok"] == true) << "no reply to request " << i;
    slowest = std::max(slowest, now_ms() - started);
  }
  EXPECT_LT(slowest, 250);

  // Read it all, then one more request: its lines come after the count.
  ASSERT_EQ(::fcntl(run.out.get(), F_SETFL, O_NONBLOCK), 0);
  std::string seen;
  const auto take = [&](const char* wanted) {
    return relay_test::wait_until(5000, [&] {
      char chunk[65536];
      for (ssize_t n; (n = ::read(run.out.get(), chunk, sizeof chunk)) > 0;) {
        seen.append(chunk, static_cast<std::size_t>(n));
        pollfd more{run.out.get(), POLLIN, 0};
        if (::poll(&more, 1, 0) != 1) break;
      }
      return seen.find(wanted) != std::string::npos;
    });
  };
  ASSERT_TRUE(take(" lines left out: the log's reader fell behind\n"))
      << seen.size() << " bytes read";
  EXPECT_EQ(ask(d.socket_path, R"({"op":"echo","id":"last"})")["id"], "last");
  ASSERT_TRUE(take(R"(<- {"id":"last")"));
  const std::vector<entry> entries = log_entries(seen);
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].text, request.substr(0, 1000) + " ... [1220 bytes]");
  std::size_t note = 0;
  while (note < entries.size() && entries[note].pid != 0) ++note;
  ASSERT_LT(note, entries.size());
  const long left_out = std::stol(entries[note].text);
  // Every request made two lines: those written and those left out add up.
  EXPECT_EQ(static_cast<long>(note) + left_out, 2 * 600) << entries[note].text;
  EXPECT_EQ(entries.size(), note + 1 + 2) << seen.substr(seen.size() - 500);
}

// Where --log may write.
enum class log_target { fresh, own_file, symlink, fifo, directory, foreign_file };

struct target_case {
  const char* name;
  log_target what;
  const char* complaint;  // nullptr: it logs
};
void PrintTo(const target_case& c, std::ostream* os) { *os << c.name; }

const target_case target_cases[] = {
    {"fresh_file_is_private", log_target::fresh, nullptr},
    {"own_file_is_appended_to", log_target::own_file, nullptr},
    {"symlink_refused", log_target::symlink, "a symbolic link"},
    {"fifo_refused_without_waiting", log_target::fifo, "not a regular file"},
    {"directory_refused", log_target::directory, "Is a directory"},
    {"foreign_file_refused", log_target::foreign_file, "not this user's file"},
};

class standin_log_targets : public testing::TestWithParam<target_case> {};

TEST_P(standin_log_targets, safe_to_write) {
  const target_case& c = GetParam();
  daemon_run d;
  relay_test::temp_dir elsewhere;
  const std::string target = elsewhere.path() + "/kept";
  const std::string path = d.runtime.path() + "/traffic.log";
  switch (c.what) {
    case log_target::fresh:
      break;
    case log_target::own_file:
      std::ofstream(path) << "before\n";
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
      break;
    case log_target::symlink:
      std::ofstream(target) << "kept\n";
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
      break;
    case log_target::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case log_target::directory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
    case log_target::foreign_file:
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
      std::ofstream(path) << "theirs\n";
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      break;
  }
  const mode_t mask = ::umask(0);  // the mode is the daemon's own choice
  d.pid = d.start({"--log", path});
  ::umask(mask);
  if (c.complaint == nullptr) {
    ASSERT_TRUE(relay_test::wait_listening(d.socket_path, 5000)) << slurp(d.err_path);
    EXPECT_EQ(ask(d.socket_path, echo_1), json::parse(echoed_1));
    const std::string text = slurp(path);
    const std::string kept = c.what == log_target::own_file ? "before\n" : "";
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    EXPECT_EQ(log_entries(text.substr(kept.size())).size(), 2u) << text;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.what == log_target::own_file ? 0640u : 0600u);
    return;
  }
  EXPECT_EQ(d.wait(5000), std::optional<int>(1));
  const std::string err = slurp(d.err_path);
  EXPECT_EQ(err, "corvanthel: --log " + path + ": " + c.complaint + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.socket_path)));  // set up and given up
  if (c.what == log_target::symlink) {
    EXPECT_EQ(slurp(target), "kept\n");
  }
  if (c.what == log_target::foreign_file) {
    EXPECT_EQ(slurp(path), "theirs\n");
  }
}

INSTANTIATE_TEST_SUITE_P(each, standin_log_targets, testing::ValuesIn(target_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A second instance asked to log or follow a script would leave the
// developer watching the first: it says so, and which one to stop.
TEST(standin_log, second_instance_with_a_log_names_the_first) {
  daemon_run d;
  d.start_serving();
  const std::string path = d.runtime.path() + "/traffic.log";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--log", path}, std::vector<std::string>{"--step", "close"}}) {
    const relay_test::run_result ran = relay_test::run(
        [&] {
          std::vector<std::string> all{STANDIN_PATH};
          all.insert(all.end(), args.begin(), args.end());
          return all;
        }(),
        relay_test::relay_environment(d.env()), "", 10000);
    ASSERT_TRUE(ran.finished);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "corvanthel: another instance already serves " + d.socket_path +
                           "; stop it first: kill " + std::to_string(d.pid) + "\n");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid);
}

// --help and the manual page name every option and step.
TEST(standin_log, help_and_manual_name_the_grammar) {
  const relay_test::run_result ran = relay_test::run(
      {STANDIN_PATH, "--help"}, relay_test::relay_environment({}), "", 10000);
  ASSERT_EQ(ran.status, 0);
  const std::string manual = slurp(MANUAL_PAGE);
  ASSERT_FALSE(manual.empty());
  for (const char* word : {"--log", "--script", "--step", "answer", "reply", "bytes",
                           "close", "silent", "wait", "loop", "busy", "notrunning",
                           "1000 bytes", "[N bytes]"}) {
    EXPECT_NE(ran.out.find(word), std::string::npos) << word << " in --help";
    // The page writes a dash as \-.
    std::string roff = word;
    for (std::size_t at = 0; (at = roff.find('-', at)) != std::string::npos; at += 2)
      roff.replace(at, 1, "\\-");
    EXPECT_NE(manual.find(roff), std::string::npos) << roff << " in the manual page";
  }
}

}  // namespace
