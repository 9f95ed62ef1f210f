// corvanthel-register's writing side run as a user (or root) would: a private
// HOME, real files and folders, and as root the fixture's private mount
// namespace, whose writable overlays of /etc and /usr hold the system-wide
// folders.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"
#include "host_manifest.h"
#include "tests/support/desktop.h"
#include "tools/register/browsers.h"
#include "tools/register/files.h"
#include "tools/register/manifest.h"
#include "tools/register/register_testing.h"
#include "tools/register/places.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using register_test::chrome_id;
using register_test::firefox_id;
using register_test::other_chrome_id;
using register_test::output_of;
using register_test::read_file;
using register_test::write_file;
using relay_test::run_result;
// Its own name: each suite of the command's tests runs in the one fixture.
using Register = register_test::Tool;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Everything under root: each path with its type, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> all;
  if (!fs::exists(root)) return all;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    std::string what = std::to_string(mode_of(e.path())) + " ";
    if (e.is_symlink()) {
      what += "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      what += read_file(e.path());
    } else {
      what += "folder";
    }
    all[e.path().string()] = what;
  }
  return all;
}

// The manifests (files named as the host) under root.
std::set<std::string> manifests_under(const fs::path& root) {
  std::set<std::string> found;
  if (!fs::exists(root)) return found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == host_name() + ".json") found.insert(e.path().string());
  }
  return found;
}

const char* id_args(const std::string& browser) {
  static const std::string chromium = std::string("--extension-id ") + chrome_id;
  static const std::string firefox = std::string("--firefox-id ") + firefox_id;
  return find_browser(browser)->family == browser_family::chromium ? chromium.c_str()
                                                                   : firefox.c_str();
}

// One row a browser: where its user manifest goes, with the environment it
// honours (CHROME_CONFIG_HOME only where the browser reads it).
struct user_row {
  const char* browser;
  std::vector<std::string> env;
  const char* dir;  // "~" is HOME
};

TEST_F(Register, WritesEachBrowsersUserFolderAndTakesItAway) {
  const std::vector<user_row> rows = {
      {"chrome", {}, "~/.config/google-chrome/NativeMessagingHosts"},
      {"chrome-beta", {}, "~/.config/google-chrome-beta/NativeMessagingHosts"},
      {"chrome-dev", {}, "~/.config/google-chrome-unstable/NativeMessagingHosts"},
      {"chrome-canary", {}, "~/.config/google-chrome-canary/NativeMessagingHosts"},
      {"chrome-for-testing", {}, "~/.config/google-chrome-for-testing/NativeMessagingHosts"},
      {"chrome-for-testing",
       {"CHROME_CONFIG_HOME=~/cch"},
       "~/cch/google-chrome-for-testing/NativeMessagingHosts"},
      {"chromium", {}, "~/.config/chromium/NativeMessagingHosts"},
      {"brave", {}, "~/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      {"brave-beta",
       {},
       "~/.config/BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts"},
      {"brave-nightly",
       {},
       "~/.config/BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts"},
      {"brave-dev", {}, "~/.config/BraveSoftware/Brave-Browser-Dev/NativeMessagingHosts"},
      {"edge", {}, "~/.config/microsoft-edge/NativeMessagingHosts"},
      {"edge-beta", {}, "~/.config/microsoft-edge-beta/NativeMessagingHosts"},
      {"edge-dev", {}, "~/.config/microsoft-edge-dev/NativeMessagingHosts"},
      {"vivaldi", {}, "~/.config/vivaldi/NativeMessagingHosts"},
      {"vivaldi-snapshot", {}, "~/.config/vivaldi-snapshot/NativeMessagingHosts"},
      {"vivaldi-snapshot",
       {"XDG_CONFIG_HOME=~/xdg", "CHROME_CONFIG_HOME=~/cch"},
       "~/cch/vivaldi-snapshot/NativeMessagingHosts"},
      {"thorium", {}, "~/.config/thorium/NativeMessagingHosts"},
      // Helium's own base variable moves its folder; Chrome's does not.
      {"helium", {"CHROME_CONFIG_HOME=~/cch"}, "~/.config/net.imput.helium/NativeMessagingHosts"},
      {"helium",
       {"XDG_CONFIG_HOME=~/xdg", "HELIUM_CONFIG_HOME=~/hch"},
       "~/hch/net.imput.helium/NativeMessagingHosts"},
      {"opera", {}, "~/.config/opera/NativeMessagingHosts"},
      {"firefox", {}, "~/.mozilla/native-messaging-hosts"},
      {"zen", {}, "~/.mozilla/native-messaging-hosts"},
      {"cachy-browser", {}, "~/.cachy/native-messaging-hosts"},
      {"tor-browser", {}, "~/.local/share/torbrowser/tbb/x86_64/tor-browser/Browser/TorBrowser/Data/Browser/.mozilla/native-messaging-hosts"},
      // torbrowser-launcher unpacks below the XDG data folder.
      {"tor-browser",
       {"XDG_DATA_HOME=~/data"},
       "~/data/torbrowser/tbb/x86_64/tor-browser/Browser/TorBrowser/Data/Browser/.mozilla/"
       "native-messaging-hosts"},
      {"mullvad-browser",
       {},
       "~/mullvad-browser/Browser/MullvadBrowser/Data/Browser/.mozilla/native-messaging-hosts"},
      {"librewolf", {}, "~/.librewolf/native-messaging-hosts"},
      {"waterfox", {}, "~/.waterfox/native-messaging-hosts"},
      {"floorp", {}, "~/.floorp/native-messaging-hosts"},
      {"chromium", {"XDG_CONFIG_HOME=~/xdg"}, "~/xdg/chromium/NativeMessagingHosts"},
      {"chrome",
       {"XDG_CONFIG_HOME=~/xdg", "CHROME_CONFIG_HOME=~/cch"},
       "~/cch/google-chrome/NativeMessagingHosts"},
      {"brave",
       {"XDG_CONFIG_HOME=~/xdg", "CHROME_CONFIG_HOME=~/cch"},
       "~/xdg/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      {"edge",
       {"XDG_CONFIG_HOME=~/xdg", "CHROME_CONFIG_HOME=~/cch"},
       "~/cch/microsoft-edge/NativeMessagingHosts"},
      {"edge-beta",
       {"CHROME_CONFIG_HOME=~/cch"},
       "~/cch/microsoft-edge-beta/NativeMessagingHosts"},
      {"edge-dev",
       {"CHROME_CONFIG_HOME=~/cch"},
       "~/cch/microsoft-edge-dev/NativeMessagingHosts"},
      {"firefox", {"XDG_CONFIG_HOME=~/xdg"}, "~/.mozilla/native-messaging-hosts"},
      // Every Flatpak app: its folder, whatever the host's variables say.
      {"org.chromium.Chromium",
       {"XDG_CONFIG_HOME=~/xdg"},
       "~/.var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts"},
      {"com.google.Chrome",
       {"CHROME_CONFIG_HOME=~/cch"},
       "~/.var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts"},
      {"com.google.ChromeDev",
       {},
       "~/.var/app/com.google.ChromeDev/config/google-chrome-unstable/"
       "NativeMessagingHosts"},
      {"com.brave.Browser",
       {},
       "~/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/"
       "NativeMessagingHosts"},
      {"com.microsoft.Edge",
       {},
       "~/.var/app/com.microsoft.Edge/config/microsoft-edge/NativeMessagingHosts"},
      {"com.vivaldi.Vivaldi",
       {},
       "~/.var/app/com.vivaldi.Vivaldi/config/vivaldi/NativeMessagingHosts"},
      {"io.github.ungoogled_software.ungoogled_chromium",
       {},
       "~/.var/app/io.github.ungoogled_software.ungoogled_chromium/config/chromium/"
       "NativeMessagingHosts"},
      {"org.mozilla.firefox",
       {},
       "~/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts"},
      {"io.gitlab.librewolf-community",
       {},
       "~/.var/app/io.gitlab.librewolf-community/.librewolf/native-messaging-hosts"},
      {"net.waterfox.waterfox",
       {},
       "~/.var/app/net.waterfox.waterfox/.waterfox/native-messaging-hosts"},
      {"one.ablaze.floorp",
       {},
       "~/.var/app/one.ablaze.floorp/.floorp/native-messaging-hosts"},
      {"app.zen_browser.zen",
       {},
       "~/.var/app/app.zen_browser.zen/.mozilla/native-messaging-hosts"},
  };
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  // The folders only: flatpak's own store, where a grant stays, is not
  // the subject here.
  path_ = (root_ / "no-programs").string();
  for (const user_row& row : rows) {
    SCOPED_TRACE(row.browser);
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (is_flatpak(*find_browser(row.browser)))
      fs::create_directories(home_ / ".var/app" / row.browser);
    const auto before = snapshot(home_);

    run_result wrote = run(std::string("register --browser ") + row.browser + " " +
                               id_args(row.browser) + " --relay " + relay.string(),
                           row.env);
    EXPECT_EQ(wrote.status, 0) << output_of(wrote);
    const std::string file = at_home(row.dir) + "/" + host_name() + ".json";
    EXPECT_EQ(manifests_under(home_), std::set<std::string>{file}) << output_of(wrote);
    EXPECT_EQ(mode_of(file), 0644u);

    run_result removed = run(std::string("unregister --browser ") + row.browser, row.env);
    EXPECT_EQ(removed.status, 0) << output_of(removed);
    EXPECT_EQ(snapshot(home_), before) << output_of(removed);
  }
}

