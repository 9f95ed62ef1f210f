// The stand-in daemon as a real process on a real socket, each test in a
// runtime directory of its own; and the client driving the real relay to it.
#include "standin-daemon/standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/common.h"
#include "standin-daemon/standin_fixture.h"
#include "tests/support/frames.h"
#include "tests/support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using namespace standin_test;
using relay_test::temp_dir;
using standin::reply_cap;

// Each op, and the lines that are no request.
struct op_case {
  const char* name;
  std::string line;
  const char* expected;  // members the reply must hold
  bool has_pid;          // the reply names the daemon's pid
};
void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

const op_case op_cases[] = {
    {"ping", R"({"op":"ping","id":7})", R"({"id":7,"ok":true,"op":"ping","pong":true})",
     true},
    {"echo", R"({"id":"e-1","op":"echo","x":[1,{"y":null}]})",
     R"({"id":"e-1","ok":true,"op":"echo","request":{"id":"e-1","op":"echo","x":[1,{"y":null}]}})",
     false},
    {"open", R"({"op":"open","id":3,"url":"x"})",
     R"({"id":3,"ok":true,"op":"open","opened":true})", true},
    {"unknown_op", R"({"op":"fly","id":{"k":1}})",
     R"({"id":{"k":1},"ok":false,"error":"unknown op","op":"fly"})", false},
    {"no_op", R"({"id":9})", R"({"id":9,"ok":false,"error":"unknown op","op":null})",
     false},
    {"op_not_string", R"({"op":["ping"]})",
     R"({"ok":false,"error":"unknown op","op":["ping"]})", false},
    {"not_json", "hello there", R"({"ok":false,"error":"not JSON"})", false},
    {"cut_off_json", R"({"op":"ping","id":1)", R"({"ok":false,"error":"not JSON"})",
     false},
    {"empty_line", "", R"({"ok":false,"error":"not JSON"})", false},
    {"not_object", "[1,2]", R"({"ok":false,"error":"not an object"})", false},
    {"too_deep", nested(100000), R"({"ok":false,"error":"too deep"})", false},
    {"deep_enough", "{\"op\":\"echo\",\"d\":" + nested(200) + "}",
     R"({"ok":true,"op":"echo"})", false},
};

class standin_ops : public testing::TestWithParam<op_case> {};

