// What check learns of the running browsers and their installed extensions,
// from planted profiles, a planted /proc tree and a real process.
#include "tools/register/running.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/folders.h"
#include "tests/support/process.h"
#include "tools/register/installed.h"
#include "tools/register/observed.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;
using register_test::write_file;

namespace {

// Chromium's extension ids are 32 letters from a to p, and all three keep that shape. plain_id
// stands for an extension that must stay out of the results: in one place it lacks the
// nativeMessaging permission, in another it is reachable only through a link.
constexpr char native_id[] = "dkaoijmoadnaadjaegloogjmoeocilof";
constexpr char packed_id[] = "abcdefghijklmnopabcdefghijklmnop";
constexpr char plain_id[] = "ponmlkjihgfedcbaponmlkjihgfedcba";

// googletest builds a new fixture object for each test, so every test starts with an empty folder
// of its own and no planted profile carries over to the next.
class Installed : public testing::Test {
 protected:
  // Must stay declared before root_, whose initializer calls tmp_.path(): members are initialized
  // in the order they are declared.
  relay_test::temp_dir tmp_;
  fs::path root_ = tmp_.path();
};

// An entry as Chromium 156 writes it for an unpacked extension (seen with
// --load-extension): no manifest of its own, its folder in "path".
std::string unpacked_setting(const std::string& folder, const std::string& reasons) {
  // Both arguments are pasted in unescaped: reasons must be a whole JSON value such as [] or [1],
  // and folder must hold no quote or backslash, or the Preferences built from it are no JSON.
  return R"({"active_permissions":{"api":["nativeMessaging"]},"disable_reasons":)" +
         reasons + R"(,"location":8,"path":")" + folder + R"("})";
}

// Plants four profiles under one user data folder, of which two give one extension each. The
// linked and the broken profile must neither add a result nor stop the others from being read.
TEST_F(Installed, ChromiumProfilesGiveTheirNativeMessagingExtensionsWithNamesAndState) {
  const fs::path data = root_ / "chromium";
  const fs::path unpacked = root_ / "ext";
  // The only place the name "Relay helper" is written: the entry in Preferences has no manifest,
  // so the name expected below can come only from following its "path" here.
  write_file(unpacked / "manifest.json",
             R"({"name":"Relay helper","permissions":["nativeMessaging"]})");
  // Two entries in one file: native_id has the permission, plain_id asks for "tabs" alone and must
  // be dropped, though its manifest is embedded and complete.
  write_file(
      data / "Default" / "Preferences",
      std::string(R"({"extensions":{"settings":{")") + native_id + R"(":)" +
          unpacked_setting(unpacked.string(), "[]") + R"(,")" + plain_id +
          R"(":{"manifest":{"name":"Plain","permissions":["tabs"]},"path":"x"}}}})");
  // A packed one, in Secure Preferences, disabled, its manifest below the
  // profile's Extensions folder.
  write_file(data / "Profile 1" / "Extensions" / packed_id / "1.0_0" / "manifest.json",
             R"({"name":"Packed","permissions":["nativeMessaging"]})");
  // Here "path" is relative, packed_id/1.0_0, and leads to the manifest only when taken from the
  // profile's Extensions folder; the unpacked entry above gives an absolute folder.
  write_file(data / "Profile 1" / "Secure Preferences",
             std::string(R"({"extensions":{"settings":{")") + packed_id +
                 R"(":{"disable_reasons":[1],"location":1,"path":")" + packed_id +
                 R"(/1.0_0"}}}})");
  // A valid Preferences without extensions beside Secure Preferences: it must not hide the entry
  // in the other file, which the source expected for found[1] names.
  write_file(data / "Profile 1" / "Preferences", "{}");
  // A Preferences that is a link, and one that is no JSON, are passed over.
  write_file(root_ / "elsewhere" / "Preferences",
             std::string(R"({"extensions":{"settings":{")") + plain_id + R"(":)" +
                 unpacked_setting(unpacked.string(), "[]") + "}}}");
  // The file behind the link is valid and its extension has the permission, so following the link
  // would give a third result and fail the size check below.
  fs::create_directories(data / "Linked");
  fs::create_symlink(root_ / "elsewhere" / "Preferences",
                     data / "Linked" / "Preferences");
  write_file(data / "Broken" / "Preferences", "{\"extensions\":");

  const std::vector<installed_extension> found = chromium_extensions(data.string());
  // An ASSERT, as the lines below index found: with fewer than two elements they would read past
  // its end.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, native_id);
  EXPECT_EQ(found[0].name, "Relay helper");
  EXPECT_TRUE(found[0].enabled);
  EXPECT_EQ(found[0].profile, (data / "Default").string());
  EXPECT_EQ(found[0].source, (data / "Default" / "Preferences").string());
  EXPECT_EQ(found[1].id, packed_id);
  EXPECT_EQ(found[1].name, "Packed");
  // A disabled extension is still listed, with enabled false; one without the permission is not
  // listed at all.
  EXPECT_FALSE(found[1].enabled);
  EXPECT_EQ(found[1].source, (data / "Profile 1" / "Secure Preferences").string());
}