// Whether /usr/lib64 is a folder of its own beside /usr/lib.
bool distinct_lib64() {
  struct stat lib {
  }, lib64{};
  return stat("/usr/lib64", &lib64) == 0 && S_ISDIR(lib64.st_mode) &&
         !(stat("/usr/lib", &lib) == 0 && lib.st_ino == lib64.st_ino &&
           lib.st_dev == lib64.st_dev);
}

// Every user's folders: only in the private /etc, /usr and /opt, so as root.
class SystemRegister : public register_test::Tool {
 protected:
  void SetUp() override {
    Tool::SetUp();
    if (HasFatalFailure()) return;
    if (!isolated()) GTEST_SKIP() << "needs root for a private /etc, /usr and /opt";
    relay_ = system_relay();
  }
  fs::path relay_;
};

// A user's registration on a machine whose browser programs are the test's
// own: each known browser's program taken out of the private /usr, /opt
// empty. Without root, it runs only where no browser program is installed.
class BrowsersHere : public register_test::Tool {
 protected:
  void SetUp() override {
    Tool::SetUp();
    if (HasFatalFailure()) return;
    std::string installed;
    for (const browser_info& browser : known_browsers()) {
      for (const char* program : browser.programs) {
        if (access(program, X_OK) != 0) continue;
        // Only ever in the private overlay, never the machine's own /usr.
        if (isolated() && is_overlay("/usr") &&
            std::string(program).rfind("/usr/", 0) == 0)
          fs::remove(program);
        else
          installed += std::string(" ") + program;
      }
    }
    if (!installed.empty())
      GTEST_SKIP() << "browsers are installed here"
                   << (isolated() ? "" : " (no private /usr without root)") << ":"
                   << installed;
  }
  static bool is_overlay(const char* dir) {
    struct statfs info {};
    return statfs(dir, &info) == 0 && info.f_type == 0x794c7630;  // OVERLAYFS_SUPER_MAGIC
  }
  // A browser's program as its package installs it, in the private system.
  static void install(const fs::path& program) {
    write_file(program, "#!/bin/sh\n", fs::perms(0755));
  }
};

struct system_row {
  const char* browser;
  std::vector<const char*> dirs;  // "/usr/lib64" rows only where it is distinct
};

TEST_F(SystemRegister, WritesEachBrowsersSystemFolderAndTakesItAway) {
  const std::vector<system_row> rows = {
      {"chrome", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"chrome-beta", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"chrome-dev", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"chrome-canary", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"chromium", {"/etc/chromium/native-messaging-hosts"}},
      {"brave", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"brave-beta", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"brave-nightly", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"edge", {"/etc/opt/edge/native-messaging-hosts"}},
      {"edge-beta", {"/etc/opt/edge/native-messaging-hosts"}},
      {"edge-dev", {"/etc/opt/edge/native-messaging-hosts"}},
      {"vivaldi", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"vivaldi-snapshot", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"brave-dev", {"/etc/opt/chrome/native-messaging-hosts"}},
      {"chrome-for-testing", {"/etc/opt/chrome_for_testing/native-messaging-hosts"}},
      {"thorium", {"/etc/thorium/native-messaging-hosts"}},
      // Helium reads Chrome's folder after its own, but only its own is written.
      {"helium", {"/etc/chromium/native-messaging-hosts"}},
      {"opera", {"/etc/opt/chrome/native-messaging-hosts"}},
      // Zen reads /usr/lib/mozilla whatever the distribution's lib folder.
      {"zen", {"/usr/lib/mozilla/native-messaging-hosts"}},
      {"thunderbird",
       {"/usr/lib/mozilla/native-messaging-hosts",
        "/usr/lib64/mozilla/native-messaging-hosts"}},
      {"cachy-browser",
       {"/usr/lib/cachy-browser/native-messaging-hosts",
        "/usr/lib64/cachy-browser/native-messaging-hosts"}},
      {"firefox",
       {"/usr/lib/mozilla/native-messaging-hosts",
        "/usr/lib64/mozilla/native-messaging-hosts"}},
      {"librewolf",
       {"/usr/lib/librewolf/native-messaging-hosts",
        "/usr/lib64/librewolf/native-messaging-hosts"}},
      {"waterfox",
       {"/usr/lib/waterfox/native-messaging-hosts",
        "/usr/lib64/waterfox/native-messaging-hosts"}},
      {"floorp",
       {"/usr/lib/floorp/native-messaging-hosts",
        "/usr/lib64/floorp/native-messaging-hosts"}},
  };
  const bool lib64 = distinct_lib64();
  for (const system_row& row : rows) {
    SCOPED_TRACE(row.browser);
    std::set<std::string> expected;
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const char* dir : row.dirs) {
      const bool in_lib64 = std::string(dir).rfind("/usr/lib64/", 0) == 0;
      if (in_lib64 && !lib64) continue;
      // A build for one distribution names the one Firefox-family folder it reads.
      if (row.dirs.size() == 2 && std::string_view(mozilla_lib) == (in_lib64 ? "lib" : "lib64"))
        continue;
      expected.insert(std::string(dir) + "/" + host_name() + ".json");
      before[dir] = snapshot(fs::path(dir).parent_path());
    }
    run_result wrote = run(std::string("register --system --browser ") + row.browser +
                           " " + id_args(row.browser) + " --relay " + relay_.string());
    EXPECT_EQ(wrote.status, 0) << output_of(wrote);
    // Wherever any browser of the table reads: only this row's folders.
    std::set<std::string> found;
    for (const system_row& any : rows) {
      for (const char* dir : any.dirs) {
        const std::string file = std::string(dir) + "/" + host_name() + ".json";
        if (fs::exists(fs::symlink_status(file))) found.insert(file);
      }
    }
    EXPECT_EQ(found, expected) << output_of(wrote);
    for (const std::string& file : expected) {
      EXPECT_EQ(mode_of(file), 0644u);
      EXPECT_EQ(mode_of(fs::path(file).parent_path()) & 0777, 0755u);
    }

    run_result removed = run(std::string("unregister --system --browser ") + row.browser);
    EXPECT_EQ(removed.status, 0) << output_of(removed);
    for (const auto& [dir, was] : before)
      EXPECT_EQ(snapshot(fs::path(dir).parent_path()), was) << output_of(removed);
  }
}