TEST_P(standin_ops, answers_with_one_object) {
  const op_case& c = GetParam();
  daemon_run d;
  d.start_serving();
  const std::string text = ask_raw(d.socket_path, c.line + "\n");
  json reply = json::parse(text, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << text;
  json expected = json::parse(c.expected);
  for (auto& [key, value] : expected.items()) {
    ASSERT_TRUE(reply.contains(key)) << key << " missing in " << text;
    EXPECT_EQ(reply[key], value) << key << " in " << text;
  }
  // The id leads, so the relay's stamp puts it right after "hv".
  if (expected.contains("id")) {
    EXPECT_EQ(text.rfind("{\"id\":", 0), 0u) << text;
  } else {
    EXPECT_FALSE(reply.contains("id")) << text;
  }
  if (c.has_pid) {
    EXPECT_EQ(reply["pid"], d.pid);
  }
}

INSTANTIATE_TEST_SUITE_P(each, standin_ops, testing::ValuesIn(op_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The signals this process ignores that no child can be given back: glibc's
// own, which sigaction refuses to touch. Some build drivers start the tests
// with them ignored, and a child inherits that.
std::vector<int> ignored_for_good() {
  std::ifstream status("/proc/self/status");
  std::vector<int> ignored;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    for (int sig = 1; sig <= 64; ++sig) {
      struct sigaction now {};
      if ((mask & (1ULL << (sig - 1))) && sigaction(sig, nullptr, &now) != 0)
        ignored.push_back(sig);
    }
  }
  return ignored;
}

TEST(standin, inspect_reports_the_process_as_started) {
  daemon_run d;
  // As a launch leaves it: SIGPIPE ignored; and a signal blocked, a marker in
  // the environment and a umask, to see that they are reported as inherited.
  const mode_t mask = ::umask(027);
  d.pid = spawn({"/usr/bin/env", "--ignore-signal=PIPE", "--block-signal=USR1", "--",
                 STANDIN_PATH, "--browser"},
                d.env({{"STANDIN_MARK", "m=1 2"}}), d.err_path);
  ::umask(mask);
  ASSERT_TRUE(relay_test::wait_listening(d.socket_path, 5000)) << slurp(d.err_path);

  json reply = ask(d.socket_path, R"({"op":"inspect","id":"i"})");
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["id"], "i");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["op"], "inspect");
  EXPECT_EQ(reply["pid"], d.pid);
  EXPECT_EQ(reply["ppid"], ::getpid());
  EXPECT_EQ(reply["sid"], ::getsid(0));
  EXPECT_EQ(reply["pgid"], ::getpgid(0));
  EXPECT_EQ(reply["uid"], ::getuid());
  EXPECT_EQ(reply["euid"], ::geteuid());
  EXPECT_EQ(reply["argv"], json::array({STANDIN_PATH, "--browser"}));
  ASSERT_TRUE(reply["stdio"].is_array() && reply["stdio"].size() == 3u) << reply["stdio"];
  EXPECT_EQ(reply["stdio"][0].get<std::string>().rfind("pipe:", 0), 0u);
  EXPECT_EQ(reply["stdio"][2], d.err_path);
  EXPECT_EQ(reply["start_fds"]["0"], reply["stdio"][0]);
  EXPECT_EQ(reply["start_fds"]["2"], d.err_path);
  EXPECT_EQ(reply["start_fds"].size(), 3u) << reply["start_fds"];
  EXPECT_EQ(reply["env"]["STANDIN_MARK"], "m=1 2");
  EXPECT_EQ(reply["env"]["XDG_RUNTIME_DIR"], d.runtime.path());
  EXPECT_EQ(reply["cwd"], fs::current_path().string());
  std::vector<int> ignored = ignored_for_good();
  ignored.push_back(SIGPIPE);
  std::sort(ignored.begin(), ignored.end());
  ignored.erase(std::unique(ignored.begin(), ignored.end()), ignored.end());
  EXPECT_EQ(reply["ignored_signals"], json(ignored));
  EXPECT_EQ(reply["blocked_signals"], json::array({SIGUSR1}));
  EXPECT_EQ(reply["umask"], 027u);
  EXPECT_TRUE(reply["tty"].is_number_integer());
}

// Requests up to the line limit, and replies near the size a browser takes.
std::string padded(std::size_t length) {
  std::string head = R"({"op":"echo","id":1,"p":")";
  return head + std::string(length - head.size() - 2, 'x') + "\"}";
}

// A number that the reply writes in more bytes than the request took.
std::string growing(const char* op, const char* member, std::size_t count) {
  std::string line = std::string("{\"op\":\"") + op + "\",\"id\":1,\"" + member + "\":[";
  for (std::size_t i = 0; i < count; ++i) line += i == 0 ? "1e5" : ",1e5";
  return line + "]}";
}

struct size_case {
  const char* name;
  std::string bytes;  // sent as they stand
  const char* error;  // nullptr: an ok reply
  bool keeps_id;
};
void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

const size_case size_cases[] = {
    {"line_at_limit", padded(1000000) + "\n", nullptr, true},
    {"line_over_limit", padded(1000001) + "\n", "request too long", false},
    {"endless_line", std::string(3000000, ' '), "request too long", false},
    {"echo_below_cap", growing("echo", "a", 116000) + "\n", nullptr, true},
    {"echo_over_cap", growing("echo", "a", 117000) + "\n", "reply too large", true},
    {"id_over_cap", growing("ping", "id", 130000) + "\n", "reply too large", false},
};

class standin_sizes : public testing::TestWithParam<size_case> {};

TEST_P(standin_sizes, replies_fit_a_browser_message) {
  const size_case& c = GetParam();
  daemon_run d;
  d.start_serving();
  const std::string text = ask_raw(d.socket_path, c.bytes);
  ASSERT_LE(text.size(), reply_cap);
  json reply = json::parse(text, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << text.substr(0, 200);
  if (c.error == nullptr) {
    EXPECT_EQ(reply["ok"], true);
    // The case is worth its name only if the reply came close to the cap.
    EXPECT_GT(text.size(), 1000000u);
  } else {
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error) << text.substr(0, 200);
    EXPECT_LT(text.size(), 300u);
  }
  EXPECT_EQ(reply.contains("id") && reply["id"] == 1, c.keeps_id) << text.substr(0, 200);
  // And the daemon goes on serving.
  EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pong"], true);
}