// Three forms of the same fact: disable_reasons as a list (empty means enabled), disable_reasons
// as a number (0 means enabled), and state, where the sense turns round and 1 means enabled.
TEST_F(Installed, ChromiumStateIsReadInEachFormItHasHad) {
  struct row {
    const char* fields;
    bool enabled;
  };
  for (const row& r :
       {row{R"("disable_reasons":[])", true}, row{R"("disable_reasons":[1,4])", false},
        row{R"("disable_reasons":0)", true}, row{R"("disable_reasons":2)", false},
        row{R"("state":0)", false}, row{R"("state":1)", true}}) {
    // Each row gets a folder named by the hash of its text, so that the scan finds that row's
    // profile alone. Hashing a std::string takes the characters; hashing the const char* itself
    // would take the pointer.
    const fs::path data = root_ / std::to_string(std::hash<std::string>()(r.fields));
    write_file(data / "Default" / "Preferences",
               std::string(R"({"extensions":{"settings":{")") + native_id +
                   R"(":{"manifest":{"name":"N","permissions":["nativeMessaging"]},)" +
                   r.fields + "}}}}");
    const std::vector<installed_extension> found = chromium_extensions(data.string());
    // r.fields is printed on failure, since the line number is the same for all six rows.
    ASSERT_EQ(found.size(), 1u) << r.fields;
    EXPECT_EQ(found[0].enabled, r.enabled) << r.fields;
  }
}

TEST_F(Installed, APreferencesFileAboveTheCapIsNotRead) {
  const fs::path file = root_ / "data" / "Default" / "Preferences";
  write_file(file, std::string(R"({"extensions":{"settings":{")") + native_id +
                       R"(":{"manifest":{"permissions":["nativeMessaging"]}}}}})");
  // Must follow write_file, as it grows the existing file: 40 << 20 is 41,943,040 bytes, and what
  // lies past the JSON reads as zero bytes.
  fs::resize_file(file, std::uintmax_t{40} << 20);  // sparse: cheap to make
  EXPECT_TRUE(chromium_extensions((root_ / "data").string()).empty());
}

// An add-on as Firefox ESR 153 lists a sideloaded one in extensions.json.
std::string addon(const std::string& id, const std::string& type, bool active,
                  const std::string& permissions) {
  // permissions is pasted between the brackets as it stands, so a caller passes the quotes too, as
  // in R"("nativeMessaging")". The name is made from the id, which lets a test tell whose name it
  // got.
  return R"({"id":")" + id + R"(","type":")" + type + R"(","active":)" +
         (active ? "true" : "false") + R"(,"defaultLocale":{"name":"Name of )" + id +
         R"("},"userPermissions":{"permissions":[)" + permissions +
         R"(],"origins":[]},"optionalPermissions":{"permissions":[],"origins":[]}})";
}