TEST_F(BrowsersHere, ByDefaultServesTheBrowsersFoundHere) {
  for (const char* dir :
       {".config/google-chrome", ".config/BraveSoftware/Brave-Browser-Beta", ".mozilla",
        ".var/app/org.mozilla.firefox", ".config/opera", ".config/yandex-browser", ".zen",
        ".local/share/torbrowser/tbb/x86_64/tor-browser/Browser/TorBrowser/Data/"
        "Browser"}) {
    fs::create_directories(home_ / dir);
  }
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  run_result wrote = run(std::string("register --extension-id ") + chrome_id +
                         " --firefox-id " + firefox_id + " --relay " + relay.string());
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  const std::string name = "/" + host_name() + ".json";
  EXPECT_EQ(
      manifests_under(home_),
      (std::set<std::string>{
          at_home("~/.config/google-chrome/NativeMessagingHosts") + name,
          at_home("~/.config/BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts") +
              name,
          at_home("~/.config/opera/NativeMessagingHosts") + name,
          at_home("~/.mozilla/native-messaging-hosts") + name,
          at_home("~/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts") +
              name,
          at_home("~/.local/share/torbrowser/tbb/x86_64/tor-browser/Browser/TorBrowser/"
                  "Data/Browser/.mozilla/native-messaging-hosts") +
              name}));
  // Listed as it goes: each browser found, and no other.
  std::set<std::string> listed;
  std::istringstream lines(output_of(wrote));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("skipped, not installed", 0) == 0) continue;  // the others, named
    listed.insert(line.substr(0, line.find(':')));
  }
  // Zen, found by its profiles, shares Firefox's manifest; a browser the
  // catalog does not know is none of these.
  EXPECT_EQ(listed, (std::set<std::string>{"chrome", "brave-beta", "opera", "firefox", "zen",
                                           "tor-browser", "org.mozilla.firefox"}))
      << output_of(wrote);

  // Ids of one kind only: the others are skipped, and say so.
  EXPECT_EQ(run("unregister").status, 0);
  run_result chromium_only = run(std::string("register --extension-id ") + chrome_id +
                                 " --relay " + relay.string());
  EXPECT_EQ(chromium_only.status, 0) << output_of(chromium_only);
  EXPECT_NE(output_of(chromium_only).find("firefox: skipped (no --firefox-id given)"),
            std::string::npos)
      << output_of(chromium_only);
  EXPECT_EQ(manifests_under(home_).size(), 3u) << output_of(chromium_only);

  // Nothing found: a problem, not a clutter of folders.
  fs::remove_all(home_);
  fs::create_directories(home_);
  run_result none = run(std::string("register --extension-id ") + chrome_id +
                        " --relay " + relay.string());
  EXPECT_EQ(none.status, 1) << output_of(none);
  EXPECT_TRUE(fs::is_empty(home_));
}

// What a user's registration finds with no browser named: the programs
// installed and the folders in HOME, and what it says of every other.
struct found_row {
  const char* name;
  std::vector<const char*> programs;   // installed, as their packages put them
  std::vector<const char*> home_dirs;  // made by a browser's start
  bool firefox_id;                     // --firefox-id beside --extension-id
  std::set<std::string> wrote;         // manifest folders, "~" is HOME
  std::vector<std::string> said;       // lines, each a prefix of one in the output
  int status;
};

TEST_F(BrowsersHere, CountsAnInstalledBrowserBeforeItsFirstStart) {
  // Its rows install browsers' programs in /usr and /opt: only ever in a
  // private overlay, never the machine's own (a buildd's user has none).
  if (!isolated() || !is_overlay("/usr"))
    GTEST_SKIP() << "installs browsers' programs in /usr, which takes a private /usr "
                    "(root and a mount namespace)";
  const std::string not_here =
      "skipped, not installed here (no program and no profile folder): ";
  const std::vector<found_row> rows = {
      {"installed_never_started",
       {"/usr/lib/chromium/chromium", "/usr/lib/firefox-esr/firefox-esr"},
       {},
       true,
       {"~/.config/chromium/NativeMessagingHosts", "~/.mozilla/native-messaging-hosts"},
       {"chromium: wrote ~/.config/chromium/NativeMessagingHosts/",
        "firefox: wrote ~/.mozilla/native-messaging-hosts/", not_here + "chrome, "},
       0},
      {"installed_in_opt",
       {"/opt/brave.com/brave/brave"},
       {},
       false,
       {"~/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
       {"brave: wrote ~/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/"},
       0},
      // The Firefox id finds no browser to take it: said, not dropped.
      {"a_profile_and_no_firefox",
       {},
       {".config/chromium"},
       true,
       {"~/.config/chromium/NativeMessagingHosts"},
       {not_here + "chrome, ",
        std::string("note: no Firefox-family browser found here, so --firefox-id ") +
            firefox_id + " registered nowhere; name one with --browser",
        "chromium: wrote ~/.config/chromium/NativeMessagingHosts/"},
       0},
      {"nothing_here",
       {},
       {},
       true,
       {},
       {not_here + "chrome, ", "problem: no browser found here for this user"},
       1},
  };
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  for (const found_row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const char* program : row.programs) install(program);
    for (const char* dir : row.home_dirs) fs::create_directories(home_ / dir);
    run_result wrote =
        run(std::string("register --extension-id ") + chrome_id +
            (row.firefox_id ? std::string(" --firefox-id ") + firefox_id : "") +
            " --relay " + relay.string());
    EXPECT_EQ(wrote.status, row.status) << output_of(wrote);
    std::set<std::string> expected;
    for (const std::string& dir : row.wrote)
      expected.insert(at_home(dir) + "/" + host_name() + ".json");
    EXPECT_EQ(manifests_under(home_), expected) << output_of(wrote);
    for (const std::string& line : row.said) {
      const std::string start = at_home(line);
      EXPECT_TRUE(output_of(wrote).rfind(start, 0) == 0 ||
                  output_of(wrote).find("\n" + start) != std::string::npos)
          << line << "\n"
          << output_of(wrote);
    }
    // Each browser that is not here is named once, whichever line names it.
    for (const browser_info& browser : known_browsers()) {
      const std::string name = browser.name;
      const bool named = output_of(wrote).find(name + ":") != std::string::npos ||
                         output_of(wrote).find(" " + name + ",") != std::string::npos ||
                         output_of(wrote).find(" " + name + "\n") != std::string::npos;
      EXPECT_TRUE(named) << name << "\n" << output_of(wrote);
    }
    for (const char* program : row.programs) fs::remove(program);
  }
}

TEST_F(SystemRegister, ByDefaultServesTheBrowsersInstalled) {
  // /opt is empty here: only the Chrome planted below is installed there.
  copy_relay("/opt/google/chrome/chrome");
  run_result wrote = run(std::string("register --system --extension-id ") + chrome_id +
                         " --relay " + relay_.string());
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  EXPECT_NE(
      output_of(wrote).find("chrome: wrote /etc/opt/chrome/native-messaging-hosts/"),
      std::string::npos)
      << output_of(wrote);
  for (const char* absent : {"edge:", "vivaldi:", "chrome-beta:", "brave:"})
    EXPECT_EQ(output_of(wrote).find(absent), std::string::npos) << absent << "\n"
                                                                << output_of(wrote);
}

