// End-to-end tests of the daemon launch: a real relay process on real pipes,
// with no daemon running, starting whatever lies at the fixed launch path:
// the stand-in daemon, or the test daemon noting when it began and when each
// try reached it.
//
// The launch path is fixed, so the process first moves into a mount namespace
// of its own, makes every mount in it private and puts an empty tmpfs over
// /opt. Everything a test installs at /opt/corvanthel/bin/corvanthel lives in
// that tmpfs and is seen only by this process, its relays and the daemons they
// start; the machine's /opt is never written. Without the privilege for that
// the tests skip. Each ctest entry is its own process, so entries running in
// parallel never share a namespace, and each test has its own
// XDG_RUNTIME_DIR as well.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/support/environment.h"
#include "tests/support/folders.h"
#include "tests/support/frames.h"
#include "tests/support/private_opt.h"
#include "tests/support/proc_files.h"
#include "tests/support/process.h"
#include "tests/support/test_daemon.h"
#include "tests/support/waits.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using relay_test::relay_process;
using relay_test::versioned;

constexpr char relay_program[] = RELAY_PROGRAM;
constexpr char standin_program[] = STANDIN_PROGRAM;
// Where the test daemon notes its steps when it is the launched program.
constexpr char probe_log[] = "/opt/corvanthel/probe.log";

// Done once per process; every test of the process shares the namespace.
const std::string& isolation_failure() {
  static const std::string failure = relay_test::isolate_opt();
  return failure;
}

// Live processes in this mount namespace running the launch path: what the
// relays of this test started, and nothing of anyone else's.
std::vector<pid_t> launched_daemons() {
  const std::string own_namespace = relay_test::link_target("/proc/self/ns/mnt");
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    if (relay_test::link_target(base + "/exe") != launch_path)
      continue;  // zombies have none
    if (relay_test::link_target(base + "/ns/mnt") != own_namespace) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  std::sort(found.begin(), found.end());
  return found;
}

// The monotonic millisecond of each of the launched test daemon's steps of
// one kind ("start", "listen", "accept", "request").
std::vector<std::int64_t> probe_events(const char* event) {
  return relay_test::logged_events(probe_log, event);
}

std::map<std::string, std::string> as_map(const std::vector<std::string>& env) {
  std::map<std::string, std::string> map;
  for (const std::string& entry : env) {
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) map.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return map;
}

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

class launch : public testing::Test {
 protected:
  void SetUp() override {
    if (!isolation_failure().empty()) {
      GTEST_SKIP() << "launch tests need a private /opt: " << isolation_failure();
    }
    fs::remove_all("/opt/corvanthel");
    fs::create_directories("/opt/corvanthel/bin");
    ASSERT_FALSE(runtime_.path().empty());
    mark_ = "launch-" + std::to_string(getpid()) + "-" + std::to_string(now_ms());
  }

  void TearDown() override {
    // Outside a namespace of our own the scan below would see the machine's
    // daemons: leave them be.
    if (!isolation_failure().empty()) return;
    // The daemons run in sessions of their own and outlive the relays: stop
    // every one started in this namespace.
    relay_test::wait_until(5000, [] {
      std::vector<pid_t> left = launched_daemons();
      for (pid_t pid : left) kill(pid, SIGKILL);
      return left.empty();
    });
  }