TEST_F(Installed, FirefoxProfilesOfProfilesIniGiveTheirNativeMessagingAddOns) {
  const fs::path profiles = root_ / "home" / ".mozilla" / "firefox";
  const fs::path absolute = root_ / "far" / "profile";
  // The two sections differ in all that the reader must cope with: CRLF against LF line ends, a
  // relative against an absolute Path, and IsRelative before against after Path. The Install
  // section also names a profile folder, but is no profile.
  write_file(profiles / "profiles.ini",
             "[Profile1]\r\nName=a\r\nIsRelative=1\r\nPath=aaaa.default\r\n\r\n"
             "[Profile0]\nName=b\nPath=" +
                 absolute.string() +
                 "\nIsRelative=0\n"
                 "[Install123]\nDefault=aaaa.default\n");
  // Each of the last two add-ons fails one condition only: tabs@x is an extension without the
  // permission, theme@x has the permission but is a theme. Only the first may be reported.
  write_file(
      profiles / "aaaa.default" / "extensions.json",
      R"({"addons":[)" +
          addon("relay@corvanthel.org", "extension", true, R"("nativeMessaging")") + "," +
          addon("tabs@x", "extension", true, R"("tabs")") + "," +
          addon("theme@x", "theme", true, R"("nativeMessaging")") + "]}");
  write_file(absolute / "extensions.json",
             R"({"addons":[)" +
                 addon("off@x", "extension", false, R"("nativeMessaging")") + "]}");
  // The order is that of the file, Profile1 before Profile0, not that of the section numbers; a
  // third element would mean the Install section was taken for a profile.
  EXPECT_EQ(firefox_profiles(profiles.string()),
            (std::vector<std::string>{(profiles / "aaaa.default").string(),
                                      absolute.string()}));
  const std::vector<installed_extension> found = firefox_extensions({profiles.string()});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "relay@corvanthel.org");
  EXPECT_EQ(found[0].name, "Name of relay@corvanthel.org");
  EXPECT_TRUE(found[0].enabled);
  EXPECT_EQ(found[0].source, (profiles / "aaaa.default" / "extensions.json").string());
  EXPECT_EQ(found[1].id, "off@x");
  EXPECT_FALSE(found[1].enabled);
}

TEST_F(Installed, FirefoxProfilesAreAlsoLookedForWhereAFreshHomePutsThem) {
  const std::string home = (root_ / "home").string();
  const environment env{home.c_str(), nullptr, nullptr};
  // Neither folder exists yet at this point, so the roots are worked out from HOME alone, without
  // looking at the disk.
  EXPECT_EQ(profile_roots(*find_browser("firefox"), env),
            (std::vector<std::string>{home + "/.mozilla/firefox",
                                      home + "/.config/mozilla/firefox"}));
  const fs::path fresh = root_ / "home" / ".config" / "mozilla" / "firefox";
  write_file(fresh / "profiles.ini", "[Profile0]\nPath=x.default-esr\nIsRelative=1\n");
  write_file(
      fresh / "x.default-esr" / "extensions.json",
      R"({"addons":[)" +
          addon("relay@corvanthel.org", "extension", true, R"("nativeMessaging")") +
          "]}");
  // Only the second root holds a profiles.ini; the first, which is missing, must be passed over
  // without ending the search.
  const std::vector<installed_extension> found =
      installed_extensions(*find_browser("firefox"), env);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].profile, (fresh / "x.default-esr").string());
  // Chromium's profiles are its user data folder.
  EXPECT_EQ(profile_roots(*find_browser("chromium"), env),
            std::vector<std::string>{home + "/.config/chromium"});
  EXPECT_EQ(profile_roots(*find_browser("librewolf"), env),
            std::vector<std::string>{home + "/.librewolf"});
}

TEST(ProfileArgument, IsReadAsEachBrowserReadsItsCommandLine) {
  using enum browser_family;
  struct row {
    browser_family family;
    std::vector<std::string> argv;
    std::optional<std::string> profile;
  };
  // Two rows show the bounds of the scan. In {"--user-data-dir=/argv0"} the switch is argv[0], the
  // program's name, and the loop starts at 1. In {"firefox", "-profile"} nothing follows the flag,
  // so no value is taken and argv is not read past its end.
  const std::vector<row> rows = {
      {chromium, {"chromium", "--user-data-dir=/a"}, "/a"},
      {chromium, {"chromium", "-user-data-dir=/a"}, "/a"},
      {chromium, {"chromium", "--user-data-dir=/a", "--user-data-dir=/b"}, "/b"},
      {chromium, {"chromium", "--user-data-dir=rel"}, "rel"},
      // Chromium's switches take a value only after "=".
      {chromium, {"chromium", "--user-data-dir", "/a"}, std::nullopt},
      {chromium, {"chromium", "--", "--user-data-dir=/a"}, std::nullopt},
      {chromium, {"--user-data-dir=/argv0"}, std::nullopt},
      {firefox, {"firefox", "-profile", "/p"}, "/p"},
      {firefox, {"firefox", "--profile", "/p"}, "/p"},
      {firefox, {"firefox", "--profile=/p"}, "/p"},
      {firefox, {"firefox", "-profile"}, std::nullopt},
      {firefox, {"firefox", "--user-data-dir=/a"}, std::nullopt},
  };
  for (const row& r : rows) {
    // The arguments joined into one line, to tell which row failed.
    std::string line;
    for (const std::string& arg : r.argv) line += arg + " ";
    EXPECT_EQ(profile_argument(r.family, r.argv), r.profile) << line;
  }
}

