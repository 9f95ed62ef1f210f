// The one fixture every test of corvanthel-register runs the built tool in,
// as a user (or root) runs it: a root folder of the test's own with a HOME, a
// bin folder on PATH holding the tool (printed fixes name it as a user has
// it), a private runtime folder for the daemon's socket, and the stand-ins a
// case needs there (the stand-in daemon, a listener that never answers, a
// session bus). As root the test process also gets a private mount namespace:
// /opt an empty tmpfs, /etc and /usr writable overlays whose browser folders
// start empty. Nothing of the machine's own /etc, /usr or /opt is ever
// written; without root, tests that need those folders skip.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "tests/support/daemon_process.h"
#include "tests/support/desktop.h"
#include "tests/support/folders.h"
#include "tests/support/process.h"

namespace register_test {

inline constexpr char chrome_id[] = "abcdefghijklmnopabcdefghijklmnop";
// A second extension, beside chrome_id.
inline constexpr char other_chrome_id[] = "ponmlkjihgfedcbaponmlkjihgfedcba";
inline constexpr char firefox_id[] = "relay@corvanthel.org";

std::string read_file(const std::filesystem::path& file);
// Writes file whole with mode, making the folders above it.
void write_file(const std::filesystem::path& file, const std::string& text,
                std::filesystem::perms mode = std::filesystem::perms(0644));

// The JSON report's schema, in the source tree.
inline constexpr char report_schema_file[] = REGISTER_SOURCE_DIR "/check-report.schema.json";
// What the schema finds wrong with report, a check --json output (Debian's
// python3-jsonschema judges); "" when it is valid.
std::string schema_faults(const std::string& report);
// The schema of register's and unregister's --json lines, in the source tree.
inline constexpr char lines_schema_file[] = REGISTER_SOURCE_DIR "/register-lines.schema.json";
// What that schema finds wrong with output, register --json's or unregister
// --json's (one JSON object a line); "" when every line is valid.
std::string line_faults(const std::string& output);

// All the tool wrote: its standard output, then its standard error.
inline std::string output_of(const relay_test::run_result& result) {
  return result.out + result.err;
}

class Tool : public testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The tool's whole environment: PATH, HOME, XDG_RUNTIME_DIR, USER, the
  // session bus once started, then extra ("NAME=value", "~" standing for HOME).
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
  // The tool with args split at each space (no path a test names holds
  // one), in env(extra).
  relay_test::run_result run(const std::string& args,
                             const std::vector<std::string>& extra = {}) const;
  // The tool with args as they are, started through prefix (a program with
  // its options, which execs the rest) when one is given.
  relay_test::run_result run_argv(std::vector<std::string> args,
                                  const std::vector<std::string>& extra = {},
                                  const std::vector<std::string>& prefix = {},
                                  int timeout_ms = 30000) const;
  // A fix as a user pastes it: one shell command line, in this environment;
  // what it wrote is kept in root()/fix.log, so that a daemon it leaves
  // running holds no pipe of ours.
  relay_test::run_result run_fix(const std::string& command) const;

  // Registers relay for browser with the test's id of its family.
  void register_with(const std::string& browser, const std::string& relay,
                     const std::string& extra = "");
  // Registers relay for Chromium, allowing exactly ids.
  void register_ids(const std::string& relay, const std::vector<std::string>& ids,
                    const std::string& extra = "");

  // A copy of the built relay at file (mode 0755), folders made as needed.
  static std::filesystem::path copy_relay(const std::filesystem::path& file);
  // The relay where a system install puts it: every folder above it root's
  // and writable by root alone, as --system demands (a build tree under /tmp
  // is not). Made on first use; only in the private /opt.
  std::string system_relay() const;
  std::filesystem::path user_manifest(const std::string& browser) const;
  // text with each "~" made HOME.
  std::string at_home(const std::string& text) const;

  // A Firefox profile in the profiles folder root (relative to HOME) whose
  // file (prefs.js or user.js) holds text ("{pref}" standing for the pref).
  void profile(const std::string& root, const std::string& file, std::string text);

  // The stand-in daemon, listening in the runtime folder.
  void start_daemon();
  // The stand-in at the path the relay launches a daemon from, in the
  // private /opt: an "open" request can start it.
  static void install_launchable_daemon();
  pid_t daemon_pid() const { return daemon_.pid(); }
  // The stand-in started without XDG_RUNTIME_DIR, as from a shell outside the
  // login session: it listens under /tmp, for this case's own user name.
  void start_daemon_elsewhere();
  // A daemon that answers connections (one by default) with one line each,
  // until listener is closed.
  std::thread serve_once(unique_fd& listener, int connections = 1);
  // A daemon that takes connections into its queue and never answers.
  void listen_silently();
  // The same in a process of its own, which a fix may end.
  void listen_silently_apart();
  pid_t silent_pid() const { return silent_pid_; }

  // A private session bus, started on first use, on which a test service owns
  // name (interface "-": only an unrelated one).
  void start_bus();
  void own(const char* name, const char* path, const char* interface);

  // The check, and the relays it starts, look for the daemon under dir.
  void runtime_at(const std::string& dir) { runtime_at_ = dir; }
  void set_home_text(const std::string& text) { home_text_ = text; }
  const std::string& user() const { return user_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  // Whether /opt, /etc and /usr are this test's own.
  bool isolated() const { return isolated_; }

 protected:
  // Ends whatever daemon a fix left listening at path, by the pid its socket
  // gives.
  static void stop_listener(const std::string& path);

  relay_test::temp_dir tmp_;
  relay_test::temp_dir layers_;  // the overlays' own folders, apart from root_
  relay_test::runtime_dir runtime_;
  relay_test::daemon daemon_;
  unique_fd silent_;
  std::unique_ptr<relay_test::session_bus> bus_;
  std::string runtime_at_;
  std::filesystem::path root_, home_;
  std::string path_;  // PATH: root_/bin, then the system's
  bool isolated_ = false;
  std::optional<std::string> home_text_;  // HOME as given, when not home_
  std::string user_ = "checker";
  pid_t elsewhere_ = -1;
  pid_t silent_pid_ = -1;
};

}  // namespace register_test