  // Puts program at the launch path, as a copy on the private tmpfs.
  void install(const char* program) {
    fs::copy_file(program, launch_path, fs::copy_options::overwrite_existing);
    fs::permissions(launch_path, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }

  // Puts the test daemon at the launch path; the relay passes it its
  // environment, and with it the script the options spell.
  void install_test_daemon(const std::string& options) {
    install(relay_test::test_daemon_program);
    daemon_options_ = options + " --log " + probe_log + " --lifetime-ms 60000";
  }

  // This test's environment for the relays: the test's own, with the runtime
  // directory replaced and a distinctive variable added.
  std::vector<std::string> relay_env(const std::string& runtime_dir) const {
    relay_test::env_changes changes = {
        {"XDG_RUNTIME_DIR", runtime_dir},
        {"CORVANTHEL_LAUNCH_MARK", mark_ + " with = and  spaces"},
        // A daemon that somehow escapes the clean-up still ends on its own.
        {"CORVANTHEL_IDLE_MS", "120000"},
        {"TEST_DAEMON_OPTIONS", std::nullopt},
    };
    if (!daemon_options_.empty()) changes["TEST_DAEMON_OPTIONS"] = daemon_options_;
    return relay_test::relay_environment(changes, {"CORVANTHEL_"});
  }
  std::vector<std::string> relay_env() const { return relay_env(runtime_.path()); }

  relay_test::temp_dir runtime_;
  std::string mark_;
  std::string daemon_options_;
};

TEST_F(launch, open_request_is_answered_by_a_detached_daemon) {
  install(standin_program);
  const std::vector<std::string> env = relay_env();
  relay_process relay({relay_program}, env);
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(launched_daemons().empty());

  const std::int64_t sent = now_ms();
  ASSERT_TRUE(relay.write_frame(R"({"id":41,"op":"open"})"));
  std::optional<std::string> opened = relay.read_frame(30000);
  const std::int64_t elapsed = now_ms() - sent;
  ASSERT_TRUE(opened) << "no reply to the open request";
  std::printf("open answered after %lld ms\n", static_cast<long long>(elapsed));
  // Three tries (0.5 s of pauses), then the first try 250 ms after the launch.
  EXPECT_GE(elapsed, 700);
  EXPECT_LT(elapsed, 20000);

  // The daemon's own reply, stamped: not an error object of the relay's.
  EXPECT_EQ(opened->rfind(versioned(R"({"hv":"@VERSION@",)"), 0), 0u) << *opened;
  json open_reply = parse(*opened);
  ASSERT_TRUE(open_reply.is_object()) << *opened;
  EXPECT_EQ(open_reply.value("id", -1), 41);
  EXPECT_EQ(open_reply.value("ok", false), true) << *opened;
  EXPECT_EQ(open_reply.value("opened", false), true) << *opened;

  const std::vector<pid_t> daemons = launched_daemons();
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(open_reply.value("pid", -1), daemons[0]);

  ASSERT_TRUE(relay.write_frame(R"({"id":42,"op":"inspect"})"));
  std::optional<std::string> inspected = relay.read_frame(15000);
  ASSERT_TRUE(inspected);
  json self = parse(*inspected);
  ASSERT_TRUE(self.is_object()) << *inspected;
  ASSERT_EQ(self.value("pid", -1), daemons[0]) << *inspected;

  EXPECT_EQ(self["argv"], json::array({launch_path, "--browser"}));
  // The leader of a new session and process group, without a terminal.
  EXPECT_EQ(self.value("sid", -1), daemons[0]);
  EXPECT_EQ(self.value("pgid", -1), daemons[0]);
  EXPECT_EQ(self.value("tty", -1), 0);
  // A grandchild: its parent, long gone, was not the relay.
  EXPECT_NE(self.value("ppid", -1), relay.pid());
  EXPECT_NE(self.value("ppid", -1), getpid());
  // As it found them at start.
  const json& fds = self["start_fds"];
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fds.value(fd, std::string("(closed)")), "/dev/null") << "descriptor " << fd;
  }
  // And nothing else: the descriptor that took /dev/null is closed again.
  EXPECT_EQ(fds.size(), 3u) << fds;
  // The relay's dispositions survive the exec.
  const json& ignored = self["ignored_signals"];
  EXPECT_NE(std::find(ignored.begin(), ignored.end(), SIGPIPE), ignored.end()) << ignored;
  EXPECT_NE(std::find(ignored.begin(), ignored.end(), SIGCHLD), ignored.end()) << ignored;

  // The relay's environment, whole and unchanged.
  std::map<std::string, std::string> seen;
  for (const auto& [name, value] : self["env"].items())
    seen[name] = value.get<std::string>();
  EXPECT_EQ(seen["CORVANTHEL_LAUNCH_MARK"], mark_ + " with = and  spaces");
  EXPECT_EQ(seen, as_map(env));

  // It runs on after the relay has ended.
  EXPECT_EQ(relay.finish(), 0);
  pause_ms(200);
  EXPECT_EQ(launched_daemons(), daemons);
}

