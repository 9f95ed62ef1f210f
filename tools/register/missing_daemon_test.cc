// check's one answer for a missing daemon, wherever the command runs (its
// build tree, a copy installed elsewhere, a package's build) and for whoever
// runs it (root, a user with sudo, one without): the application, then the
// stand-in started as that user where it can be, then the stand-in's
// package, as a command only where root can be had. The stand-in's command
// is run as printed, as that user, and the check after it finds the daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/support/process.h"
#include "tests/support/waits.h"
#include "host_manifest.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;

namespace {

using register_test::write_file;
using MissingDaemon = register_test::Tool;

const std::string tool_in_tree = REGISTER_TOOL;
const std::string standin = STANDIN_DAEMON;

struct fix_row {
  const char* name;
  std::string tool;  // "" for a copy of the tree's, installed elsewhere
  uid_t uid;
  bool sudo;            // sudo on PATH
  std::string standin;  // what precedes the stand-in's command, "" for none
  std::string package;  // the package route, to the end
};

// What the daemon line's fix says, from its "fix: " on.
std::string fix_of(const std::string& out) {
  const std::size_t line = out.find("daemon: problem: not running");
  if (line == std::string::npos) return "";
  const std::size_t fix = out.find("; fix: ", line);
  const std::size_t end = out.find('\n', line);
  if (fix == std::string::npos || fix > end) return "";
  return out.substr(fix + 7, end - fix - 7);
}

TEST_F(MissingDaemon, OneFixInOrderThatWorksAsWhoeverRunsIt) {
  if (!isolated()) GTEST_SKIP() << "needs root: a private /opt, and to be another user";
  const std::string app =
      "install the corvanthel application (it provides /opt/corvanthel/bin/corvanthel)";
  relay_test::run_result arch =
      relay_test::run({"/usr/bin/dpkg", "--print-architecture"}, {}, "", 10000);
  ASSERT_EQ(arch.status, 0) << arch.err;
  const std::string deb = std::string("./build/package/corvanthel-standin_") +
                          package_version + "_" + arch.out.substr(0, arch.out.find('\n')) +
                          ".deb";
  const std::string apt =
      "the stand-in package, in the source tree after bash "
      "packaging/build-deb.sh: ";
  const std::string admin =
      "an administrator installs the stand-in package, corvanthel-standin (bash "
      "packaging/build-deb.sh in the source tree builds it)";
  // BUILD/tools/register/corvanthel-register
  const std::string tree =
      fs::path(tool_in_tree).parent_path().parent_path().parent_path().string();
  const std::string here = "; for development only, the stand-in built here: ";
  const std::string elsewhere =
      "; for development only, the stand-in built in " + tree + ": ";
  const fix_row rows[] = {
      {"the build tree, as root", tool_in_tree, 0, false, here,
       "; or " + apt + "apt install " + deb},
      {"the build tree, a user with sudo", tool_in_tree, 65534, true, here,
       "; or " + apt + "sudo apt install " + deb},
      {"the build tree, a user without sudo", tool_in_tree, 65534, false, here,
       "; or " + admin},
      {"a copy installed elsewhere, as root", "", 0, false, elsewhere,
       "; or " + apt + "apt install " + deb},
      {"a copy installed elsewhere, a user without sudo", "", 65534, false, elsewhere,
       "; or " + admin},
      {"a package's build, as root", PACKAGED_TOOL, 0, false, "",
       "; for development only, " + apt + "apt install " + deb},
      {"a package's build, a user with sudo", PACKAGED_TOOL, 65534, true, "",
       "; for development only, " + apt + "sudo apt install " + deb},
      {"a package's build, a user without sudo", PACKAGED_TOOL, 65534, false, "",
       "; for development only, " + admin},
  };
  // Where a user's copy lies: a folder anyone may enter, root's alone to write.
  const fs::path shared =
      fs::path("/tmp") / ("missing-daemon-" + std::to_string(getpid()));
  fs::create_directories(shared / "bin");
  fs::permissions(shared, fs::perms(0755));
  fs::copy_file(tool_in_tree, shared / "bin/corvanthel-register",
                fs::copy_options::overwrite_existing);
  write_file(shared / "sudo/sudo", "#!/bin/sh\nexec \"$@\"\n", fs::perms(0755));
  fs::permissions(shared / "sudo", fs::perms(0755));
  for (const fix_row& row : rows) {
    SCOPED_TRACE(row.name);
    // The user's own folders, straight under /tmp: the daemon's socket folder
    // must lie in folders of the user's (or a sticky shared one).
    const fs::path user = shared.string() + "-user";
    fs::remove_all(user);
    fs::create_directories(user / "home");
    fs::create_directories(user / "run");
    for (const fs::path& p : {user, user / "home", user / "run"}) {
      fs::permissions(p, fs::perms(0700));
      ASSERT_EQ(chown(p.c_str(), row.uid, row.uid), 0);
    }
    const std::vector<std::string> as = {
        "/usr/bin/setpriv", "--reuid=" + std::to_string(row.uid),
        "--regid=" + std::to_string(row.uid), "--clear-groups"};
    const std::vector<std::string> vars = {
        "PATH=" + (row.sudo ? (shared / "sudo").string() + ":" : std::string()) +
            "/usr/bin:/bin",
        "HOME=" + (user / "home").string(), "XDG_RUNTIME_DIR=" + (user / "run").string()};
    const std::string tool =
        row.tool.empty() ? (shared / "bin/corvanthel-register").string() : row.tool;
    auto check = [&] {
      std::vector<std::string> argv = as;
      argv.insert(argv.end(), {tool, "check"});
      return relay_test::run(argv, vars, "", 30000);
    };
    const relay_test::run_result checked = check();
    const std::string fix = fix_of(checked.out);
    const std::string command = row.standin.empty() ? "" : standin + " &";
    EXPECT_EQ(fix, app + row.standin + command + row.package)
        << checked.out << checked.err;
    // No root's command to whom cannot be root.
    if (row.uid != 0 && !row.sudo) {
      EXPECT_EQ(fix.find("apt "), std::string::npos) << fix;
    }
    if (command.empty() || fix.find(row.standin + command) == std::string::npos) continue;

    // The stand-in's command as printed, as that user: the check then finds it.
    std::vector<std::string> argv = as;
    argv.insert(
        argv.end(),
        {"/bin/sh", "-c", "exec >" + (user / "fix.log").string() + " 2>&1; " + command});
    const relay_test::run_result ran = relay_test::run(argv, vars, "", 30000);
    EXPECT_EQ(ran.status, 0) << command << "\n" << ran.err;
    std::string again;
    relay_test::wait_until(5000, [&] {
      again = check().out;
      return again.find("daemon: ok: ") != std::string::npos;
    });
    EXPECT_NE(again.find("daemon: ok: "), std::string::npos) << again;
    stop_listener((user / "run/corvanthel/browser.sock").string());
  }
  fs::remove_all(shared);
  fs::remove_all(shared.string() + "-user");
}

}  // namespace

