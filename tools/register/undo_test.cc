// unregister takes back what register did to a Flatpak app's grants, through
// flatpak's own override store and the real flatpak: the store ends as it
// was before register, byte for byte, and a grant made by hand stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/register/flatpak.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;

namespace {

using register_test::output_of;
using register_test::read_file;
using register_test::write_file;
using Undo = register_test::Tool;

constexpr char app[] = "org.chromium.Chromium";
const std::string relay = RELAY_TOOL;

// Every file of flatpak's override store under data, by name: none when the
// store is not there.
std::map<std::string, std::string> store_at(const fs::path& data) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const fs::directory_entry& e :
       fs::directory_iterator(data / "flatpak/overrides", error))
    files[e.path().filename().string()] = read_file(e.path());
  return files;
}

struct undo_row {
  const char* name;
  // flatpak override arguments the user ran before register, each a run.
  std::vector<std::vector<std::string>> before;
  // ... and after it, before unregister.
  std::vector<std::vector<std::string>> later;
  int registers = 1;
  bool hand_grant = false;  // a grant of the socket folder stays after
  bool withdrawn = true;    // unregister says it took one back
  bool by_name = true;      // that grant names the socket folder: a command takes it back
  bool later_between = false;  // later runs between the two registers, not after
};

TEST_F(Undo, UnregisterLeavesTheOverrideStoreAsItWasBeforeRegister) {
  if (access("/usr/bin/flatpak", X_OK) != 0) GTEST_SKIP() << "no flatpak here";
  const std::vector<std::string> read_only = {"--filesystem=xdg-run/corvanthel:ro"};
  const undo_row rows[] = {
      {"nothing before", {}, {}},
      {"nothing before, registered twice", {}, {}, 2},
      {"other overrides before",
       {{"--share=network"}, {"--filesystem=home:ro"}, {"--env=FOO=bar"}},
       {}},
      {"the same grant by hand", {read_only}, {}, 1, true, false},
      {"a read-write grant by hand", {{"--filesystem=xdg-run/corvanthel"}}, {}, 1, true},
      {"a grant of the whole runtime folder by hand",
       {{"--filesystem=" + runtime_.path()}},
       {},
       1,
       true,
       true,
       false},
      // Changed since register: only register's entry goes.
      {"an override added since", {}, {{"--env=FOO=bar"}}},
      {"a filesystem added since", {{"--share=network"}}, {{"--filesystem=home:ro"}}},
      // The grant taken back by hand, an override added, and register again:
      // the state before the second register is the one put back.
      {"registered again after a change by hand",
       {},
       {{"--nofilesystem=xdg-run/corvanthel"}, {"--env=FOO=bar"}},
       2,
       false,
       true,
       true,
       true},
  };
  for (const undo_row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_);
    fs::create_directories(home_ / ".var/app" / app);
    // flatpak as the user runs it, on the store under data.
    auto flatpak = [&](const std::vector<std::string>& args, const fs::path& data) {
      std::vector<std::string> argv = {"/usr/bin/flatpak", "override", "--user"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back(app);
      relay_test::run_result ran =
          relay_test::run(argv, env({"XDG_DATA_HOME=" + data.string()}), "", 30000);
      ASSERT_EQ(ran.status, 0) << ran.err;
    };
    const fs::path data = home_ / ".local/share";
    for (const auto& args : row.before) flatpak(args, data);
    // The store as the user's own runs alone leave it, register's left out.
    const fs::path expected = root_ / "expected";
    fs::remove_all(expected);
    for (const auto& args : row.before) flatpak(args, expected);
    for (const auto& args : row.later) flatpak(args, expected);
    const auto before = store_at(data);

    for (int i = 0; i < row.registers; ++i) {
      if (i > 0 && row.later_between)
        for (const auto& args : row.later) flatpak(args, data);
      register_with(app, relay);
    }
    ASSERT_FALSE(store_at(data).empty()) << "register made no grant";
    const std::string granted = read_file(data / "flatpak/overrides" / app);
    ASSERT_EQ(grant_in(granted, ""), socket_grant::read_only) << granted;
    if (!row.later_between)
      for (const auto& args : row.later) flatpak(args, data);

    if (row.withdrawn) {
      const auto registered = store_at(data);
      relay_test::run_result dry =
          run(std::string("unregister --dry-run --browser ") + app);
      EXPECT_EQ(dry.status, 0) << output_of(dry);
      EXPECT_NE(output_of(dry).find("would withdraw the socket grant register made"),
                std::string::npos)
          << output_of(dry);
      EXPECT_EQ(store_at(data), registered);
    }

    relay_test::run_result removed = run(std::string("unregister --browser ") + app);
    EXPECT_EQ(removed.status, 0) << output_of(removed);
    EXPECT_EQ(store_at(data), store_at(expected)) << output_of(removed);
    if (row.later.empty()) {
      EXPECT_EQ(store_at(data), before);
    }
    EXPECT_EQ(output_of(removed).find("withdrew the socket grant register made") !=
                  std::string::npos,
              row.withdrawn)
        << output_of(removed);
    // Nothing of the record is left behind.
    EXPECT_FALSE(fs::exists(data / "corvanthel-register")) << output_of(removed);

    EXPECT_EQ(removed.out.find("a socket grant register did not make stays") !=
                  std::string::npos,
              row.hand_grant)
        << removed.out;
    const std::string kept =
        "a socket grant register did not make stays; to withdraw it: ";
    const std::size_t said = removed.out.find(kept);
    EXPECT_EQ(said != std::string::npos, row.hand_grant && row.by_name) << removed.out;
    if (said == std::string::npos) continue;
    // The command it gives, pasted, withdraws the hand-made grant.
    const std::size_t from = said + kept.size();
    const std::string command =
        removed.out.substr(from, removed.out.find('\n', from) - from);
    relay_test::run_result pasted =
        relay_test::run({"/bin/sh", "-c", command}, env(), "", 30000);
    EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.err;
    EXPECT_EQ(grant_in(read_file(data / "flatpak/overrides" / app), runtime_.path()),
              socket_grant::none);
  }
}

