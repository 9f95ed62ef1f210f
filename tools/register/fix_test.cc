// corvanthel-register check --fix on setups planted as a user leaves them: the
// fixes that need neither root nor a guess run, and the check after them
// passes; a fix that needs a guess, or removes a file, runs never, and
// nothing changes. The fixture in register_testing.h.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;

namespace {

using register_test::chrome_id;
using register_test::output_of;
using register_test::read_file;
using register_test::write_file;
using CheckFix = register_test::Tool;

const std::string relay = RELAY_TOOL;
const std::string flatpak_app = "org.chromium.Chromium";

// Every file below folder, by path: its bytes (a link: where it points).
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) {
      files[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[entry.path().string()] = read_file(entry.path());
    } else if (entry.is_directory()) {
      files[entry.path().string() + "/"] = "";
    }
  }
  return files;
}

void grant_read_write(const CheckFix& t) {
  relay_test::run_result granted = relay_test::run(
      {"/usr/bin/flatpak", "override", "--user", "--filesystem=xdg-run/corvanthel", flatpak_app},
      t.env(), "", 30000);
  ASSERT_EQ(granted.status, 0) << granted.err;
}

struct setup {
  const char* name;
  bool needs_flatpak;
  std::function<void(CheckFix&)> plant;
  std::string args;     // after "check --fix --yes"
  std::string runs;     // the command run, as said; "" for none
};

void PrintTo(const setup& s, std::ostream* os) { *os << s.name; }

const std::vector<setup>& setups() {
  static const std::vector<setup> rows = {
      // The relay the manifest names was moved: refreshed to the one here.
      {"stale_relay_path",
       false,
       [](CheckFix& t) {
         CheckFix::copy_relay(t.root() / "moved-relay");
         t.register_with("edge", (t.root() / "moved-relay").string());
         fs::remove(t.root() / "moved-relay");
       },
       "--browser edge",
       "corvanthel-register register --refresh --relay " + relay},
      // A browser of this user's with no manifest, the id known from
      // another's.
      {"unregistered_browser_ids_known",
       false,
       [](CheckFix& t) {
         t.register_with("chromium", relay);
         fs::create_directories(t.home() / ".config/google-chrome");
       },
       "",
       std::string("corvanthel-register register --browser chrome --extension-id ") +
           chrome_id},
      // A sandbox that may write the socket folder: made read-only.
      {"read_write_grant",
       true,
       [](CheckFix& t) {
         fs::create_directories(t.home() / ".var/app" / flatpak_app);
         t.register_with(flatpak_app, relay);
         // As if granted by hand: no record of register's stands.
         fs::remove_all(t.home() / ".local/share/corvanthel-register");
         grant_read_write(t);
       },
       "--browser " + flatpak_app + " --relay " + relay,
       "flatpak override --user --filesystem=xdg-run/corvanthel:ro " + flatpak_app},
      // This user's daemon, stopped by a signal: resumed.
      {"stopped_daemon",
       false,
       [](CheckFix& t) {
         t.register_with("chromium", relay);
         ASSERT_EQ(kill(t.daemon_pid(), SIGSTOP), 0);
       },
       "--browser chromium",
       "kill -CONT {pid}"},
      // No id known anywhere: the fix needs one, and nothing runs.
      {"no_ids_known", false, [](CheckFix&) {}, "", ""},
      // A manifest written by someone else: its fix removes it first, which
      // --fix never does.
      {"foreign_manifest",
       false,
       [](CheckFix& t) {
         write_file(t.user_manifest("chromium"),
                    std::string("{\"name\": \"org.corvanthel.relay\", \"description\": \"x\", "
                                "\"path\": \"/nonexistent/relay\", \"type\": \"stdio\", "
                                "\"allowed_origins\": [\"chrome-extension://") +
                        chrome_id + "/\"]}\n");
       },
       "--browser chromium",
       ""},
  };
  return rows;
}

class FixPlanted : public CheckFix, public testing::WithParamInterface<setup> {};