INSTANTIATE_TEST_SUITE_P(each, standin_sizes, testing::ValuesIn(size_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(standin, serves_many_connections_at_once) {
  daemon_run d;
  d.start_serving();
  // Connections that have sent half a line hold no one else up.
  std::vector<unique_fd> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(connect_unix(d.socket_path.c_str()));
    ASSERT_TRUE(waiting.back().valid());
    write_all(waiting.back().get(), "{\"op\":", 6);
  }
  EXPECT_EQ(ask(d.socket_path, R"({"op":"ping","id":"mid"})")["id"], "mid");
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    std::string rest = "\"ping\",\"id\":" + std::to_string(i) + "}\n";
    write_all(waiting[i].get(), rest.data(), rest.size());
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    json reply = json::parse(read_line(waiting[i].get()), nullptr, false);
    EXPECT_EQ(reply["id"], i);
  }
}

// A peer that stops writing without a line feed still gets its answer.
TEST(standin, line_ended_by_shutdown_is_answered) {
  daemon_run d;
  d.start_serving();
  unique_fd fd = connect_unix(d.socket_path.c_str());
  ASSERT_TRUE(fd.valid());
  const std::string line = R"({"op":"ping","id":"half"})";
  ASSERT_EQ(write_all(fd.get(), line.data(), line.size()), 0);
  ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
  json reply = json::parse(read_line(fd.get()), nullptr, false);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["id"], "half");
  EXPECT_EQ(reply["pid"], d.pid);
}

TEST(standin, second_instance_leaves_the_first_serving) {
  daemon_run d;
  d.start_serving();
  const std::int64_t started = now_ms();
  pid_t second = d.start();
  EXPECT_EQ(relay_test::exit_status(second, 5000), std::optional<int>(0));
  // One that finds the first listening does not wait for its lock.
  EXPECT_LT(now_ms() - started, 1000);
  EXPECT_EQ(slurp(d.err_path), "");
  EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid);
}

TEST(standin, racing_instances_leave_one_serving) {
  daemon_run d;
  std::vector<pid_t> started;
  for (int i = 0; i < 6; ++i) started.push_back(d.start());
  ASSERT_TRUE(relay_test::wait_listening(d.socket_path, 5000));
  json reply = ask(d.socket_path, R"({"op":"ping"})");
  int ended = 0;
  for (pid_t pid : started) {
    if (pid == reply["pid"]) {
      d.pid = pid;
    } else {
      EXPECT_EQ(relay_test::exit_status(pid, 5000), std::optional<int>(0));
      ++ended;
    }
  }
  EXPECT_EQ(ended, 5);
}

// What sits at the socket path before the daemon starts.
enum class leftover { stale_socket, live_listener, regular_file };

struct leftover_case {
  const char* name;
  leftover what;
  bool serves;  // the daemon takes the path over
  int status;   // otherwise it ends with this status
};
void PrintTo(const leftover_case& c, std::ostream* os) { *os << c.name; }

const leftover_case leftover_cases[] = {
    {"stale_socket_is_replaced", leftover::stale_socket, true, 0},
    {"live_listener_is_left_alone", leftover::live_listener, false, 0},
    {"regular_file_is_refused", leftover::regular_file, false, 1},
};

class standin_leftovers : public testing::TestWithParam<leftover_case> {};

TEST_P(standin_leftovers, socket_path) {
  const leftover_case& c = GetParam();
  daemon_run d;
  ASSERT_EQ(::mkdir(d.socket_dir.c_str(), 0700), 0);
  unique_fd listener;
  if (c.what == leftover::regular_file) {
    std::ofstream(d.socket_path) << "x";
  } else {
    listener = relay_test::listen_at(d.socket_path, 8);
    ASSERT_TRUE(listener.valid());
    if (c.what == leftover::stale_socket) listener = unique_fd();  // the file stays
  }

  d.pid = d.start();
  if (c.serves) {
    ASSERT_TRUE(relay_test::wait_listening(d.socket_path, 5000)) << slurp(d.err_path);
    EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid);
    return;
  }
  EXPECT_EQ(d.wait(5000), std::optional<int>(c.status));
  EXPECT_EQ(slurp(d.err_path).empty(), c.status == 0) << slurp(d.err_path);
  struct stat info {};
  ASSERT_EQ(::lstat(d.socket_path.c_str(), &info), 0);  // left in place
  if (c.what == leftover::live_listener) {
    unique_fd client = connect_unix(d.socket_path.c_str());
    EXPECT_TRUE(client.valid());
    unique_fd accepted(::accept(listener.get(), nullptr, nullptr));
    EXPECT_TRUE(accepted.valid());  // still the test's own listener
  }
}