TEST_F(Register, CopiesTheRelayIntoAFlatpakAppAndGrantsOnlyTheSocketFolder) {
  const fs::path app = home_ / ".var/app/org.chromium.Chromium";
  fs::create_directories(app);
  // A flatpak that notes what it is asked, in root_/bin, first on PATH.
  write_file(root_ / "bin/flatpak",
             "#!/bin/sh\necho \"$@\" >> " + (root_ / "asked").string() + "\n",
             fs::perms(0755));
  const fs::path relay = copy_relay(root_ / "relay" / "corvanthel-relay");
  const auto before = snapshot(home_);

  run_result wrote =
      run(std::string("register --browser org.chromium.Chromium --extension-id ") +
          chrome_id + " --relay " + relay.string());
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  const fs::path copy = app / "corvanthel/corvanthel-relay";
  EXPECT_EQ(read_file(copy), read_file(relay));
  EXPECT_EQ(mode_of(copy), 0755u);
  EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
  json manifest = json::parse(
      read_file(app / "config/chromium/NativeMessagingHosts" / (host_name() + ".json")));
  EXPECT_EQ(manifest["path"], copy.string());
  EXPECT_EQ(manifest["allowed_origins"],
            json({std::string("chrome-extension://") + chrome_id + "/"}));
  EXPECT_EQ(read_file(root_ / "asked"),
            "override --user --filesystem=xdg-run/corvanthel:ro org.chromium.Chromium\n");

  // Without flatpak on PATH, the exact command to run.
  path_ = (root_ / "no-programs").string();
  run_result printed =
      run(std::string("register --browser org.chromium.Chromium --extension-id ") +
          chrome_id + " --relay " + relay.string());
  EXPECT_EQ(printed.status, 0) << output_of(printed);
  EXPECT_NE(output_of(printed).find(
                "flatpak override --user --filesystem=xdg-run/corvanthel:ro "
                "org.chromium.Chromium\n"),
            std::string::npos)
      << output_of(printed);

  run_result removed = run("unregister --browser org.chromium.Chromium");
  EXPECT_EQ(removed.status, 0) << output_of(removed);
  EXPECT_EQ(snapshot(home_), before) << output_of(removed);

  // An app that is not installed gets nothing.
  run_result absent =
      run(std::string("register --browser com.vivaldi.Vivaldi --extension-id ") +
          chrome_id + " --relay " + relay.string());
  EXPECT_EQ(absent.status, 1) << output_of(absent);
  EXPECT_EQ(snapshot(home_), before);
}

// Snaps, found in a /snap of the test's own: Firefox's manifest goes to the
// host's ~/.mozilla, which the portal reads, never under ~/snap; Chromium's
// snap is said to be unable to start a host, and nothing is written for it.
TEST_F(BrowsersHere, FindsSnapsAndWritesOnlyWhereTheirPortalReads) {
  const fs::path snap = root_ / "snap";
  for (const char* dir : {"firefox/current", "chromium/current", "bin"})
    fs::create_directories(snap / dir);
  copy_relay(snap / "bin/chromium");
  fs::create_directories(home_ / "snap/firefox/common/.mozilla/firefox/p.default");
  const std::vector<std::string> view = relay_test::with_snap_root(snap.string());
  if (view.empty()) GTEST_SKIP() << "bwrap cannot make a view with a /snap of our own";
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  path_ = (root_ / "no-programs").string();
  const auto before = snapshot(home_ / "snap");

  run_result wrote = run_argv({"register", "--extension-id", chrome_id, "--firefox-id",
                               firefox_id, "--relay", relay.string()},
                              {}, view);
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  EXPECT_EQ(manifests_under(home_),
            std::set<std::string>{at_home("~/.mozilla/native-messaging-hosts/") +
                                  host_name() + ".json"})
      << output_of(wrote);
  EXPECT_EQ(snapshot(home_ / "snap"), before);
  EXPECT_NE(output_of(wrote).find("firefox-snap: wrote " + at_home("~/.mozilla/")),
            std::string::npos)
      << output_of(wrote);
  EXPECT_NE(
      output_of(wrote).find("chromium-snap: skipped: native messaging cannot work in "
                            "the chromium snap"),
      std::string::npos)
      << output_of(wrote);
  // Outside the view /snap holds neither: only ~/snap/firefox says that
  // Firefox's snap is here.
  EXPECT_EQ(run("unregister").status, 0);
  run_result outside = run(std::string("register --extension-id ") + chrome_id +
                           " --firefox-id " + firefox_id + " --relay " + relay.string());
  EXPECT_NE(output_of(outside).find("firefox-snap: wrote "), std::string::npos)
      << output_of(outside);
  // Named only among those not installed here.
  EXPECT_EQ(output_of(outside).find("chromium-snap:"), std::string::npos)
      << output_of(outside);

  // Named, the Chromium snap is a problem, and still nothing is written.
  fs::remove_all(home_ / ".mozilla");
  run_result named = run(std::string("register --browser chromium-snap --extension-id ") +
                         chrome_id + " --relay " + relay.string());
  EXPECT_EQ(named.status, 1) << output_of(named);
  EXPECT_NE(output_of(named).find("use Debian's chromium package"), std::string::npos)
      << output_of(named);
  EXPECT_EQ(manifests_under(home_), std::set<std::string>{});
}

// A Flatpak Firefox whose profile asks the portal gets the host's manifest
// too, with the host's relay: the portal starts that one outside the sandbox.
TEST_F(Register, WritesTheHostsManifestForAFlatpakFirefoxThatAsksThePortal) {
  const fs::path app = home_ / ".var/app/org.mozilla.firefox";
  write_file(app / ".mozilla/firefox/p.default/prefs.js",
             "user_pref(\"widget.use-xdg-desktop-portal.native-messaging\", 1);\n");
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  path_ = (root_ / "no-programs").string();
  run_result wrote = run(std::string("register --browser org.mozilla.firefox --firefox-id ") +
                         firefox_id + " --relay " + relay.string());
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  const std::string host =
      at_home("~/.mozilla/native-messaging-hosts/") + host_name() + ".json";
  const std::string sandbox =
      (app / ".mozilla/native-messaging-hosts" / (host_name() + ".json")).string();
  EXPECT_EQ(manifests_under(home_), (std::set<std::string>{host, sandbox}))
      << output_of(wrote);
  EXPECT_EQ(json::parse(read_file(host))["path"], relay.string());
  EXPECT_EQ(json::parse(read_file(sandbox))["path"],
            (app / "corvanthel/corvanthel-relay").string());

  // With the pref off, only the sandbox's.
  write_file(app / ".mozilla/firefox/p.default/prefs.js",
             "user_pref(\"widget.use-xdg-desktop-portal.native-messaging\", 0);\n");
  EXPECT_EQ(run("unregister").status, 0);
  wrote = run(std::string("register --browser org.mozilla.firefox --firefox-id ") +
              firefox_id + " --relay " + relay.string());
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  EXPECT_EQ(manifests_under(home_), std::set<std::string>{sandbox}) << output_of(wrote);
}