// Builds a folder laid out like /proc, with just the entries the readers open: stat, exe, cwd,
// cmdline and environ. The folders belong to the user running the test, so the owner check passes
// for geteuid() until a test gives one away.
class Running : public testing::Test {
 protected:
  // A process in the planted tree: its program, command line and
  // environment (each string NUL-ended, as /proc has them).
  void plant(pid_t pid, const std::string& program, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, pid_t parent = 1) {
    const fs::path at = proc_ / std::to_string(pid);
    fs::create_directories(at);
    // Its name as the kernel gives it, which may hold ") " itself.
    write_file(at / "stat", std::to_string(pid) + " (a) b) S " + std::to_string(parent) +
                                " 1 1 0 -1 4194560\n");
    // The link's target need not exist, as it is read with readlink and not followed. An empty
    // program plants no link at all, which program_of gives back as "".
    if (!program.empty()) fs::create_symlink(program, at / "exe");
    fs::create_symlink("/", at / "cwd");
    std::string line, vars;
    for (const std::string& arg : argv) line += arg + '\0';
    for (const std::string& var : env) vars += var + '\0';
    write_file(at / "cmdline", line);
    write_file(at / "environ", vars);
  }

  // Declared before proc_, which is built from its path.
  relay_test::temp_dir tmp_;
  fs::path proc_ = fs::path(tmp_.path()) / "proc";
  std::vector<const browser_info*> browsers_ = {find_browser("chromium"),
                                                find_browser("firefox")};
};

TEST_F(Running, APlantedProcTreeGivesOnlyThisUsersBrowsersAndWhatTheyRunWith) {
  const char* chromium = "/usr/lib/chromium/chromium";
  // HOME is given twice to show that the first value stays, and CHROME_CONFIG_HOME is given empty,
  // which must come out as set to "" and not as unset.
  plant(100, chromium, {"/usr/lib/chromium/chromium", "--user-data-dir=/data"},
        {"HOME=/home/u", "CHROME_CONFIG_HOME=", "USER=u", "HOME=/second"});
  // The right program with a profile of its own, yet left out: --type= marks a helper, and
  // read_process gives up on it before the profile is looked at.
  plant(101, chromium, {chromium, "--type=renderer", "--user-data-dir=/data"},
        {"HOME=/h"});
  plant(102, "/usr/bin/bash", {"bash"}, {"HOME=/h"});
  // /proc adds " (deleted)" to the link once the program's file has been replaced. program_of cuts
  // it off, without which the path would match no known program.
  plant(103, "/usr/lib/firefox-esr/firefox-esr (deleted)",
        {"firefox-esr", "-profile", "/p"},
        {"XDG_RUNTIME_DIR=/run/user/7", "MOZ_SYSTEM_DIR=/nix/store/w/lib/mozilla"});
  plant(104, "/usr/lib/firefox-esr/firefox-esr",
        {"firefox-esr", "-contentproc", "-childID", "1"}, {});
  plant(105, "", {chromium}, {});  // its program cannot be told
  // Its environment cannot be read (here: a link, never followed).
  plant(106, chromium, {chromium}, {});
  fs::remove(proc_ / "106" / "environ");
  // The link leads to process 100's readable environ, so reading through it would succeed and
  // report 106 as a third browser.
  fs::create_symlink(proc_ / "100" / "environ", proc_ / "106" / "environ");
  // Not a process.
  fs::create_directories(proc_ / "self");
  fs::create_directories(proc_ / "sys");

  const std::vector<running_browser> found =
      running_browsers(proc_.string(), geteuid(), browsers_);
  // Pids 100 and 103 in that order whatever order readdir gives, as pids_under sorts them.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 100);
  EXPECT_STREQ(found[0].browser->name, "chromium");
  EXPECT_EQ(found[0].profile, "/data");
  EXPECT_EQ(found[0].home, "/home/u");  // the first, as getenv takes it
  EXPECT_EQ(found[0].chrome_config_home, "");
  EXPECT_EQ(found[0].xdg_runtime_dir, std::nullopt);
  EXPECT_EQ(found[0].user, "u");
  EXPECT_EQ(found[0].cwd, "/");
  EXPECT_EQ(process_source(found[0]), "chromium running as PID 100");
  EXPECT_EQ(found[1].pid, 103);
  EXPECT_STREQ(found[1].browser->name, "firefox");
  EXPECT_EQ(found[1].program, "/usr/lib/firefox-esr/firefox-esr");
  EXPECT_EQ(found[1].profile, "/p");
  EXPECT_EQ(found[1].xdg_runtime_dir, "/run/user/7");
  // Process 103 has no HOME and is reported all the same: this overload does not filter by home,
  // the one that takes only a home does.
  EXPECT_EQ(found[1].home, std::nullopt);
  EXPECT_EQ(found[1].moz_system_dir, "/nix/store/w/lib/mozilla");
  EXPECT_EQ(found[0].moz_system_dir, std::nullopt);
}