INSTANTIATE_TEST_SUITE_P(each, standin_leftovers, testing::ValuesIn(leftover_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The directories around the socket.
enum class layout {
  fresh,
  loose_mode,
  symlink,
  foreign_owner,
  fallback_fresh,
  fallback_symlink
};

struct directory_case {
  const char* name;
  layout setup;
  bool serves;
  const char* complaint;  // in the message of a refusal
};
void PrintTo(const directory_case& c, std::ostream* os) { *os << c.name; }

const directory_case directory_cases[] = {
    {"fresh_runtime_dir", layout::fresh, true, nullptr},
    {"loose_mode_is_tightened", layout::loose_mode, true, nullptr},
    {"symlink_refused", layout::symlink, false, "symbolic link"},
    {"foreign_owner_refused", layout::foreign_owner, false, "not owned"},
    {"fallback_under_tmp", layout::fallback_fresh, true, nullptr},
    {"fallback_symlink_refused", layout::fallback_symlink, false, "symbolic link"},
};

class standin_directories : public testing::TestWithParam<directory_case> {};

TEST_P(standin_directories, private_to_the_user) {
  const directory_case& c = GetParam();
  daemon_run d;
  temp_dir elsewhere;
  env_changes env = d.env();
  std::string socket_dir = d.socket_dir;
  std::string fallback_dir;
  const bool fallback =
      c.setup == layout::fallback_fresh || c.setup == layout::fallback_symlink;
  if (fallback) {
    const std::string user = "standin-test-" + std::to_string(::getpid());
    fallback_dir = "/tmp/corvanthel-" + user;
    fs::remove_all(fallback_dir);
    env["XDG_RUNTIME_DIR"] = std::nullopt;
    env["USER"] = user;
    socket_dir = fallback_dir + "/corvanthel";
  }
  switch (c.setup) {
    case layout::fresh:
    case layout::fallback_fresh:
      break;
    case layout::loose_mode:
      ASSERT_EQ(::mkdir(socket_dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(socket_dir.c_str(), 0777), 0);
      break;
    case layout::symlink:
      ASSERT_EQ(::symlink(elsewhere.path().c_str(), socket_dir.c_str()), 0);
      break;
    case layout::foreign_owner:
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
      ASSERT_EQ(::mkdir(socket_dir.c_str(), 0700), 0);
      ASSERT_EQ(::chown(socket_dir.c_str(), 65534, 65534), 0);
      break;
    case layout::fallback_symlink:
      ASSERT_EQ(::symlink(elsewhere.path().c_str(), fallback_dir.c_str()), 0);
      break;
  }

  d.pid = spawn({STANDIN_PATH}, env, d.err_path);
  const std::string socket_path = socket_dir + "/browser.sock";
  if (c.serves) {
    EXPECT_TRUE(relay_test::wait_listening(socket_path, 5000)) << slurp(d.err_path);
    std::vector<std::string> made{socket_dir};
    if (fallback) made.push_back(fallback_dir);
    for (const std::string& dir : made) {
      struct stat info {};
      ASSERT_EQ(::lstat(dir.c_str(), &info), 0) << dir;
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << dir;
      EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    }
  } else {
    EXPECT_EQ(d.wait(5000), std::optional<int>(1));
    EXPECT_NE(slurp(d.err_path).find(c.complaint), std::string::npos)
        << slurp(d.err_path);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));  // nothing made through the link
  }
  if (fallback) {
    if (d.pid > 0) ::kill(d.pid, SIGTERM);
    d.wait(5000);
    fs::remove_all(fallback_dir);
  }
}

INSTANTIATE_TEST_SUITE_P(each, standin_directories, testing::ValuesIn(directory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ending_case {
  const char* name;
  int signal;
};
void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

const ending_case ending_cases[] = {{"sigterm", SIGTERM}, {"sigint", SIGINT}};

class standin_endings : public testing::TestWithParam<ending_case> {};

TEST_P(standin_endings, signal_removes_the_socket) {
  daemon_run d;
  d.start_serving();
  ASSERT_EQ(::kill(d.pid, GetParam().signal), 0);
  EXPECT_EQ(d.wait(5000), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.socket_path)));
  // What is left over does not stand in the next daemon's way.
  d.start_serving();
  EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid);
}