TEST_F(Register, RefreshFollowsAMovedRelayAndKeepsTheIds) {
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".var/app/org.mozilla.firefox");
  const fs::path old_relay = copy_relay(root_ / "old" / "corvanthel-relay");
  run_result wrote = run(std::string("register --extension-id ") + chrome_id +
                         " --extension-id " + other_chrome_id + " --firefox-id " +
                         firefox_id + " --relay " + old_relay.string());
  ASSERT_EQ(wrote.status, 0) << output_of(wrote);
  // Another tool's manifest of the same name, allowing an extension as ours
  // would: refresh must not touch it all the same.
  const fs::path foreign =
      home_ / ".config/google-chrome/NativeMessagingHosts" / (host_name() + ".json");
  fs::create_directories(foreign.parent_path());
  const std::string foreign_text = "{\"name\":\"" + host_name() +
                                   "\",\"path\":\"/bin/sh\",\"type\":\"stdio\","
                                   "\"allowed_origins\":[\"chrome-extension://" +
                                   chrome_id + "/\"]}\n";
  write_file(foreign, foreign_text);

  // An upgrade moves the relay (and changes it).
  const fs::path new_relay = copy_relay(root_ / "new" / "corvanthel-relay");
  std::ofstream(new_relay, std::ios::app | std::ios::binary) << "upgraded";
  fs::remove(old_relay);

  run_result refreshed = run("register --refresh --relay " + new_relay.string());
  EXPECT_EQ(refreshed.status, 0) << output_of(refreshed);
  json chromium = json::parse(read_file(home_ / ".config/chromium/NativeMessagingHosts" /
                                        (host_name() + ".json")));
  EXPECT_EQ(chromium["path"], new_relay.string());
  EXPECT_EQ(chromium["allowed_origins"],
            json({std::string("chrome-extension://") + chrome_id + "/",
                  std::string("chrome-extension://") + other_chrome_id + "/"}));
  const fs::path app = home_ / ".var/app/org.mozilla.firefox";
  json flatpak = json::parse(
      read_file(app / ".mozilla/native-messaging-hosts" / (host_name() + ".json")));
  EXPECT_EQ(flatpak["path"], (app / "corvanthel/corvanthel-relay").string());
  EXPECT_EQ(flatpak["allowed_extensions"], json({firefox_id}));
  EXPECT_EQ(read_file(app / "corvanthel/corvanthel-relay"), read_file(new_relay));
  EXPECT_EQ(read_file(foreign), foreign_text);
}

TEST_F(Register, NeverWritesThroughALinkAtTheTemporaryName) {
  // In a pid namespace of its own the tool is pid 1, so a name made from its
  // pid is known ahead; one made at random is not.
  const std::vector<std::string> own_pids = {find_program("unshare"), "--pid", "--fork",
                                             "--kill-child"};
  std::vector<std::string> probe = own_pids;
  probe.push_back("/bin/true");
  if (geteuid() != 0 || own_pids[0].empty() ||
      relay_test::run(probe, {"PATH=/usr/bin:/bin"}, "", 10000).status != 0)
    GTEST_SKIP() << "no pid namespace here";
  const fs::path dir = home_ / ".config/chromium/NativeMessagingHosts";
  fs::create_directories(dir);
  const fs::path victim = root_ / "victim";
  write_file(victim, "precious\n", fs::perms(0600));
  for (int pid = 1; pid <= 3; ++pid) {
    fs::create_symlink(victim, dir / (host_name() + ".json.tmp-" + std::to_string(pid)));
  }
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  run_result wrote = run_argv({"register", "--browser", "chromium", "--extension-id",
                               chrome_id, "--relay", relay.string()},
                              {}, own_pids);
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(mode_of(victim), 0600u);
  const fs::path manifest = dir / (host_name() + ".json");
  EXPECT_FALSE(fs::is_symlink(manifest));
  EXPECT_EQ(json::parse(read_file(manifest), nullptr, false)["path"], relay.string());
}

// A relay others could replace is refused, and nothing is written.
struct exposure_row {
  const char* label;
  bool system;
  // Makes the relay to register under /opt; returns its path.
  fs::path (*make)(const fs::path& plain_relay);
  bool refused;
};

// A link to the relay, made in a folder everyone may write; returns the link.
fs::path link_in_open_folder(const fs::path& relay) {
  fs::create_directories("/opt/open");
  fs::permissions("/opt/open", fs::perms(0777));
  fs::create_symlink(relay, "/opt/open/corvanthel-relay");
  return "/opt/open/corvanthel-relay";
}

TEST_F(SystemRegister, RefusesARelayOthersCouldReplace) {
  const std::vector<exposure_row> rows = {
      {"root's, in root's folders", true, [](const fs::path& r) { return r; }, false},
      {"group-writable", true,
       [](const fs::path& r) {
         fs::permissions(r, fs::perms(0775));
         return r;
       },
       true},
      {"another user's", true,
       [](const fs::path& r) {
         EXPECT_EQ(chown(r.c_str(), 1234, 1234), 0);
         return r;
       },
       true},
      {"in a folder everyone may write", true,
       [](const fs::path& r) {
         fs::permissions(r.parent_path(), fs::perms(0777));
         return r;
       },
       true},
      {"in a sticky shared folder", true,
       [](const fs::path& r) {
         fs::permissions(r.parent_path(), fs::perms(01777));
         return r;
       },
       true},
      {"in another user's folder", true,
       [](const fs::path& r) {
         EXPECT_EQ(chown(r.parent_path().c_str(), 1234, 1234), 0);
         return r;
       },
       true},
      {"a link to one in an open folder", true,
       [](const fs::path& r) {
         fs::create_directories("/opt/open");
         fs::permissions("/opt/open", fs::perms(0777));
         fs::rename(r, "/opt/open/corvanthel-relay");
         fs::create_symlink("/opt/open/corvanthel-relay", r);
         return r;
       },
       true},
      // The relay sound, but the link to it in a folder anyone may write:
      // whoever replaces the link chooses what the browser starts.
      {"a link to a sound one, in an open folder", true, link_in_open_folder, true},
      {"user: your own", false, [](const fs::path& r) { return r; }, false},
      {"user: a link to a sound one, in an open folder", false, link_in_open_folder,
       true},
      {"user: writable by others", false,
       [](const fs::path& r) {
         fs::permissions(r, fs::perms(0757));
         return r;
       },
       true},
      {"user: another user's", false,
       [](const fs::path& r) {
         EXPECT_EQ(chown(r.c_str(), 1234, 1234), 0);
         return r;
       },
       true},
      {"user: in a sticky shared folder", false,
       [](const fs::path& r) {
         fs::permissions(r.parent_path(), fs::perms(01777));
         return r;
       },
       false},
  };
  for (const exposure_row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all("/opt/case");
    fs::remove_all("/opt/open");
    fs::create_directories(home_ / ".config/chromium");
    const fs::path relay = row.make(copy_relay("/opt/case/corvanthel-relay"));
    const std::string args = std::string(row.system ? "register --system" : "register") +
                             " --browser chromium --extension-id " + chrome_id +
                             " --relay " + relay.string();
    run_result wrote = run(args);
    const std::set<std::string> written =
        manifests_under(row.system ? "/etc/chromium" : home_);
    if (row.refused) {
      EXPECT_EQ(wrote.status, 1) << output_of(wrote);
      EXPECT_EQ(output_of(wrote).rfind("refused: ", 0), 0u) << output_of(wrote);
      const std::string said = output_of(wrote);
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << output_of(wrote);
      EXPECT_TRUE(written.empty()) << output_of(wrote);
    } else {
      EXPECT_EQ(wrote.status, 0) << output_of(wrote);
      EXPECT_EQ(written.size(), 1u) << output_of(wrote);
      EXPECT_EQ(run(std::string("unregister --browser chromium") +
                    (row.system ? " --system" : ""))
                    .status,
                0);
    }
  }
}