TEST_F(launch, missing_executable_answers_notrunning_after_the_window) {
  // Nothing installed: /opt/corvanthel/bin is empty.
  relay_process relay({relay_program}, relay_env());
  ASSERT_TRUE(relay.started());
  const std::int64_t sent = now_ms();
  ASSERT_TRUE(relay.write_frame(R"({"id":"m1","op":"open"})"));
  std::optional<std::string> reply = relay.read_frame(40000);
  const std::int64_t elapsed = now_ms() - sent;
  ASSERT_TRUE(reply);
  std::printf("notrunning after %lld ms\n", static_cast<long long>(elapsed));
  EXPECT_EQ(*reply,
            versioned(R"({"hv":"@VERSION@","id":"m1","ok":false,"state":"notrunning"})"));
  // The three tries' 500 ms, then the window, counted from the launch.
  EXPECT_GE(elapsed, 20500);
  EXPECT_LE(elapsed, 22000);  // the last try may start 250 ms past the window
  EXPECT_EQ(relay.finish(), 0);
}

TEST_F(launch, unusable_endpoint_answers_at_once_without_launch) {
  install_test_daemon("--hold");
  // The socket path would exceed 511 bytes.
  relay_process relay({relay_program},
                      relay_env(runtime_.path() + "/" + std::string(500, 'x')));
  ASSERT_TRUE(relay.started());
  const std::int64_t sent = now_ms();
  ASSERT_TRUE(relay.write_frame(R"({"id":3,"op":"open"})"));
  std::optional<std::string> reply = relay.read_frame(30000);
  const std::int64_t elapsed = now_ms() - sent;
  ASSERT_TRUE(reply);
  std::printf("notrunning after %lld ms\n", static_cast<long long>(elapsed));
  EXPECT_EQ(*reply,
            versioned(R"({"hv":"@VERSION@","id":3,"ok":false,"state":"notrunning"})"));
  EXPECT_LT(elapsed, 2000);
  EXPECT_EQ(relay.finish(), 0);
  pause_ms(1000);
  EXPECT_TRUE(probe_events("start").empty()) << "a daemon was started";
  EXPECT_TRUE(launched_daemons().empty());
}

TEST_F(launch, silent_daemon_gives_busy_once_the_deadline_after_its_request_is_out) {
  install_test_daemon("--hold");
  relay_process relay({relay_program}, relay_env());
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.write_frame(R"({"id":9,"op":"open"})"));
  std::optional<std::string> reply = relay.read_frame(40000);
  const std::int64_t answered = now_ms();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, versioned(R"({"hv":"@VERSION@","id":9,"ok":false,"state":"busy"})"));

  const std::vector<std::int64_t> starts = probe_events("start");
  ASSERT_EQ(starts.size(), 1u);
  // The relay gave up on the one connection it made, and made no other.
  const std::vector<std::int64_t> accepts = probe_events("accept");
  ASSERT_EQ(accepts.size(), 1u);
  const std::vector<std::int64_t> requests = probe_events("request");
  ASSERT_EQ(requests.size(), 1u);
  // The first try after the launch comes one pause after the daemon began.
  const std::int64_t first_try = accepts[0] - starts[0];
  EXPECT_GE(first_try, 100) << "first try too soon after the launch";
  EXPECT_LE(first_try, 400) << "first try too late after the launch";
  // Never before the deadline, at most a loaded machine's second after it.
  const std::int64_t waited = answered - requests[0];
  std::printf(
      "first try %lld ms after the daemon began; busy %lld ms after it had "
      "the request\n",
      static_cast<long long>(first_try), static_cast<long long>(waited));
  EXPECT_GE(waited, 8900);
  EXPECT_LE(waited, 10500);
  EXPECT_EQ(relay.finish(), 0);
}