INSTANTIATE_TEST_SUITE_P(each, standin_endings, testing::ValuesIn(ending_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct idle_case {
  const char* name;
  bool browser;
  const char* idle_ms;
  bool ends;
};
void PrintTo(const idle_case& c, std::ostream* os) { *os << c.name; }

const idle_case idle_cases[] = {
    {"browser_ends_when_idle", true, "300", true},
    {"plain_runs_on", false, "300", false},
};

class standin_idle : public testing::TestWithParam<idle_case> {};

TEST_P(standin_idle, idle_exit) {
  const idle_case& c = GetParam();
  daemon_run d;
  d.start_serving(
      c.browser ? std::vector<std::string>{"--browser"} : std::vector<std::string>{},
      {{"CORVANTHEL_IDLE_MS", c.idle_ms}});
  const std::int64_t started = now_ms();
  const pid_t pid = d.pid;
  std::optional<int> status = d.wait(3000);
  if (c.ends) {
    EXPECT_EQ(status, std::optional<int>(0));
    EXPECT_GE(now_ms() - started, 150);
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.socket_path)));
  } else {
    EXPECT_EQ(status, std::nullopt);
    EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], pid);
  }
}

INSTANTIATE_TEST_SUITE_P(each, standin_idle, testing::ValuesIn(idle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(standin, connections_keep_a_browser_daemon_alive) {
  daemon_run d;
  d.start_serving({"--browser"}, {{"CORVANTHEL_IDLE_MS", "1500"}});
  // Requests every 300 ms for 4.5 s, three idle times, keep it serving.
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid) << "after " << i;
    pause_ms(300);
  }
  EXPECT_EQ(d.wait(10000), std::optional<int>(0));
}

TEST(standin, refuses_a_peer_of_another_user) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  daemon_run d;
  d.start_serving();
  // Let the other user reach the socket at all; only its credentials differ.
  ASSERT_EQ(::chmod(d.runtime.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(d.socket_dir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(d.socket_path.c_str(), 0666), 0);

  relay_test::pipe_ends result = relay_test::open_pipe();
  ASSERT_TRUE(result.read_end.valid());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string got = "<setuid failed>";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0)
      got = ask_raw(d.socket_path, "{\"op\":\"ping\"}\n");
    write_all(result.write_end.get(), got.data(), got.size());
    _exit(0);
  }
  result.write_end = unique_fd();
  std::string got = read_line(result.read_end.get());
  result.read_end = unique_fd();
  relay_test::exit_status(pid, 10000);
  EXPECT_EQ(got, "");  // connected, then closed without a word
  EXPECT_EQ(ask(d.socket_path, R"({"op":"ping"})")["pid"], d.pid);
}

// The client driving the real relay to the stand-in, as a browser would.
struct client_run {
  int status = -1;
  std::vector<json> replies;
  std::vector<std::string> lines;
  std::string errors;
};

client_run run_client(const daemon_run& d, const std::vector<std::string>& lines,
                      std::vector<std::string> relay = {RELAY_PATH},
                      bool verbose = false) {
  std::string input;
  for (const auto& line : lines) input += line + '\n';
  std::vector<std::string> args{CLIENT_PATH};
  if (verbose) args.push_back("--verbose");
  args.push_back("--");
  args.insert(args.end(), relay.begin(), relay.end());
  const relay_test::run_result ran =
      relay_test::run(args, relay_test::relay_environment(d.env()), input, 60000);
  client_run run;
  run.status = ran.finished ? ran.status : -1;
  std::size_t at = 0;
  for (std::size_t lf; (lf = ran.out.find('\n', at)) != std::string::npos; at = lf + 1) {
    run.lines.push_back(ran.out.substr(at, lf - at));
    run.replies.push_back(json::parse(run.lines.back(), nullptr, false));
  }
  run.errors = ran.err;
  return run;
}