TEST_F(Register, LeavesNoFolderBehindButThoseThatWereThere) {
  fs::create_directories(home_ / ".config");
  const fs::path other = home_ / ".mozilla/native-messaging-hosts/other.host.json";
  fs::create_directories(other.parent_path());
  write_file(other, "{}\n");
  const auto before = snapshot(home_);
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  const std::string args = std::string("register --browser chromium --browser firefox ") +
                           "--extension-id " + chrome_id + " --firefox-id " + firefox_id +
                           " --relay " + relay.string();

  ASSERT_EQ(run(args).status, 0);
  // Made as the browser makes its own: private to the user.
  EXPECT_EQ(mode_of(home_ / ".config/chromium"), 0700u);
  EXPECT_EQ(mode_of(home_ / ".config/chromium/NativeMessagingHosts"), 0700u);
  run_result removed = run("unregister");
  EXPECT_EQ(removed.status, 0) << output_of(removed);
  EXPECT_EQ(snapshot(home_), before) << output_of(removed);

  // A folder that came to hold something else stays.
  ASSERT_EQ(run(args).status, 0);
  fs::create_directories(home_ / ".config/chromium/Default");
  EXPECT_EQ(run("unregister").status, 0);
  EXPECT_TRUE(fs::is_directory(home_ / ".config/chromium/Default"));
  EXPECT_FALSE(fs::exists(home_ / ".config/chromium/NativeMessagingHosts"));
  EXPECT_EQ(read_file(other), "{}\n");
}

// A record of folders that another user owns is none of ours: the folders it
// lists are never taken for ones a registration made, nor removed with it.
TEST_F(Register, TrustsNoRecordOfFoldersAnotherUserOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  path_ = (root_ / "no-programs").string();  // no flatpak grant: not the subject
  const fs::path app = home_ / ".var/app/org.chromium.Chromium";
  const fs::path dir = app / "config/chromium/NativeMessagingHosts";
  fs::create_directories(dir);
  const fs::path planted = dir / ("." + host_name() + ".folders");
  write_file(planted, (app / "config").string() + "\n" +
                          (app / "config/chromium").string() + "\n" + dir.string() +
                          "\n");
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");

  run_result wrote = run(std::string("register --browser org.chromium.Chromium ") +
                         "--extension-id " + chrome_id + " --relay " + relay.string());
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  run_result removed = run("unregister --browser org.chromium.Chromium");
  EXPECT_EQ(removed.status, 0) << output_of(removed);
  EXPECT_EQ(output_of(removed).find("removed folder " + (app / "config").string()),
            std::string::npos)
      << output_of(removed);
  EXPECT_TRUE(fs::is_directory(dir)) << output_of(removed);
  // The folder made for the relay's copy goes.
  EXPECT_FALSE(fs::exists(app / "corvanthel")) << output_of(removed);
  EXPECT_FALSE(fs::exists(dir / (host_name() + ".json")));
}

TEST_F(Register, DryRunSaysWhatItWouldDoAndDoesNothing) {
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".var/app/com.google.Chrome");
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  const std::string args =
      std::string("register --extension-id ") + chrome_id + " --relay " + relay.string();
  const auto before = snapshot(home_);
  run_result dry = run(args + " --dry-run");
  EXPECT_EQ(dry.status, 0) << output_of(dry);
  for (const char* said :
       {"chromium: would write ", "com.google.Chrome: would copy ",
        "com.google.Chrome: would write ",
        "would run: flatpak override --user --filesystem=xdg-run/corvanthel:ro "
        "com.google.Chrome"}) {
    EXPECT_NE(output_of(dry).find(said), std::string::npos) << said << "\n"
                                                            << output_of(dry);
  }
  EXPECT_EQ(snapshot(home_), before);

  ASSERT_EQ(run(args).status, 0);
  const auto registered = snapshot(home_);
  run_result dry_removal = run("unregister --dry-run");
  EXPECT_EQ(dry_removal.status, 0) << output_of(dry_removal);
  EXPECT_NE(output_of(dry_removal).find("chromium: would remove "), std::string::npos)
      << output_of(dry_removal);
  EXPECT_EQ(snapshot(home_), registered);
}