namespace {

// With --system and nothing registered, the fix registers for every user:
// root's command, given to whoever runs check as they can run it.
struct root_row {
  const char* name;
  uid_t uid;
  bool sudo;           // sudo on PATH
  std::string before;  // what comes before root's own command
};

TEST_F(MissingDaemon, TheSystemRegistrationFixIsRootsWhoeverRunsCheck) {
  if (!isolated()) GTEST_SKIP() << "needs root: empty system folders, and to be another user";
  const root_row rows[] = {
      {"root", 0, false, ""},
      {"a user with sudo", 65534, true, "sudo "},
      {"a user without sudo", 65534, false, "as root: "},
  };
  const fs::path shared = fs::path("/tmp") / ("system-fix-" + std::to_string(getpid()));
  write_file(shared / "sudo/sudo", "#!/bin/sh\nexec \"$@\"\n", fs::perms(0755));
  fs::permissions(shared, fs::perms(0755));
  fs::permissions(shared / "sudo", fs::perms(0755));
  fs::create_directories(shared / "home");
  std::string roots;  // root's command, as root is given it
  for (const root_row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(chown((shared / "home").c_str(), row.uid, row.uid), 0);
    const std::vector<std::string> argv = {
        "/usr/bin/setpriv", "--reuid=" + std::to_string(row.uid),
        "--regid=" + std::to_string(row.uid), "--clear-groups", tool_in_tree, "check",
        "--system", "--json"};
    const relay_test::run_result checked = relay_test::run(
        argv,
        {"PATH=" + (row.sudo ? (shared / "sudo").string() + ":" : std::string()) +
             "/usr/bin:/bin",
         "HOME=" + (shared / "home").string()},
        "", 30000);
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    const nlohmann::json report = nlohmann::json::parse(checked.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << checked.out << checked.err;
    std::string fix;
    for (const nlohmann::json& line : report["general"])
      if (line.value("kind", "") == "none_registered") fix = line.value("fix", "");
    ASSERT_NE(fix, "") << checked.out;
    if (row.uid == 0) {
      roots = fix;
      EXPECT_EQ(fix.rfind(tool_in_tree + " register --system ", 0), 0u) << fix;
      continue;
    }
    ASSERT_NE(roots, "");
    EXPECT_EQ(fix, row.before + roots);
  }
  fs::remove_all(shared);
}

}  // namespace