TEST(standin_client, through_the_relay) {
  daemon_run d;
  d.start_serving();
  const std::vector<std::string> lines{
      R"({"op":"ping","id":1})", R"({"op":"echo","id":"two","v":[true]})",
      R"({"op":"fly","id":3})", "not JSON at all", R"({"op":"open","id":5})"};
  client_run run = run_client(d, lines, {RELAY_PATH}, true);
  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(run.replies.size(), 5u) << run.errors;
  const json expected[] = {
      json::parse(R"({"id":1,"ok":true,"op":"ping","pong":true})"),
      json::parse(
          R"({"id":"two","ok":true,"op":"echo","request":{"op":"echo","id":"two","v":[true]}})"),
      json::parse(R"({"id":3,"ok":false,"error":"unknown op","op":"fly"})"),
      json::parse(R"({"ok":false,"error":"not JSON"})"),
      json::parse(R"({"id":5,"ok":true,"op":"open","opened":true})"),
  };
  for (std::size_t i = 0; i < run.replies.size(); ++i) {
    // The relay's stamp leads every reply.
    EXPECT_EQ(run.lines[i].rfind(relay_test::versioned(R"({"hv":"@VERSION@",)"), 0), 0u)
        << run.lines[i];
    for (auto& [key, value] : expected[i].items())
      EXPECT_EQ(run.replies[i][key], value) << i << " " << key;
  }
  // --verbose names each frame's length both ways.
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    EXPECT_NE(run.errors.find("-> frame of " + std::to_string(lines[i].size()) +
                              " bytes\n<- frame of " +
                              std::to_string(run.lines[i].size()) + " bytes after "),
              std::string::npos)
        << run.errors;
  }
}

TEST(standin_client, largest_reply_fits_a_browser_message) {
  daemon_run d;
  d.start_serving();
  client_run run =
      run_client(d, {growing("echo", "a", 116000), growing("echo", "a", 117000)});
  EXPECT_EQ(run.status, 0) << run.errors;
  ASSERT_EQ(run.replies.size(), 2u) << run.errors;
  EXPECT_EQ(run.replies[0]["ok"], true);
  EXPECT_EQ(run.replies[1]["error"], "reply too large");
  // What the browser gets, stamped.
  EXPECT_LE(run.lines[0].size(), standin::browser_message_limit);
}

struct ending_relay_case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> relay;
  std::size_t replies;
  const char* last_state;  // of the last reply, nullptr for none
};
void PrintTo(const ending_relay_case& c, std::ostream* os) { *os << c.name; }

class standin_client_endings : public testing::TestWithParam<ending_relay_case> {};

TEST_P(standin_client_endings, missing_replies_fail_the_run) {
  const ending_relay_case& c = GetParam();
  daemon_run d;  // not started: only "notrunning" and relay endings
  client_run run = run_client(d, c.lines, c.relay);
  ASSERT_EQ(run.replies.size(), c.replies) << run.errors;
  EXPECT_EQ(run.status,
            c.last_state != nullptr && std::string(c.last_state) == "notrunning" ? 0 : 1)
      << run.errors;
  if (c.last_state != nullptr) {
    EXPECT_EQ(run.replies.back()["state"], c.last_state);
  }
}