TEST_F(Register, AnswersHelpAndVersionLikeAUnixCommand) {
  run_result version = run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(output_of(version),
            std::string("corvanthel-register ") + host_version +
                "\nCopyright 2026 corvanthel maintainers\n"
                "License: Apache-2.0 <https://www.apache.org/licenses/LICENSE-2.0>\n");
  run_result help = run("--help");
  EXPECT_EQ(help.status, 0);
  for (const browser_info& browser : known_browsers())
    EXPECT_NE(output_of(help).find(browser.name), std::string::npos) << browser.name;
  for (const char* said :
       {"Thunderbird", "Exit status: 0", "1 a problem", "2 a usage error", "--dry-run",
        "--refresh", "--dir DIR --family chromium|firefox"})
    EXPECT_NE(output_of(help).find(said), std::string::npos) << said;
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(Register, WritesAnyOtherForksFolderGivenWithDir) {
  const fs::path dir = root_ / "fork/NativeMessagingHosts";
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  run_result wrote =
      run("register --dir " + dir.string() + " --family firefox --firefox-id " +
          firefox_id + " --relay " + relay.string());
  EXPECT_EQ(wrote.status, 0) << output_of(wrote);
  json manifest = json::parse(read_file(dir / (host_name() + ".json")));
  EXPECT_EQ(manifest["allowed_extensions"], json({firefox_id}));
  EXPECT_EQ(run("unregister --dir " + dir.string() + " --family firefox").status, 0);
  EXPECT_FALSE(fs::exists(root_ / "fork"));

  // A Tor Browser or Mullvad Browser bundle's folder stands for the manifest
  // folder in its data.
  for (const char* maker : {"TorBrowser", "MullvadBrowser"}) {
    SCOPED_TRACE(maker);
    const fs::path bundle = root_ / maker;
    const fs::path data = bundle / "Browser" / maker / "Data/Browser";
    fs::create_directories(data / "profile.default");
    const auto before = snapshot(bundle);
    wrote = run("register --dir " + bundle.string() + " --family firefox --firefox-id " +
                firefox_id + " --relay " + relay.string());
    EXPECT_EQ(wrote.status, 0) << output_of(wrote);
    EXPECT_EQ(
        manifests_under(bundle),
        std::set<std::string>{
            (data / ".mozilla/native-messaging-hosts" / (host_name() + ".json")).string()})
        << output_of(wrote);
    run_result checked = run("check --dir " + bundle.string() + " --family firefox");
    EXPECT_NE(output_of(checked).find(": ok: " + data.string()), std::string::npos)
        << output_of(checked);
    EXPECT_EQ(run("unregister --dir " + bundle.string() + " --family firefox").status, 0);
    EXPECT_EQ(snapshot(bundle), before);
  }
}

// A manifest is JSON text: a path that is not UTF-8 cannot go into one, and
// is refused before any copy, folder or file is made.
TEST_F(Register, RefusesPathsThatAreNotUtf8BeforeChangingAnything) {
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  const fs::path latin1_relay = copy_relay(root_ / "caf\xe9" / "corvanthel-relay");
  struct row {
    const char* label;
    fs::path home;
    fs::path relay;
    const char* browser;
    const char* refusal;
  };
  const std::vector<row> rows = {
      {"relay", home_, latin1_relay, "chromium",
       "refused: the relay's path is not valid UTF-8, which a manifest cannot hold\n"},
      {"relay for a Flatpak app", home_, latin1_relay, "org.chromium.Chromium",
       "refused: the relay's path is not valid UTF-8, which a manifest cannot hold\n"},
      {"home of a Flatpak app", root_ / "caf\xe9-home", relay, "org.chromium.Chromium",
       "refused: HOME is not valid UTF-8, which a manifest cannot hold\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    home_ = r.home;
    fs::create_directories(home_ / ".config/chromium");
    fs::create_directories(home_ / ".var/app/org.chromium.Chromium");
    const auto before = snapshot(root_);
    run_result wrote = run(std::string("register --browser ") + r.browser +
                           " --extension-id " + chrome_id + " --relay " + r.relay.string());
    EXPECT_EQ(wrote.status, 1) << output_of(wrote);
    EXPECT_EQ(output_of(wrote), r.refusal);
    EXPECT_EQ(snapshot(root_), before) << output_of(wrote);
  }
}

// Everything in a Flatpak app's folder is its sandbox's to write, links too:
// no walk through it follows one, so neither a refresh nor a removal reaches
// out of it, and no manifest outside it names a program in it.
TEST_F(Register, NothingAFlatpakSandboxPlantsLeadsOutOfItsFolder) {
  const fs::path app = home_ / ".var/app/org.chromium.Chromium";
  const fs::path relay = copy_relay(root_ / "bin" / "corvanthel-relay");
  const fs::path native_dir = home_ / ".config/chromium/NativeMessagingHosts";
  const fs::path sandbox_dir = app / "config/chromium/NativeMessagingHosts";
  const std::string name = host_name() + ".json";
  auto register_both = [&] {
    fs::remove_all(home_);
    fs::create_directories(app);
    fs::create_directories(home_ / ".config/chromium");
    run_result wrote = run("register --browser chromium --browser org.chromium.Chromium "
                           "--extension-id " + std::string(chrome_id) + " --relay " +
                           relay.string());
    ASSERT_EQ(wrote.status, 0) << output_of(wrote);
  };

  // The sandbox turns its manifest folder into a link to the native one: a
  // refresh must not write the native manifest to name the sandbox's copy.
  register_both();
  fs::remove_all(sandbox_dir);
  fs::create_directory_symlink(native_dir, sandbox_dir);
  const auto planted = snapshot(home_);
  run_result refreshed = run("register --refresh --relay " + relay.string());
  EXPECT_EQ(refreshed.status, 1) << output_of(refreshed);
  EXPECT_NE(output_of(refreshed).find(
                "org.chromium.Chromium: refused: " + sandbox_dir.string() +
                " is a symbolic link or not a folder, in " + app.string() +
                ", which its sandbox can write"),
            std::string::npos)
      << output_of(refreshed);
  EXPECT_EQ(json::parse(read_file(native_dir / name))["path"], relay.string());
  EXPECT_EQ(snapshot(home_), planted) << output_of(refreshed);
  // Nor does a new registration write through it.
  run_result wrote = run(std::string("register --browser org.chromium.Chromium "
                                     "--extension-id ") + chrome_id + " --relay " +
                         relay.string());
  EXPECT_EQ(wrote.status, 1) << output_of(wrote);
  EXPECT_EQ(json::parse(read_file(native_dir / name))["path"], relay.string());

  // A link where the copy's folder was: unregister removes the manifest, and
  // never the file the link leads to.
  register_both();
  const fs::path bin = home_ / ".local/bin";
  copy_relay(bin / "corvanthel-relay");
  fs::remove_all(app / "corvanthel");
  fs::create_directory_symlink(bin, app / "corvanthel");
  run_result removed = run("unregister --browser org.chromium.Chromium");
  EXPECT_EQ(removed.status, 1) << output_of(removed);
  EXPECT_EQ(read_file(bin / "corvanthel-relay"), read_file(relay)) << output_of(removed);
  EXPECT_FALSE(fs::exists(sandbox_dir / name)) << output_of(removed);

  // Folders a sandbox lists in its record are never removed outside it.
  register_both();
  fs::create_directories(home_ / "empty");
  std::ofstream(sandbox_dir / ("." + host_name() + ".folders"), std::ios::app)
      << (home_ / "empty").string() << "\n";
  EXPECT_EQ(run("unregister --browser org.chromium.Chromium").status, 0);
  EXPECT_TRUE(fs::is_directory(home_ / "empty"));

  // A relay in a sandbox's folder is no relay for anyone.
  register_both();
  const fs::path copy = app / "corvanthel/corvanthel-relay";
  for (const char* browser : {"chromium", "org.chromium.Chromium"}) {
    SCOPED_TRACE(browser);
    const auto before = snapshot(home_);
    run_result named = run(std::string("register --browser ") + browser +
                           " --extension-id " + chrome_id + " --relay " + copy.string());
    EXPECT_EQ(named.status, 1) << output_of(named);
    EXPECT_EQ(output_of(named), "refused: relay " + copy.string() +
                                    " lies in the Flatpak app folder " + app.string() +
                                    ", which its sandbox can write\n");
    EXPECT_EQ(snapshot(home_), before);
  }
}

// As root without --system, a home that is not root's is refused at once:
// its owner's links would lead root's writes (here into /etc) and its files
// would be run as root.
TEST_F(SystemRegister, AsRootRefusesAHomeThatIsNotRoots) {
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories("/etc/chromium/native-messaging-hosts");
  fs::create_directory_symlink("/etc/chromium/native-messaging-hosts",
                               home_ / ".config/chromium/NativeMessagingHosts");
  for (const char* dir : {"", "/.config", "/.config/chromium"})
    ASSERT_EQ(lchown((home_.string() + dir).c_str(), 1234, 1234), 0);
  const auto before = snapshot("/etc/chromium");
  const std::string refusal = "refused: as root without --system, HOME " + home_.string() +
                              " must be root's, but folder " + home_.string() +
                              " belongs to uid 1234, not to you or root: run this as "
                              "that user, or use --system for every user's browsers\n";
  for (const std::string& args :
       {std::string("register --browser chromium --extension-id ") + chrome_id +
            " --relay " + relay_.string(),
        std::string("register --refresh --relay ") + relay_.string(),
        std::string("unregister"), std::string("check --browser chromium")}) {
    SCOPED_TRACE(args);
    run_result result = run(args);
    EXPECT_EQ(result.status, 1) << output_of(result);
    EXPECT_EQ(output_of(result), refusal);
    EXPECT_EQ(snapshot("/etc/chromium"), before);
  }
  // Every user's folders, named as such, are not the home's.
  run_result system = run(std::string("register --system --browser chromium "
                                      "--extension-id ") + chrome_id + " --relay " +
                          relay_.string());
  EXPECT_EQ(system.status, 0) << output_of(system);
}

// A system manifest folder is held to the relay's rule: one others may write
// is written into by no registration, and check calls it a problem, not ok,
// without starting the relay a manifest there names.
TEST_F(SystemRegister, ASystemFolderOthersCanWriteIsAProblem) {
  const fs::path dir = "/etc/chromium/native-messaging-hosts";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0777));
  const std::string args = std::string("--system --browser chromium --extension-id ") +
                           chrome_id + " --relay " + relay_.string();
  run_result wrote = run("register " + args);
  EXPECT_EQ(wrote.status, 1) << output_of(wrote);
  EXPECT_EQ(output_of(wrote), "chromium: refused: folder " + dir.string() +
                                  " is writable by others, so others could replace what "
                                  "every user's browser reads; left as it is\n");
  EXPECT_TRUE(fs::is_empty(dir));

  // One planted there anyway.
  const fs::path mark = root_ / "ran";
  write_file("/opt/corvanthel-test/bin/planted",
             "#!/bin/sh\ntouch " + mark.string() + "\nexec " + relay_.string() + "\n",
             fs::perms(0755));
  write_file(dir / (host_name() + ".json"),
             make_manifest(browser_family::chromium, "/opt/corvanthel-test/bin/planted",
                           {chrome_id})
                 .dump());
  for (const char* scope : {"--system ", ""}) {
    SCOPED_TRACE(scope);
    run_result checked = run(std::string("check ") + scope + "--browser chromium");
    EXPECT_EQ(checked.status, 1) << output_of(checked);
    EXPECT_NE(output_of(checked).find("chromium: problem: folder " + dir.string() +
                                      " is writable by others; fix: chmod go-w " +
                                      dir.string() + "\n"),
              std::string::npos)
        << output_of(checked);
    EXPECT_EQ(output_of(checked).find("chromium: ok:"), std::string::npos)
        << output_of(checked);
    EXPECT_FALSE(fs::exists(mark)) << output_of(checked);
  }
}