TEST_F(launch, daemon_closing_without_a_reply_is_tried_every_pause_of_the_window) {
  install_test_daemon("");  // reads each request and closes without a word
  relay_process relay({relay_program}, relay_env());
  ASSERT_TRUE(relay.started());
  const std::int64_t sent = now_ms();
  ASSERT_TRUE(relay.write_frame(R"({"id":"w","op":"open"})"));
  std::optional<std::string> reply = relay.read_frame(40000);
  const std::int64_t elapsed = now_ms() - sent;
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            versioned(R"({"hv":"@VERSION@","id":"w","ok":false,"state":"notrunning"})"));
  // Half a second of tries, then the whole window.
  EXPECT_GE(elapsed, 20500);
  EXPECT_LE(elapsed, 22000);
  EXPECT_EQ(relay.finish(), 0);

  const std::vector<std::int64_t> starts = probe_events("start");
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::int64_t> requests = probe_events("request");
  ASSERT_FALSE(requests.empty());
  std::int64_t closest = INT64_MAX;
  for (std::size_t i = 1; i < requests.size(); ++i)
    closest = std::min(closest, requests[i] - requests[i - 1]);
  std::printf(
      "%zu tries in the window, the first %lld ms after the daemon began, "
      "at least %lld ms apart\n",
      requests.size(), static_cast<long long>(requests[0] - starts[0]),
      static_cast<long long>(closest));
  // A try every 250 ms over 20 s: 80 at most, and no fewer than a loaded
  // machine manages. The closest two tries are one pause apart, not more.
  EXPECT_GE(requests.size(), 75u);
  EXPECT_LE(requests.size(), 81u);
  EXPECT_GE(requests[0] - starts[0], 100);
  EXPECT_LE(requests[0] - starts[0], 400);
  EXPECT_GE(closest, 240) << "tries closer than a pause";
  EXPECT_LT(closest, 280) << "tries further apart than a pause";
}

TEST_F(launch, simultaneous_opens_leave_one_daemon) {
  install(standin_program);
  const std::vector<std::string> env = relay_env();
  constexpr int relay_count = 20;
  std::vector<std::unique_ptr<relay_process>> relays;
  for (int i = 0; i < relay_count; ++i) {
    relays.push_back(
        std::make_unique<relay_process>(std::vector<std::string>{relay_program}, env));
    ASSERT_TRUE(relays.back()->started());
  }
  for (int i = 0; i < relay_count; ++i) {
    ASSERT_TRUE(
        relays[i]->write_frame(R"({"id":)" + std::to_string(i) + R"(,"op":"open"})"));
  }

  std::vector<int> answered_by;
  for (int i = 0; i < relay_count; ++i) {
    std::optional<std::string> reply = relays[i]->read_frame(40000);
    ASSERT_TRUE(reply) << "relay " << i << " did not answer";
    json object = parse(*reply);
    ASSERT_TRUE(object.is_object()) << *reply;
    EXPECT_EQ(object.value("id", -1), i) << *reply;
    EXPECT_EQ(object.value("opened", false), true) << *reply;
    answered_by.push_back(object.value("pid", -1));
  }
  for (auto& relay : relays) EXPECT_EQ(relay->finish(), 0);

  // The daemons that lost the race end at once; one stays.
  std::vector<pid_t> daemons;
  relay_test::wait_until(5000, [&] {
    daemons = launched_daemons();
    return daemons.size() <= 1;
  });
  ASSERT_EQ(daemons.size(), 1u);
  for (int i = 0; i < relay_count; ++i)
    EXPECT_EQ(answered_by[i], daemons[0]) << "relay " << i;
}

TEST_F(launch, other_requests_start_nothing) {
  install_test_daemon("--hold");
  relay_process relay({relay_program}, relay_env());
  ASSERT_TRUE(relay.started());
  const char* const requests[] = {
      R"({"id":1,"op":"ping"})", R"({"id":2,"op":"Open"})", R"({"id":3,"op":"opened"})",
      R"({"id":4,"op":open})",   R"({"id":5,"op":)",
  };
  int id = 0;
  for (const char* request : requests) {
    ++id;
    const std::int64_t sent = now_ms();
    ASSERT_TRUE(relay.write_frame(request));
    std::optional<std::string> reply = relay.read_frame(30000);
    const std::int64_t elapsed = now_ms() - sent;
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(*reply, versioned(R"({"hv":"@VERSION@","id":)") + std::to_string(id) +
                          R"(,"ok":false,"state":"notrunning"})");
    // Three tries, no launch window.
    EXPECT_GE(elapsed, 450) << request;
    EXPECT_LT(elapsed, 5000) << request;
  }
  EXPECT_EQ(relay.finish(), 0);
  pause_ms(1000);
  EXPECT_TRUE(probe_events("start").empty()) << "a daemon was started";
  EXPECT_TRUE(launched_daemons().empty());
}

}  // namespace