// NixOS's wrapper runs Firefox from a store folder of its own, and says
// where its system folder is.
TEST_F(Running, NixOsFirefoxIsKnownByItsStoreFolderAndSaysItsSystemFolder) {
  // Only 120 fits the store pattern. In 121 the star would have to cover "0abc/nested", which
  // holds a slash; in 122 it would be left with nothing; 123 ends in firefox-bin.
  plant(120, "/nix/store/0abc-firefox-140.0/lib/firefox/firefox", {"firefox"},
        {"MOZ_SYSTEM_DIR=/nix/store/0abc-firefox-140.0/lib/mozilla"});
  plant(121, "/nix/store/0abc/nested/lib/firefox/firefox", {"firefox"}, {});
  plant(122, "/nix/store//lib/firefox/firefox", {"firefox"}, {});
  plant(123, "/nix/store/0abc/lib/firefox/firefox-bin", {"firefox"}, {});
  const std::vector<running_browser> found =
      running_browsers(proc_.string(), geteuid(), browsers_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 120);
  EXPECT_STREQ(found[0].browser->name, "firefox");

  const browser_info& firefox = *find_browser("firefox");
  // said is the severity of the one finding expected, unset when there must be none; reads is the
  // folder that finding must name, "" when no running process tells it.
  struct row {
    const char* label;
    const browser_info* browser;
    std::vector<running_browser> processes;
    bool nixos, system;
    std::optional<level> said;
    const char* reads;
  };
  // Either sign is enough for a finding: the NixOS flag, or a Firefox process with MOZ_SYSTEM_DIR.
  // Asking for --system raises it from a note to a problem, and Chromium gets none even with both
  // flags set.
  const std::vector<row> rows = {
      {"not NixOS", &firefox, {}, false, false, std::nullopt, ""},
      {"/etc/NIXOS", &firefox, {}, true, false, level::note, ""},
      {"a running Firefox's wrapper", &firefox, found, false, false, level::note,
       "/nix/store/0abc-firefox-140.0/lib/mozilla/native-messaging-hosts"},
      {"--system on NixOS", &firefox, found, true, true, level::problem,
       "/nix/store/0abc-firefox-140.0/lib/mozilla/native-messaging-hosts"},
      {"Chromium", find_browser("chromium"), {}, true, true, std::nullopt, ""},
      {"a Flatpak Firefox",
       find_browser("org.mozilla.firefox"),
       {},
       true,
       false,
       std::nullopt,
       ""},
      // Another browser's process says nothing of this one.
      {"LibreWolf beside Firefox", find_browser("librewolf"), found, false, false,
       std::nullopt, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::vector<finding> judged =
        judge_system_dir(*r.browser, r.processes, r.nixos, r.system);
    // The size is checked before judged[0] is read; a row that expects nothing then goes on to the
    // next.
    ASSERT_EQ(judged.size(), r.said ? 1u : 0u);
    if (!r.said) continue;
    EXPECT_EQ(judged[0].kind, finding_kind::system_dir_elsewhere);
    EXPECT_EQ(judged[0].severity, *r.said);
    EXPECT_EQ(judged[0].path, r.reads);
    EXPECT_EQ(judged[0].other, "/usr/lib/mozilla/native-messaging-hosts");
    EXPECT_EQ(judged[0].source,
              r.processes.empty() ? "/etc/NIXOS" : "firefox running as PID 120");
    EXPECT_EQ(render(judged[0].remedy),
              r.system ? "register firefox for each user, without --system" : "");
  }
}

TEST(FlatpakInstances, AreReadFromFlatpakPsLinesOfAPidAndAnAppId) {
  // Pieces of one string, parsed line by line. "Child-PID" and "12x" fail as strtol stops before
  // their end, 0 and -5 are not above zero, "303" has no app, and "304" has a third word.
  const std::vector<flatpak_instance> found = flatpak_instances(
      "301\torg.chromium.Chromium\n"
      "  302   com.google.Chrome  \n"
      "Child-PID\tApplication\n"  // a heading
      "303\n"
      "304\tone.two\tthree\n"
      "0\tzero.pid\n"
      "-5\tnegative.pid\n"
      "12x\tnot.a.pid\n"
      "305\torg.mozilla.firefox");  // the last line without its newline
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].pid, 301);
  EXPECT_EQ(found[0].app, "org.chromium.Chromium");
  EXPECT_EQ(found[1].pid, 302);
  EXPECT_EQ(found[1].app, "com.google.Chrome");
  EXPECT_EQ(found[2].pid, 305);
  EXPECT_EQ(found[2].app, "org.mozilla.firefox");
}