// A relay on a file system mounted noexec is refused as such.
TEST_F(SystemRegister, RefusesARelayOnANoexecMount) {
  const fs::path nx = root_ / "nx";
  const fs::path relay = copy_relay(nx / "corvanthel-relay");
  ASSERT_EQ(mount(nx.c_str(), nx.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, nx.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC, nullptr),
            0);
  fs::create_directories(home_ / ".config/chromium");
  run_result wrote = run(std::string("register --browser chromium --extension-id ") +
                         chrome_id + " --relay " + relay.string());
  umount2(nx.c_str(), MNT_DETACH);
  EXPECT_EQ(wrote.status, 1) << output_of(wrote);
  EXPECT_EQ(output_of(wrote),
            "refused: relay " + relay.string() +
                " lies on a file system mounted noexec, where no program "
                "starts\n");
}

}  // namespace

namespace {

// Each line of output, parsed; a line that is not JSON is null.
std::vector<json> json_lines(const std::string& output) {
  std::vector<json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

// The same steps in two homes planted alike, one run as text, the other with
// --json: each JSON line valid by the schema, their texts the text output
// word for word, and their facts what is on disk.
TEST_F(Register, EachJsonLineIsATextLineWithItsFacts) {
  const fs::path relay = copy_relay(root_ / "relay" / "corvanthel-relay");
  const fs::path text_home = home_, json_home = root_ / "json-home";
  // A flatpak that only notes what it is asked.
  write_file(root_ / "bin/flatpak", "#!/bin/sh\necho \"$@\" >> " + (root_ / "asked").string() + "\n",
             fs::perms(0755));
  for (const fs::path& home : {text_home, json_home}) {
    for (const char* dir : {".config/chromium", ".mozilla", ".zen", ".var/app/org.chromium.Chromium"})
      fs::create_directories(home / dir);
    write_file(home / ".config/vivaldi/NativeMessagingHosts" / (host_name() + ".json"), "{}");
  }
  const std::string ids = std::string(" --extension-id ") + chrome_id + " --firefox-id " +
                          firefox_id + " --relay " + relay.string();
  const std::vector<std::string> steps = {
      "register --dry-run" + ids,
      "register" + ids,
      std::string("register --browser chromium --extension-id ") + other_chrome_id +
          " --relay " + relay.string(),
      "register --browser vivaldi --extension-id " + std::string(chrome_id),
      "register --refresh --dry-run --relay " + relay.string(),
      "register --refresh --relay " + relay.string(),
      "register --extension-id " + std::string(chrome_id) + " --relay /nonexistent",
      "unregister --dry-run",
      "unregister --browser firefox --browser zen",
      "unregister",
      "unregister --browser chromium",
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    set_home_text(text_home.string());
    const run_result text = run(step);
    set_home_text(json_home.string());
    const run_result lines = run(step + " --json");
    EXPECT_EQ(lines.status, text.status) << output_of(lines);
    EXPECT_EQ(lines.err, text.err);
    EXPECT_EQ(register_test::line_faults(lines.out), "") << lines.out;
    std::string texts;
    for (const json& line : json_lines(lines.out)) {
      ASSERT_TRUE(line.is_object()) << lines.out;
      texts += line.value("text", "") + "\n";
      const std::string kind = line.value("kind", "");
      // What a line says was written, or is left, is on disk now.
      if (kind == "wrote" || kind == "refreshed" || kind == "copied") {
        EXPECT_TRUE(fs::exists(line.value("path", ""))) << line.dump();
      }
      if (kind == "removed" || kind == "removed_folder") {
        EXPECT_FALSE(fs::exists(fs::symlink_status(line.value("path", "")))) << line.dump();
      }
      if (kind == "wrote") {
        const json manifest = json::parse(read_file(line.value("path", "")));
        EXPECT_EQ(manifest["path"], line["relay"]) << line.dump();
        EXPECT_EQ(manifest.value("allowed_origins", manifest.value("allowed_extensions", json())).size(),
                  line["ids"].size())
            << line.dump();
      }
    }
    std::string expected = text.out;
    for (std::size_t at = 0; (at = expected.find(text_home.string(), at)) != std::string::npos;
         at += json_home.string().size())
      expected.replace(at, text_home.string().size(), json_home.string());
    EXPECT_EQ(texts, expected);
  }
}

}  // namespace

namespace {

// A folder several browsers read: the browsers of the catalog that read it.
std::vector<std::string> readers_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const browser_info& browser : known_browsers())
    if (browser.kind == browser_kind::native && dir == browser.system_dir)
      names.push_back(browser.name);
  return names;
}

struct naming_row {
  std::vector<std::string> installed;  // browsers whose program is here
  std::vector<std::string> named;      // "" for every browser that reads the folder
};

// unregister (as the prerm runs it) names a shared folder once, for the
// browsers here that read it, else for all that do; never for one that only
// shares the folder with another installed.
TEST_F(SystemRegister, UnregisterNamesASharedFolderOnceForTheBrowsersHere) {
  const std::string dir = "/etc/opt/chrome/native-messaging-hosts";
  const std::string file = dir + "/" + host_name() + ".json";
  ASSERT_GT(readers_of(dir).size(), 2u);
  const std::vector<naming_row> rows = {
      {{}, {}},
      {{"brave"}, {"brave"}},
      {{"vivaldi", "brave"}, {"brave", "vivaldi"}},  // in the catalog's order
  };
  for (const naming_row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.installed));
    for (const std::string& name : row.installed)
      write_file(find_browser(name)->programs.front(), "#!/bin/sh\n", fs::perms(0755));
    const std::vector<std::string> named = row.named.empty() ? readers_of(dir) : row.named;
    std::string subject;
    for (const std::string& name : named) subject += (subject.empty() ? "" : ", ") + name;
    ASSERT_EQ(run(std::string("register --system --browser chrome --extension-id ") +
                  chrome_id + " --relay " + relay_.string())
                  .status,
              0);
    for (const char* dry : {" --dry-run", ""}) {
      SCOPED_TRACE(dry);
      const run_result lines = run(std::string("unregister --system --json") + dry);
      EXPECT_EQ(lines.status, 0) << output_of(lines);
      int said = 0;
      for (const json& line : json_lines(lines.out)) {
        if (line.value("path", "") != file) continue;
        ++said;
        EXPECT_EQ(line["kind"], *dry ? "would_remove" : "removed") << line.dump();
        EXPECT_EQ(line["browsers"], json(named)) << line.dump();
        EXPECT_EQ(line["text"], subject + (*dry ? ": would remove " : ": removed ") + file);
      }
      EXPECT_EQ(said, 1) << lines.out;
    }
    EXPECT_FALSE(fs::exists(file));
    for (const std::string& name : row.installed) fs::remove(find_browser(name)->programs.front());
  }
}

}  // namespace