// An app uninstalled (its folder gone with the manifest) before unregister:
// the grant register made still goes, by name and among all browsers.
TEST_F(Undo, TheGrantGoesEvenWhenTheAppWentFirst) {
  if (access("/usr/bin/flatpak", X_OK) != 0) GTEST_SKIP() << "no flatpak here";
  const fs::path data = home_ / ".local/share";
  for (const std::string& args :
       {std::string("unregister --browser ") + app, std::string("unregister")}) {
    SCOPED_TRACE(args);
    fs::create_directories(home_ / ".var/app" / app);
    register_with(app, relay);
    ASSERT_TRUE(fs::exists(data / "flatpak/overrides" / app));
    fs::remove_all(home_ / ".var/app" / app);
    relay_test::run_result removed = run(args);
    EXPECT_EQ(removed.status, 0) << output_of(removed);
    EXPECT_EQ(store_at(data), (std::map<std::string, std::string>{}))
        << output_of(removed);
    EXPECT_NE(removed.out.find("withdrew the socket grant register made"),
              std::string::npos)
        << removed.out;
  }
}

// The record lies in the user's own data folder: one that others may write,
// or a link, is never trusted to say what to put back into flatpak's store.
TEST_F(Undo, ARecordFolderOthersMayWriteIsNotTrusted) {
  if (access("/usr/bin/flatpak", X_OK) != 0) GTEST_SKIP() << "no flatpak here";
  fs::create_directories(home_ / ".var/app" / app);
  const fs::path data = home_ / ".local/share";
  register_with(app, relay);
  const fs::path record = data / "corvanthel-register";
  ASSERT_TRUE(fs::is_directory(record));
  const std::string granted = read_file(data / "flatpak/overrides" / app);
  // Someone else's say: put back a whole home.
  write_file(record / (std::string(app) + ".before"), "[Context]\nfilesystems=host;\n");
  fs::permissions(record, fs::perms(0777));
  relay_test::run_result removed = run(std::string("unregister --browser ") + app);
  EXPECT_EQ(read_file(data / "flatpak/overrides" / app), granted) << output_of(removed);
  EXPECT_NE(removed.out.find("a socket grant register did not make stays"),
            std::string::npos)
      << removed.out;
}

}  // namespace