// A sandbox as flatpak starts one: bwrap, its copy inside the sandbox, then
// the app's browser and its helpers.
TEST_F(Running, AFlatpakSandboxGivesItsAppsBrowserNeitherBwrapNorAHelper) {
  const std::string home = "HOME=/home/u";
  // 300 is the outer bwrap, while flatpak's list names 301, the first process inside. The search
  // starts at 301, skips it as bwrap, and goes on to its children 302 and 305 in order of pid.
  plant(300, "/usr/bin/bwrap", {"bwrap", "--args", "40"}, {home});
  plant(301, "/usr/bin/bwrap", {"bwrap", "--args", "40"}, {home}, 300);
  plant(305, "/app/chromium/chrome", {"/app/chromium/chrome", "--type=zygote"}, {home},
        301);
  plant(302, "/app/chromium/chrome", {"/app/chromium/chrome", "--user-data-dir=/d"},
        {home, "XDG_CONFIG_HOME=/home/u/.var/app/org.chromium.Chromium/config"}, 301);
  // A child of the browser itself, so the search would meet it only after 302, where it has
  // already ended.
  plant(303, "/app/chromium/chrome", {"/app/chromium/chrome", "--type=renderer"}, {home},
        302);
  // Another app's sandbox, and one that has ended.
  plant(310, "/usr/bin/bwrap", {"bwrap"}, {home});
  plant(311, "/app/bin/other", {"/app/bin/other"}, {home}, 310);
  const std::vector<const browser_info*> apps = {find_browser("org.chromium.Chromium"),
                                                 find_browser("org.mozilla.firefox")};
  // Three instances, one result: 310's app is not among apps, and 400 has no folder in the tree,
  // so the owner check fails and its search ends empty.
  const std::vector<running_browser> found =
      running_flatpaks(proc_.string(), geteuid(),
                       {{301, "org.chromium.Chromium"},
                        {310, "org.example.Other"},
                        {400, "org.mozilla.firefox"}},
                       apps);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 302);
  EXPECT_STREQ(found[0].browser->name, "org.chromium.Chromium");
  // The program is reported but not compared with a list: inside a sandbox the app's id decides
  // which browser it is.
  EXPECT_EQ(found[0].program, "/app/chromium/chrome");
  EXPECT_EQ(found[0].profile, "/d");
  EXPECT_EQ(found[0].xdg_config_home, "/home/u/.var/app/org.chromium.Chromium/config");
  // Native browsers' programs never stand for a Flatpak app.
  EXPECT_TRUE(running_browsers(proc_.string(), geteuid(), apps).empty());
  // Ends the test here without a skip, so what was checked above still counts; the rest needs root
  // for chown.
  if (geteuid() != 0) return;
  // The browser's process another user's: none of ours, nor its helper.
  ASSERT_EQ(chown((proc_ / "302").c_str(), 4242, 4242), 0);
  // With 302 another user's, it is no longer recorded as a child of 301, which leaves 305. That
  // one is a helper and has no children, so the search ends with nothing. 303 hangs below 302 and
  // is not reached.
  EXPECT_TRUE(
      running_flatpaks(proc_.string(), geteuid(), {{301, "org.chromium.Chromium"}}, apps)
          .empty());
}

