// check held to what the browser itself has and runs: the extensions its
// profiles installed, the browsers this user runs now (a stand-in whose
// program is the browser's, in the case's private /usr, started with the
// argv and environment a case chooses), and the variables that move
// Chromium's folders. Each printed fix is run, and the check after it passes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;
using nlohmann::json;
using register_test::chrome_id;
using register_test::firefox_id;
using register_test::output_of;
using register_test::write_file;

namespace {

const std::string relay = RELAY_TOOL;
const std::string other_id = register_test::other_chrome_id;
constexpr char chromium_program[] = "/usr/lib/chromium/chromium";

// The fix on the line of output that starts with prefix, from after marker
// to before end (both "" for the whole fix).
std::string fix_on(const std::string& output, const std::string& prefix,
                   const std::string& marker = "", const std::string& end = "") {
  const std::size_t line = output.find(prefix);
  if (line == std::string::npos) return "";
  const std::string text = output.substr(line, output.find('\n', line) - line);
  std::size_t from = text.find("; fix: ");
  if (from == std::string::npos) return "";
  from += 7;
  if (!marker.empty()) {
    const std::size_t at = text.find(marker, from);
    if (at == std::string::npos) return "";
    from = at + marker.size();
  }
  const std::size_t to = end.empty() ? std::string::npos : text.find(end, from);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

class Observed : public register_test::Tool {
 public:
  void TearDown() override {
    stop_browser();
    Tool::TearDown();
  }

 protected:
  // An unpacked extension with native messaging, as Chromium 156 lists one
  // started with --load-extension, in profile below the user data folder.
  void install_chromium(const fs::path& data, const std::string& profile,
                        const std::string& id, const std::string& name,
                        const std::string& reasons = "[]") {
    const fs::path folder = root() / ("ext-" + id);
    write_file(folder / "manifest.json",
               R"({"name":")" + name + R"(","permissions":["nativeMessaging"]})");
    const fs::path prefs = data / profile / "Preferences";
    json file =
        fs::exists(prefs) ? json::parse(register_test::read_file(prefs)) : json::object();
    file["extensions"]["settings"][id] = {
        {"active_permissions", {{"api", {"nativeMessaging"}}}},
        {"disable_reasons", json::parse(reasons)},
        {"location", 8},
        {"path", folder.string()}};
    write_file(prefs, file.dump());
  }

  // The stand-in browser: a copy of the shell at program (only in the
  // case's private /usr), waiting, started with args after its own and with
  // exactly env, in folder cwd. Returns its pid once /proc names program.
  pid_t start_browser(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const fs::path& cwd = {}) {
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(fs::canonical("/bin/sh"), program,
                  fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "cd \"$0\" && exec \"$1\" -c 'while :; do sleep 1; done' \"$@\"",
        cwd.empty() ? root().string() : cwd.string(), program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin"};
    for (const std::string& var : env) vars.push_back(at_home(var));
    browser_ = relay_test::spawn(argv, vars).pid;
    EXPECT_GT(browser_, 0);
    const std::string exe = "/proc/" + std::to_string(browser_) + "/exe";
    for (int i = 0; i < 500; ++i) {
      std::error_code error;
      if (fs::read_symlink(exe, error) == program) return browser_;
      usleep(10000);
    }
    ADD_FAILURE() << "the stand-in browser did not start";
    return browser_;
  }

  void stop_browser() {
    if (browser_ <= 0) return;
    kill(browser_, SIGKILL);
    relay_test::wait_for(browser_, 5000);
    browser_ = -1;
  }

  // The environment a browser of this user's session has.
  std::vector<std::string> session() const {
    return {"HOME=~", "USER=" + user(), "XDG_RUNTIME_DIR=" + runtime_.path()};
  }

  void require_isolated() {
    if (!isolated())
      GTEST_SKIP() << "needs root for a private /usr to plant a browser in";
  }

  pid_t browser_ = -1;
};

// The manifest allows one id and the profile has another extension with
// native messaging: Chromium says "Access to the specified native messaging
// host is forbidden." The fix, with the installed id named, lets it in.
TEST_F(Observed, AnInstalledExtensionTheManifestDoesNotAllowIsAProblemNamingIt) {
  start_daemon();
  register_with("chromium", relay);
  const fs::path data = home() / ".config/chromium";
  install_chromium(data, "Default", other_id, "Other helper");

  relay_test::run_result result = run("check --browser chromium");
  const std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  const std::string line =
      "chromium: problem: no extension the manifest allows is installed (allowed: " +
      std::string(chrome_id) + "; installed with native messaging: Other helper (" +
      other_id + ") in " + (data / "Default").string() +
      "): chromium refuses them (seen in " + (data / "Default/Preferences").string() +
      ")";
  EXPECT_NE(out.find(line), std::string::npos) << out;

  // Check cannot tell which extension talks to this host: the fix names a
  // placeholder, which the user fills in.
  std::string fix =
      fix_on(out, "chromium: problem: no extension", "allowed ones: ", " (ID:");
  ASSERT_TRUE(fix.ends_with(" --extension-id ID")) << out;
  fix.replace(fix.size() - 2, 2, other_id);
  relay_test::run_result fixed = run_fix(fix);
  ASSERT_EQ(fixed.status, 0) << fix << "\n"
                             << register_test::read_file(root() / "fix.log");

  result = run("check --browser chromium --json");
  EXPECT_EQ(result.status, 0) << output_of(result);
  const json report = json::parse(result.out);
  bool said = false;
  for (const json& l : report["browsers"][0]["lines"]) {
    if (l["text"].get<std::string>().starts_with("Other helper (" + other_id +
                                                 ") is installed and enabled in " +
                                                 (data / "Default").string())) {
      said = true;
      EXPECT_EQ(l["source"], (data / "Default/Preferences").string()) << l;
    }
  }
  EXPECT_TRUE(said) << result.out;
}

TEST_F(Observed, AFirefoxAddOnTheManifestDoesNotAllowIsAProblemNamingIt) {
  start_daemon();
  register_with("firefox", relay);
  const fs::path profiles = home() / ".mozilla/firefox";
  write_file(profiles / "profiles.ini",
             "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n");
  // As Firefox ESR 153 lists a sideloaded add-on.
  write_file(profiles / "p.default/extensions.json",
             R"({"addons":[{"id":"other@example.org","type":"extension","active":true,)"
             R"("defaultLocale":{"name":"Other add-on"},)"
             R"("userPermissions":{"permissions":["nativeMessaging"],"origins":[]}}]})");
  const relay_test::run_result result = run("check --browser firefox");
  const std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  EXPECT_NE(out.find(std::string("firefox: problem: no extension the manifest allows is "
                                 "installed (allowed: ") +
                     firefox_id +
                     "; installed with native messaging: Other add-on "
                     "(other@example.org) in " +
                     (profiles / "p.default").string()),
            std::string::npos)
      << out;
}

// With ids given: whether each is installed and enabled, and where.
TEST_F(Observed, IdsAskedAboutAreSaidInstalledAndEnabledWhere) {
  start_daemon();
  register_ids(relay, {chrome_id, other_id});
  const fs::path data = home() / ".config/chromium";
  install_chromium(data, "Default", chrome_id, "Relay helper");
  install_chromium(data, "Profile 1", chrome_id, "Relay helper", "[1]");

  relay_test::run_result result =
      run(std::string("check --browser chromium --extension-id ") + chrome_id);
  std::string out = output_of(result);
  EXPECT_EQ(result.status, 0) << out;
  EXPECT_NE(out.find("chromium: ok: Relay helper (" + std::string(chrome_id) +
                     ") is installed and enabled in " + (data / "Default").string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("chromium: note: Relay helper (" + std::string(chrome_id) +
                     ") is installed in " + (data / "Profile 1").string() +
                     " but disabled: it cannot connect"),
            std::string::npos)
      << out;

  // An id that is not installed where another extension with native
  // messaging is: the id may be the wrong one.
  result = run("check --browser chromium --extension-id " + other_id);
  out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  EXPECT_NE(
      out.find("chromium: problem: " + other_id +
               " is not installed in any profile of chromium; installed with native "
               "messaging: Relay helper (" +
               chrome_id + ") in " + (data / "Default").string()),
      std::string::npos)
      << out;
}

// Chromium started with --user-data-dir DIR reads DIR/NativeMessagingHosts,
// not ~/.config/chromium: "Specified native messaging host not found."
TEST_F(Observed, ARunningChromiumWithItsOwnUserDataDirIsCheckedThere) {
  require_isolated();
  if (IsSkipped()) return;
  start_daemon();
  register_with("chromium", relay);
  const fs::path data = root() / "profile-a";
  const pid_t pid =
      start_browser(chromium_program, {"--user-data-dir=" + data.string()}, session());

  relay_test::run_result result = run("check --browser chromium");
  std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  const std::string file =
      (data / "NativeMessagingHosts/org.corvanthel.relay.json").string();
  const std::string said = "chromium: problem: chromium running as PID " +
                           std::to_string(pid) + " (--user-data-dir=" + data.string() +
                           ") reads " + file + ", which is not there";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  const std::string fix = fix_on(out, said);
  EXPECT_EQ(fix, "corvanthel-register register --dir " + data.string() +
                     "/NativeMessagingHosts --family chromium --extension-id " +
                     chrome_id)
      << out;
  ASSERT_EQ(run_fix(fix).status, 0) << register_test::read_file(root() / "fix.log");

  result = run("check --browser chromium --json");
  EXPECT_EQ(result.status, 0) << output_of(result);
  const json report = json::parse(result.out);
  bool seen = false;
  for (const json& l : report["browsers"][0]["lines"]) {
    if (l["text"] == "chromium running as PID " + std::to_string(pid) +
                         " (--user-data-dir=" + data.string() + ") reads " + file) {
      seen = true;
      EXPECT_EQ(l["level"], "ok");
      EXPECT_EQ(l["source"], "chromium running as PID " + std::to_string(pid));
    }
  }
  EXPECT_TRUE(seen) << result.out;
}

// Chromium started with CHROME_CONFIG_HOME set but empty reads chromium/
// below its working folder (measured with Debian's Chromium 156).
TEST_F(Observed, ARunningChromiumWithAnEmptyChromeConfigHomeReadsBelowItsWorkingFolder) {
  require_isolated();
  if (IsSkipped()) return;
  start_daemon();
  register_with("chromium", relay);
  const fs::path cwd = root() / "work";
  fs::create_directories(cwd);
  std::vector<std::string> env = session();
  env.push_back("CHROME_CONFIG_HOME=");
  start_browser(chromium_program, {}, env, cwd);
  const relay_test::run_result result = run("check --browser chromium");
  const std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  const std::string said =
      "(CHROME_CONFIG_HOME=) reads " + cwd.string() +
      "/chromium/NativeMessagingHosts/org.corvanthel.relay.json, which "
      "is not there";
  ASSERT_NE(out.find(said), std::string::npos) << out;
  const std::string fix = fix_on(out, "chromium: problem: chromium running as PID");
  EXPECT_EQ(fix, "corvanthel-register register --dir " + cwd.string() +
                     "/chromium/NativeMessagingHosts --family chromium --extension-id " +
                     chrome_id);
  ASSERT_EQ(run_fix(fix).status, 0) << register_test::read_file(root() / "fix.log");
  EXPECT_EQ(run("check --browser chromium").status, 0);
}

// The browser runs without XDG_RUNTIME_DIR while the daemon listens under
// it: its relays look under /tmp and answer "notrunning".
TEST_F(Observed, ARunningBrowserWhoseRelaysLookForAnotherEndpointIsAProblem) {
  require_isolated();
  if (IsSkipped()) return;
  start_daemon();
  register_with("chromium", relay);
  const pid_t pid = start_browser(chromium_program, {}, {"HOME=~", "USER=" + user()});
  relay_test::run_result result = run("check --browser chromium --json");
  EXPECT_EQ(result.status, 1) << output_of(result);
  const std::string text =
      "chromium running as PID " + std::to_string(pid) +
      " (XDG_RUNTIME_DIR unset) starts relays that look for the daemon "
      "at /tmp/corvanthel-" +
      user() + "/corvanthel/browser.sock, but the daemon answers at " +
      runtime_.socket_path();
  bool seen = false;
  const json report = json::parse(result.out);
  for (const json& l : report["browsers"][0]["lines"]) {
    if (l["text"] != text) continue;
    seen = true;
    EXPECT_EQ(l["level"], "problem");
    EXPECT_EQ(l["source"], "chromium running as PID " + std::to_string(pid));
    EXPECT_NE(l["fix"].get<std::string>().find("with XDG_RUNTIME_DIR=" + runtime_.path()),
              std::string::npos)
        << l;
  }
  EXPECT_TRUE(seen) << result.out;
  // Started again as the fix says, it finds the daemon.
  stop_browser();
  start_browser(chromium_program, {}, session());
  result = run("check --browser chromium");
  EXPECT_EQ(result.status, 0) << output_of(result);
}

// A browser started from this environment would read a folder below its
// working folder, which check cannot know: it says so, never judging
// ~/.config as though it were the one.
TEST_F(Observed, AnEmptyOrRelativeConfigHomeHereIsAProblem) {
  start_daemon();
  register_with("chromium", relay);
  struct row {
    std::string var;
    std::string said;
  };
  for (const row& r : {row{"CHROME_CONFIG_HOME=",
                           "CHROME_CONFIG_HOME is set but empty in this environment: "
                           "chromium started from it reads "
                           "chromium/NativeMessagingHosts below its working folder"},
                       row{"CHROME_CONFIG_HOME=conf",
                           "CHROME_CONFIG_HOME is the relative conf in this "
                           "environment: chromium started from it reads "
                           "conf/chromium/NativeMessagingHosts below"},
                       row{"XDG_CONFIG_HOME=conf",
                           "XDG_CONFIG_HOME is the relative conf in this "
                           "environment: chromium started from it reads "
                           "conf/chromium/NativeMessagingHosts below"}}) {
    const relay_test::run_result result = run("check --browser chromium", {r.var});
    const std::string out = output_of(result);
    EXPECT_EQ(result.status, 1) << r.var << "\n" << out;
    EXPECT_NE(out.find("chromium: problem: " + r.said), std::string::npos) << out;
  }
  // An absolute one is the folder itself.
  const relay_test::run_result absolute =
      run("check --browser chromium", {"XDG_CONFIG_HOME=~/.config"});
  EXPECT_EQ(absolute.status, 0) << output_of(absolute);
}

// Firefox 153 in a fresh HOME makes its profiles under ~/.config/mozilla/
// firefox (measured), and still reads manifests from ~/.mozilla: it is a
// browser in use, not one never started.
TEST_F(Observed, FirefoxWithProfilesWhereAFreshHomePutsThemIsInUse) {
  start_daemon();
  register_with("chromium", relay);
  write_file(home() / ".config/mozilla/firefox/profiles.ini",
             "[Profile0]\nName=default-esr\nIsRelative=1\nPath=x.default-esr\n");
  fs::create_directories(home() / ".config/mozilla/firefox/x.default-esr");
  const relay_test::run_result result = run("check --json");
  EXPECT_EQ(result.status, 1) << output_of(result);
  bool seen = false;
  const json report = json::parse(result.out);
  for (const json& b : report["browsers"]) {
    if (b["browser"] != "firefox") continue;
    seen = true;
    EXPECT_EQ(b["lines"][0]["level"], "problem") << b;
    EXPECT_EQ(b["registered"], false);
    EXPECT_EQ(b["works"], false);
  }
  EXPECT_TRUE(seen) << result.out;
}

// An installed Firefox never started is noted, not a problem; but unregistered
// it does not work, and the JSON says so.
TEST_F(Observed, JsonSaysAnUnregisteredBrowserDoesNotWork) {
  require_isolated();
  if (IsSkipped()) return;
  start_daemon();
  register_with("chromium", relay);
  write_file("/usr/lib/firefox/firefox", "#!/bin/sh\n", fs::perms(0755));
  const relay_test::run_result result = run("check --json");
  bool seen = false;
  const json report = json::parse(result.out);
  for (const json& b : report["browsers"]) {
    if (b["browser"] != "firefox") continue;
    seen = true;
    EXPECT_EQ(b["lines"][0]["level"], "note") << b;
    EXPECT_EQ(b["registered"], false);
    EXPECT_EQ(b["works"], false);
  }
  EXPECT_TRUE(seen) << result.out;
}

// A browser is listed when it is here, never through a folder it shares
// with another: LibreWolf also reads ~/.mozilla, Chrome for Testing here
// reads /etc/chromium.
TEST_F(Observed, ABrowserIsNeverListedThroughAFolderItShares) {
  start_daemon();
  register_with("firefox", relay);
  relay_test::run_result result = run("check");
  EXPECT_NE(result.out.find("firefox: ok:"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("librewolf:"), std::string::npos) << result.out;
  if (!isolated()) return;
  fs::remove_all(home() / ".mozilla");
  const relay_test::run_result wrote =
      run("register --system --browser chromium --extension-id " +
          std::string(chrome_id) + " --relay " + system_relay());
  ASSERT_EQ(wrote.status, 0) << output_of(wrote);
  result = run("check");
  EXPECT_NE(result.out.find("chromium: ok:"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("chrome-for-testing:"), std::string::npos) << result.out;
}

// Firefox asks the native-messaging proxy only through the proxy's own pref;
// the portal's pref has it ask the portal. Set as the fix says, the proxy
// that answers is the one asked.
TEST_F(Observed, FirefoxAsksTheProxyOnlyThroughItsOwnPref) {
  profile("snap/firefox/common/.mozilla/firefox", "user.js",
          "user_pref(\"{pref}\", 2);\n");
  own(relay_test::proxy_name, relay_test::proxy_path, relay_test::proxy_interface);
  if (IsSkipped()) return;
  start_daemon();
  register_with("firefox-snap", relay);
  relay_test::run_result result = run("check --browser firefox-snap");
  std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  const std::string fix =
      fix_on(out, "firefox-snap: problem: the native-messaging proxy");
  ASSERT_NE(fix, "") << out;
  ASSERT_EQ(run_fix(fix).status, 0);
  result = run("check --browser firefox-snap");
  out = output_of(result);
  EXPECT_EQ(result.status, 0) << out;
  EXPECT_NE(
      out.find("firefox-snap: ok: widget.use-xdg-desktop-portal.native-messaging-proxy "
               "is 1 in " +
               (home() / "snap/firefox/common/.mozilla/firefox/"
                         "abcd1234.default-release/user.js")
                   .string() +
               ": Firefox asks the native-messaging proxy"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("firefox-snap: ok: the native-messaging proxy answers"),
            std::string::npos)
      << out;
}

// A Flatpak Firefox that asks the proxy needs the sandbox's leave to talk to
// it on the session bus.
TEST_F(Observed, AFlatpakFirefoxAskingTheProxyNeedsLeaveToTalkToIt) {
  if (access("/usr/bin/flatpak", X_OK) != 0) GTEST_SKIP() << "no flatpak here";
  fs::create_directories(home() / ".var/app/org.mozilla.firefox");
  profile(".var/app/org.mozilla.firefox/.mozilla/firefox", "prefs.js",
          "user_pref(\"{pref}-proxy\", 1);\n");
  own(relay_test::proxy_name, relay_test::proxy_path, relay_test::proxy_interface);
  if (IsSkipped()) return;
  start_daemon();
  register_with("org.mozilla.firefox", relay);
  relay_test::run_result result = run("check --browser org.mozilla.firefox");
  std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  const std::string said =
      "org.mozilla.firefox: problem: the sandbox may not talk to "
      "org.freedesktop.NativeMessagingProxy on the session bus (--talk-name)";
  ASSERT_NE(out.find(said), std::string::npos) << out;
  const std::string fix = fix_on(out, said);
  EXPECT_EQ(fix,
            "flatpak override --user --talk-name=org.freedesktop.NativeMessagingProxy "
            "org.mozilla.firefox");
  ASSERT_EQ(run_fix(fix).status, 0) << register_test::read_file(root() / "fix.log");
  result = run("check --browser org.mozilla.firefox");
  EXPECT_EQ(result.status, 0) << output_of(result);
}

// Two daemons, one under the session's XDG_RUNTIME_DIR and one a browser
// started without it: each browser reaches one of them.
TEST_F(Observed, TwoDaemonsAtTwoEndpointsAreAProblemNamingBoth) {
  start_daemon();
  start_daemon_elsewhere();
  register_with("chromium", relay);
  relay_test::run_result result = run("check --browser chromium");
  const std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  const std::string elsewhere = "/tmp/corvanthel-" + user() + "/corvanthel/browser.sock";
  const std::string said = "daemon: problem: two daemons answer: PID " +
                           std::to_string(daemon_pid()) + " at " +
                           runtime_.socket_path() + " and PID " +
                           std::to_string(elsewhere_) + " at " + elsewhere;
  ASSERT_NE(out.find(said), std::string::npos) << out;
  const std::string fix = fix_on(out, said, "end the daemon at " + elsewhere + ": ");
  EXPECT_EQ(fix, "kill " + std::to_string(elsewhere_));
  ASSERT_EQ(run_fix(fix).status, 0);
  EXPECT_GE(relay_test::wait_for(elsewhere_, 5000), 0);
  elsewhere_ = -1;
  result = run("check --browser chromium");
  EXPECT_EQ(result.status, 0) << output_of(result);
}

// Firefox started with -profile DIR: the add-ons of that profile are held
// against the manifest it reads.
TEST_F(Observed, TheProfileARunningFirefoxWasStartedWithIsJudgedToo) {
  require_isolated();
  if (IsSkipped()) return;
  start_daemon();
  register_with("firefox", relay);
  const fs::path profile = root() / "scratch-profile";
  write_file(profile / "extensions.json",
             R"({"addons":[{"id":"other@example.org","type":"extension","active":true,)"
             R"("defaultLocale":{"name":"Other add-on"},)"
             R"("userPermissions":{"permissions":["nativeMessaging"],"origins":[]}}]})");
  start_browser("/usr/lib/firefox-esr/firefox-esr", {"-profile", profile.string()},
                session());
  const relay_test::run_result result = run("check --browser firefox --json");
  EXPECT_EQ(result.status, 1) << output_of(result);
  const json report = json::parse(result.out);
  bool seen = false;
  for (const json& l : report["browsers"][0]["lines"]) {
    if (!l["text"].get<std::string>().starts_with(
            "no extension the manifest allows is installed"))
      continue;
    seen = true;
    EXPECT_EQ(l["level"], "problem");
    EXPECT_EQ(l["source"], (profile / "extensions.json").string());
    EXPECT_NE(l["text"].get<std::string>().find("Other add-on (other@example.org) in " +
                                                profile.string()),
              std::string::npos)
        << l;
  }
  EXPECT_TRUE(seen) << result.out;
  // Whether the browser is registered is a guess from its folders, and says so.
  EXPECT_EQ(report["browsers"][0]["lines"][0]["source"],
            "the folders firefox is known to read");
}

// A Flatpak app's browser is found through flatpak ps (here a flatpak that
// lists the stand-in's pid as its sandbox's first process): started with a
// profile of its own, it reads a folder no registration of it wrote.
TEST_F(Observed, ARunningFlatpakBrowserFlatpakListsIsCheckedWhereItReads) {
  start_daemon();
  fs::create_directories(home() / ".var/app/org.chromium.Chromium");
  register_with("org.chromium.Chromium", relay);
  const fs::path data = home() / ".var/app/org.chromium.Chromium/other-profile";
  std::vector<std::string> env = session();
  env.push_back("XDG_CONFIG_HOME=~/.var/app/org.chromium.Chromium/config");
  const pid_t pid = start_browser((root() / "app/chromium/chrome").string(),
                                  {"--user-data-dir=" + data.string()}, env);
  // The flatpak on PATH: it lists the stand-in, and leaves the rest to the
  // real one, where there is one.
  write_file(
      root() / "bin/flatpak",
      "#!/bin/sh\nif [ \"$1\" = ps ]; then printf '%s\\torg.chromium.Chromium\\n' " +
          std::to_string(pid) +
          "; exit 0; fi\n[ -x /usr/bin/flatpak ] && exec /usr/bin/flatpak \"$@\"\nexit "
          "1\n",
      fs::perms(0755));

  const relay_test::run_result result =
      run("check --browser org.chromium.Chromium --relay " + relay);
  const std::string out = output_of(result);
  EXPECT_EQ(result.status, 1) << out;
  const std::string file =
      (data / "NativeMessagingHosts/org.corvanthel.relay.json").string();
  const std::string said =
      "org.chromium.Chromium: problem: org.chromium.Chromium running as PID " +
      std::to_string(pid) + " (--user-data-dir=" + data.string() + ") reads " + file +
      ", which is not there";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(
      fix_on(out, said),
      "quit org.chromium.Chromium and start it with its own profile, whose folder is "
      "registered, not " +
          (data / "NativeMessagingHosts").string())
      << out;
}

}  // namespace