const ending_relay_case ending_relay_cases[] = {
    {"no_daemon_answers_notrunning",
     {R"({"op":"ping","id":1})"},
     {RELAY_PATH},
     1,
     "notrunning"},
    // A frame over the relay's limit gets "badrequest" and ends the relay.
    {"relay_ends_after_badrequest",
     {std::string(1000001, ' '), R"({"op":"ping"})"},
     {RELAY_PATH},
     1,
     "badrequest"},
    {"relay_that_never_answers", {R"({"op":"ping"})"}, {"/bin/true"}, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(each, standin_client_endings,
                         testing::ValuesIn(ending_relay_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether a socket bound to path listens, from the kernel's list of Unix
// sockets: asked without connecting to it.
bool listening_at(const std::string& path) {
  std::ifstream sockets("/proc/net/unix");
  std::string line;
  std::getline(sockets, line);  // the column names
  while (std::getline(sockets, line)) {
    // Num RefCount Protocol Flags Type St Inode Path; Flags 00010000 is a listener.
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound;
    if (bound == path && flags == "00010000") return true;
  }
  return false;
}

// The moment an idle daemon has stopped listening but not yet released its
// lock, held open by the exit pause: a daemon launched then must still come
// up, and keep its socket once the first has gone.
TEST(standin, launch_while_the_last_one_exits_serves) {
  daemon_run d;
  d.start_serving({"--browser"},
                  {{"CORVANTHEL_IDLE_MS", "200"}, {"CORVANTHEL_EXIT_PAUSE_MS", "1500"}});
  const pid_t first = d.pid;
  ASSERT_TRUE(listening_at(d.socket_path));
  // The newcomer starts as soon as the first stops listening: seen from the
  // kernel's list, since a connection to ask would keep it from going idle.
  ASSERT_TRUE(relay_test::wait_until(5000, [&] { return !listening_at(d.socket_path); }));
  const std::int64_t launched = now_ms();
  d.pid = d.start({"--browser"});
  // The socket went before the lock: it is gone while the first still holds it.
  EXPECT_TRUE(wait_gone(d.socket_path, 1000)) << "the socket outlived the listener";
  ASSERT_EQ(relay_test::exit_status(first, 0), std::nullopt)
      << "gone before it released its lock";

  EXPECT_TRUE(relay_test::wait_listening(d.socket_path, 5000))
      << "the launched daemon gave up";
  EXPECT_EQ(relay_test::exit_status(first, 5000), std::optional<int>(0));
  const json pong = ask(d.socket_path, R"({"op":"ping"})");
  ASSERT_TRUE(pong.is_object()) << "the launched daemon lost its socket to the first";
  EXPECT_EQ(pong["pid"], d.pid);
  EXPECT_LT(now_ms() - launched, 3000);
}

// A lock held with nobody listening: the wait for it is bounded.
TEST(standin, lock_held_without_a_listener_is_waited_for_briefly) {
  daemon_run d;
  ASSERT_EQ(::mkdir(d.socket_dir.c_str(), 0700), 0);
  unique_fd lock(
      ::open((d.socket_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const std::int64_t started = now_ms();
  d.pid = d.start();
  EXPECT_EQ(d.wait(10000), std::optional<int>(0));
  const std::int64_t waited = now_ms() - started;
  EXPECT_GE(waited, standin::lock_wait_ms);
  EXPECT_LE(waited, standin::lock_wait_ms + 1000);
  EXPECT_EQ(slurp(d.err_path), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.socket_path)));
}

struct command_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // the start of its standard output
  const char* err;  // in its standard error; nullptr for none at all
};
void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

const command_case command_cases[] = {
    {"version",
     {"--version"},
     0,
     relay_test::versioned("corvanthel (stand-in) @VERSION@\n"),
     nullptr},
    {"help",
     {"--help"},
     0,
     "usage: corvanthel [--browser] [--log FILE|-] [--script FILE] [--step STEP]...\n",
     nullptr},
    {"unknown_argument", {"--brower"}, 2, "", "unknown argument --brower"},
    {"stray_word", {"--browser", "now"}, 2, "", "unknown argument now (see corvanthel --help)\n"},
    {"no_value", {"--log"}, 2, "", "corvanthel: --log needs a value (see corvanthel --help)\n"},
};

class standin_command : public testing::TestWithParam<command_case> {};

TEST_P(standin_command, answers_and_ends) {
  const command_case& c = GetParam();
  daemon_run d;  // none serves: the command must not start to
  std::vector<std::string> args{STANDIN_PATH};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const relay_test::run_result ran =
      relay_test::run(args, relay_test::relay_environment(d.env()), "", 10000);
  ASSERT_TRUE(ran.finished);
  EXPECT_EQ(ran.status, c.status) << ran.err;
  EXPECT_EQ(ran.out.substr(0, c.out.size()), c.out);
  if (c.status == 0) {
    EXPECT_EQ(ran.out.back(), '\n');
  }
  if (c.err == nullptr) {
    EXPECT_EQ(ran.err, "");
  } else {
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
    // A usage error is one line.
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.socket_dir)));
}

INSTANTIATE_TEST_SUITE_P(each, standin_command, testing::ValuesIn(command_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(standin_command, help_names_every_exit_status) {
  const relay_test::run_result ran = relay_test::run(
      {STANDIN_PATH, "--help"}, relay_test::relay_environment({}), "", 10000);
  ASSERT_EQ(ran.status, 0);
  for (const char* line : {"\n  0  ", "\n  1  ", "\n  2  ", "--browser", "--version",
                           "CORVANTHEL_IDLE_MS"}) {
    EXPECT_NE(ran.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