TEST_F(Running, AnotherUsersProcessIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  plant(200, "/usr/lib/chromium/chromium", {"chromium", "--user-data-dir=/theirs"}, {});
  // Shows that the process is found while it is ours, so that the empty result after chown can
  // come only from the change of owner.
  ASSERT_EQ(running_browsers(proc_.string(), geteuid(), browsers_).size(), 1u);
  // Only the folder changes hands; the files in it keep their owner, as the check looks at the
  // folder alone.
  ASSERT_EQ(chown((proc_ / "200").c_str(), 4242, 4242), 0);
  EXPECT_TRUE(running_browsers(proc_.string(), geteuid(), browsers_).empty());
  // Read as that user, it is theirs.
  EXPECT_EQ(running_browsers(proc_.string(), 4242, browsers_).size(), 1u);
}

TEST(RunningProcess, ARealProcessIsSeenWithTheArgumentsAndEnvironmentItWasStartedWith) {
  // A shell stands in for the browser: /proc names the program it runs.
  const std::string shell = fs::canonical("/bin/sh").string();
  // The Chromium family makes the shell's --user-data-dir= argument count as a profile.
  browser_info stand_in = custom_browser("/unused", browser_family::chromium);
  stand_in.name = "stand-in";
  // programs is given a pointer into shell, so shell must outlive stand_in and stay unchanged.
  stand_in.programs = {shell.c_str()};
  // After -c and its script, "sh" becomes $0 and the switch $1: the shell ignores it, but it
  // stands in cmdline. The endless loop keeps the shell itself running; given a single command,
  // some shells replace themselves with it, and exe would then name another program.
  relay_test::child process = relay_test::spawn(
      {"/bin/sh", "-c", "while :; do sleep 1; done", "sh", "--user-data-dir=/tmp/chosen"},
      {"HOME=/home/chosen", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=rel"});
  ASSERT_GT(process.pid, 0);
  std::vector<running_browser> found;
  // Until the child has replaced our copy of ourselves with the shell.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 tries 10 ms apart, so about five seconds before giving up. Other shells of this
    // user may match stand_in as well, hence the search by pid and not by count.
    found = running_browsers("/proc", geteuid(), {&stand_in});
    bool seen = false;
    for (const running_browser& b : found) seen = seen || b.pid == process.pid;
    if (seen) break;
    usleep(10000);
  }
  // Before the assertions below: a failing ASSERT leaves the test at once, and the shell would
  // loop on.
  kill(process.pid, SIGKILL);
  relay_test::wait_for(process.pid, 5000);
  const running_browser* ours = nullptr;
  // ours points into found, which must not change from here on.
  for (const running_browser& b : found)
    if (b.pid == process.pid) ours = &b;
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->program, shell);
  EXPECT_EQ(ours->profile, "/tmp/chosen");
  EXPECT_EQ(ours->home, "/home/chosen");
  // The variable was passed with an empty value, so it is "" and not nullopt; the relative "rel"
  // below is likewise kept as given, not resolved against the working folder.
  EXPECT_EQ(ours->xdg_runtime_dir, "");
  EXPECT_EQ(ours->xdg_config_home, "rel");
  EXPECT_EQ(ours->chrome_config_home, std::nullopt);
}

}  // namespace