TEST_P(FixPlanted, RunsTheSafeFixesThenChecksAgain) {
  const setup& s = GetParam();
  if (s.needs_flatpak && access("/usr/bin/flatpak", X_OK) != 0)
    GTEST_SKIP() << "no flatpak here";
  start_daemon();
  s.plant(*this);
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> before = files_below(root());
  const std::string override_file =
      (home() / ".local/share/flatpak/overrides" / flatpak_app).string();
  const std::string planted_grant = fs::exists(override_file) ? read_file(override_file) : "";

  relay_test::run_result fixed = run("check --fix --yes " + s.args);
  const std::string out = output_of(fixed);
  if (s.runs.empty()) {
    EXPECT_EQ(fixed.status, 1) << out;
    EXPECT_EQ(out.find("running: "), std::string::npos) << out;
    EXPECT_EQ(out.find("checking again:"), std::string::npos) << out;
    EXPECT_NE(out.find("no fix to run"), std::string::npos) << out;
    EXPECT_EQ(files_below(root()), before);
    return;
  }
  std::string runs = s.runs;
  if (const std::size_t pid = runs.find("{pid}"); pid != std::string::npos)
    runs.replace(pid, 5, std::to_string(daemon_pid()));
  EXPECT_EQ(fixed.status, 0) << out;
  const std::size_t ran = out.find("running: " + runs + "\n");
  ASSERT_NE(ran, std::string::npos) << out;
  const std::size_t again = out.find("checking again:\n", ran);
  ASSERT_NE(again, std::string::npos) << out;
  // The second report passes: no problem line after it.
  EXPECT_EQ(out.find(": problem: ", again), std::string::npos) << out;
  relay_test::run_result after = run("check " + s.args);
  EXPECT_EQ(after.status, 0) << output_of(after);

  if (s.needs_flatpak) {
    // Recorded as register's own grant: unregister puts back what was there.
    relay_test::run_result undone = run("unregister --browser " + flatpak_app);
    EXPECT_EQ(undone.status, 0) << output_of(undone);
    EXPECT_EQ(fs::exists(override_file) ? read_file(override_file) : "", planted_grant);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FixPlanted, testing::ValuesIn(setups()),
                         [](const testing::TestParamInfo<setup>& info) {
                           return std::string(info.param.name);
                         });

// Without a terminal to ask and without --yes, --fix says what it would run
// and runs nothing.
TEST_F(CheckFix, WithoutATerminalOrYesOnlySaysWhatItWouldRun) {
  start_daemon();
  copy_relay(root() / "moved-relay");
  register_with("edge", (root() / "moved-relay").string());
  fs::remove(root() / "moved-relay");
  const std::map<std::string, std::string> before = files_below(root());

  relay_test::run_result said = run("check --fix --browser edge");
  const std::string out = output_of(said);
  EXPECT_EQ(said.status, 1) << out;
  EXPECT_NE(out.find("would run: corvanthel-register register --refresh --relay " + relay +
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("running: "), std::string::npos) << out;
  EXPECT_EQ(out.find("checking again:"), std::string::npos) << out;
  EXPECT_EQ(files_below(root()), before);
  EXPECT_EQ(run("check --browser edge").status, 1);
}

// On a terminal each command is asked about: "n" runs nothing, "y" runs it
// and checks again.
TEST_F(CheckFix, AsksATerminalBeforeEach) {
  start_daemon();
  for (const char* answer : {"n\n", "y\n"}) {
    copy_relay(root() / "moved-relay");
    register_with("edge", (root() / "moved-relay").string());
    fs::remove(root() / "moved-relay");
    std::vector<std::string> words = env();
    std::vector<char*> envp;
    for (std::string& word : words) envp.push_back(word.data());
    envp.push_back(nullptr);
    const std::string tool = (root() / "bin/corvanthel-register").string();
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      const char* argv[] = {tool.c_str(), "check", "--fix", "--browser", "edge", nullptr};
      execve(tool.c_str(), const_cast<char**>(argv), envp.data());
      _exit(127);
    }
    std::string out;
    bool answered = false;
    for (;;) {
      pollfd p{terminal, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      char buffer[4096];
      const ssize_t got = read(terminal, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
      if (!answered && out.find("? [y/N] ") != std::string::npos) {
        answered = true;
        ASSERT_EQ(write(terminal, answer, 2), 2);
      }
    }
    close(terminal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(answered) << out;
    EXPECT_NE(out.find("run: corvanthel-register register --refresh --relay " + relay +
                       "? [y/N] "),
              std::string::npos)
        << out;
    const bool yes = answer[0] == 'y';
    EXPECT_EQ(WEXITSTATUS(status), yes ? 0 : 1) << out;
    EXPECT_EQ(out.find("checking again:") != std::string::npos, yes) << out;
    EXPECT_EQ(run("check --browser edge").status, yes ? 0 : 1);
  }
}

}  // namespace
