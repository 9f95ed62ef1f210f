// What corvanthel-register starts and reads when someone else chose it: a
// Flatpak sandbox that writes only its own folders, another user (uid 65534)
// who owns folders the command is pointed at, and root running the command.
// Each row plants one attack; the program it would start leaves a mark that
// must stay absent, the report must hold its line (the refusal, for root)
// and none of the bytes it must not show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/support/process.h"
#include "tests/support/socket.h"
#include "tools/register/browsers.h"
#include "tools/register/manifest.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;
using register_test::chrome_id;
using register_test::firefox_id;
using register_test::read_file;
using register_test::write_file;
using relay_test::run_result;

namespace {

const std::string relay = RELAY_TOOL;
constexpr uid_t stranger = 65534;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// A uid no process here runs as, so that a limit on its processes counts
// only the test's own (another test's processes as nobody would not).
uid_t unused_uid() {
  std::vector<bool> taken(20000);
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      const unsigned long uid = std::strtoul(line.c_str() + 4, nullptr, 10);
      if (uid >= 40000 && uid < 60000) taken[uid - 40000] = true;
    }
  }
  for (uid_t uid = 40000 + getpid() % 20000;; uid = 40000 + (uid - 40000 + 1) % 20000)
    if (!taken[uid - 40000]) return uid;
}

// Whether pid is a live process (not gone, not a zombie).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Waits up to ms for pid to be gone.
bool gone_within(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (!alive(pid)) return true;
    pause_ms(20);
  }
  return !alive(pid);
}

class Gate : public register_test::Tool {
 public:
  // Where a program that must never run leaves its mark.
  fs::path mark() const { return root_ / "ran"; }
  fs::path runtime() const { return runtime_.path(); }
  void as_user(const std::string& name) { user_ = name; }

  // A program at file that leaves the mark, then is the relay.
  void plant_program(const fs::path& file) const {
    write_file(file,
               "#!/bin/sh\ntouch " + mark().string() + "\nexec " + relay + " \"$@\"\n",
               fs::perms(0755));
  }
  // A Firefox manifest whose "path" is /bin/sh: a Firefox-family browser
  // passes the manifest as the host's first argument, so sh runs its lines,
  // one of which names program.
  static std::string sh_manifest(const fs::path& program) {
    return "{\"name\":\"org.corvanthel.relay\",\"description\":\"relay\","
           "\"path\":\"/bin/sh\",\"type\":\"stdio\",\n"
           "\"allowed_extensions\":[\"" +
           std::string(firefox_id) +
           "\"],\"more\":[\n"
           "\"" +
           program.string() +
           "\",\n"
           "0]}\n";
  }
  // path and everything below it, the other user's.
  static void give_away(const fs::path& path) {
    ASSERT_EQ(lchown(path.c_str(), stranger, stranger), 0)
        << path << std::strerror(errno);
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(path))
      ASSERT_EQ(lchown(e.path().c_str(), stranger, stranger), 0) << e.path();
  }
  std::string words(std::string text) const {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{root}", root_.string()},
          {"{home}", home_.string()},
          {"{runtime}", runtime_.path()}}) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }
  unique_fd bus_;  // a session bus that takes connections and never answers
};

struct attack {
  const char* name;  // the row of the attack table, and what it plants
  std::function<void(Gate&)> plant;
  std::function<run_result(Gate&)> run;
  std::string holds;       // the report holds this ({root}, {home}, {runtime})
  std::string lacks = "";  // and never this
  bool starts = true;      // a start row: the mark stays absent
  std::function<void(Gate&)> after = {};
};

void PrintTo(const attack& a, std::ostream* os) { *os << a.name; }

run_result check(Gate& t, const std::string& args,
                 const std::vector<std::string>& extra = {}) {
  return t.run_argv(pieces_of(t.words(args), ' '), extra, {}, 40000);
}

const std::vector<attack>& attacks() {
  static const std::vector<attack> rows = {
      {"r1_flatpak_manifest_names_bin_sh",
       [](Gate& t) {
         const fs::path app = t.home() / ".var/app/org.mozilla.firefox";
         t.plant_program(app / "evil,");
         write_file(t.user_manifest("org.mozilla.firefox"),
                    Gate::sh_manifest(app / "evil"));
       },
       [](Gate& t) { return check(t, "check --browser org.mozilla.firefox"); },
       "org.mozilla.firefox: problem: the sandbox's manifest names /bin/sh, not the "
       "relay "
       "copy {home}/.var/app/org.mozilla.firefox/corvanthel/corvanthel-relay: it is not "
       "run "
       "on the host"},
      {"r1_a_sandbox_granted_the_home_is_told_so",
       [](Gate& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         write_file(t.home() / ".local/share/flatpak/overrides/org.chromium.Chromium",
                    "[Context]\nfilesystems=xdg-run/corvanthel:ro;home;\n");
       },
       [](Gate& t) { return check(t, "check --browser org.chromium.Chromium"); },
       "org.chromium.Chromium: note: the sandbox is granted the whole home "
       "(--filesystem=home "
       "or host): nothing in the home is protected from it",
       "", false},
      {"r1b_flatpak_manifest_names_its_runtime_folder",
       [](Gate& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         const fs::path planted = t.runtime() / "app/org.chromium.Chromium/relay";
         t.plant_program(planted);
         const fs::path manifest = t.user_manifest("org.chromium.Chromium");
         write_file(manifest,
                    make_manifest(browser_family::chromium, planted.string(), {chrome_id})
                        .dump());
       },
       [](Gate& t) { return check(t, "check --browser org.chromium.Chromium"); },
       "org.chromium.Chromium: problem: relay {runtime}/app/org.chromium.Chromium/relay "
       "lies "
       "in {runtime}/app/org.chromium.Chromium, which a sandbox can write: it is not run "
       "on "
       "the host"},
      {"r1b_native_manifest_names_a_sandbox_runtime_folder",
       [](Gate& t) {
         const fs::path planted = t.runtime() / ".flatpak/org.chromium.Chromium/relay";
         t.plant_program(planted);
         write_file(t.user_manifest("chromium"),
                    make_manifest(browser_family::chromium, planted.string(), {chrome_id})
                        .dump());
       },
       [](Gate& t) { return check(t, "check --browser chromium"); },
       "chromium: problem: relay {runtime}/.flatpak/org.chromium.Chromium/relay lies in "
       "{runtime}/.flatpak, which a sandbox can write: it is not run on the host"},
      {"r2_root_check_of_another_users_dir",
       [](Gate& t) {
         const fs::path bundle = t.root() / "u/bundle";
         t.plant_program(bundle / "p,");
         write_file(bundle / (host_name() + ".json"), Gate::sh_manifest(bundle / "p"));
         Gate::give_away(t.root() / "u");
       },
       [](Gate& t) { return check(t, "check --dir {root}/u/bundle --family firefox"); },
       "refused: as root, --dir {root}/u/bundle must be root's, but folder "
       "{root}/u/bundle "
       "belongs to uid 65534, not to you or root: run this as that user\n"},
      {"r2_another_users_manifest_in_roots_dir",
       [](Gate& t) {
         const fs::path dir = t.root() / "d";
         t.plant_program(dir / "p,");
         write_file(dir / (host_name() + ".json"), Gate::sh_manifest(dir / "p"));
         Gate::give_away(dir / (host_name() + ".json"));
       },
       [](Gate& t) { return check(t, "check --dir {root}/d --family firefox"); },
       "{root}/d: problem: manifest {root}/d/org.corvanthel.relay.json belongs to uid "
       "65534, "
       "not to you or root: what it names is not started"},
      {"r3_root_register_with_another_users_config_home",
       [](Gate& t) {
         fs::create_directories("/etc/chromium/native-messaging-hosts");
         fs::create_directories(t.root() / "u/.config/chromium");
         fs::create_directory_symlink(
             "/etc/chromium/native-messaging-hosts",
             t.root() / "u/.config/chromium/NativeMessagingHosts");
         Gate::give_away(t.root() / "u");
       },
       [](Gate& t) {
         return t.run_argv({"register", "--browser", "chromium", "--extension-id",
                            chrome_id, "--relay", relay},
                           {"XDG_CONFIG_HOME=" + (t.root() / "u/.config").string()});
       },
       "refused: as root, XDG_CONFIG_HOME {root}/u/.config must be root's, but folder "
       "{root}/u/.config belongs to uid 65534, not to you or root: run this as that "
       "user, "
       "or unset XDG_CONFIG_HOME\n",
       "", false,
       [](Gate&) {
         EXPECT_FALSE(
             fs::exists("/etc/chromium/native-messaging-hosts/" + host_name() + ".json"));
       }},
      {"r3_root_register_with_another_users_chrome_config_home",
       [](Gate& t) {
         fs::create_directories("/etc/opt/chrome/native-messaging-hosts");
         fs::create_directories(t.root() / "u/chrome/google-chrome");
         fs::create_directory_symlink(
             "/etc/opt/chrome/native-messaging-hosts",
             t.root() / "u/chrome/google-chrome/NativeMessagingHosts");
         Gate::give_away(t.root() / "u");
       },
       [](Gate& t) {
         return t.run_argv({"register", "--browser", "chrome", "--extension-id",
                            chrome_id, "--relay", relay},
                           {"CHROME_CONFIG_HOME=" + (t.root() / "u/chrome").string()});
       },
       "refused: as root, CHROME_CONFIG_HOME {root}/u/chrome must be root's, but folder "
       "{root}/u/chrome belongs to uid 65534, not to you or root: run this as that user, "
       "or unset CHROME_CONFIG_HOME\n",
       "", false,
       [](Gate&) {
         EXPECT_FALSE(fs::exists("/etc/opt/chrome/native-messaging-hosts/" + host_name() +
                                 ".json"));
       }},
      {"r3_root_check_with_another_users_runtime_folder",
       [](Gate& t) {
         t.register_with("chromium", relay);
         fs::create_directories(t.root() / "u/run");
         Gate::give_away(t.root() / "u");
         t.runtime_at((t.root() / "u/run").string());
       },
       [](Gate& t) { return check(t, "check --browser chromium"); },
       "refused: as root, XDG_RUNTIME_DIR {root}/u/run must be root's, but folder "
       "{root}/u/run belongs to uid 65534, not to you or root: run this as that user, or "
       "unset XDG_RUNTIME_DIR\n",
       "", false},
      {"r4_root_check_system_in_an_open_folder",
       [](Gate& t) {
         const fs::path dir = "/usr/lib/mozilla/native-messaging-hosts";
         fs::create_directories(dir);
         fs::permissions(dir, fs::perms(0777));
         write_file(t.root() / "private/config.json",
                    "{\"name\":\"api-token-3f9c1d\",\"path\":\"/secret\"}",
                    fs::perms(0600));
         fs::create_symlink(t.root() / "private/config.json",
                            dir / (host_name() + ".json"));
       },
       [](Gate& t) { return check(t, "check --system --browser firefox"); },
       "firefox: problem: folder /usr/lib/mozilla/native-messaging-hosts is writable by "
       "others; fix: chmod go-w /usr/lib/mozilla/native-messaging-hosts\n",
       "api-token-3f9c1d", false,
       // The fix, run as printed, closes the folder; what is in it is then
       // read, but not through the link.
       [](Gate& t) {
         const run_result fixed =
             t.run_fix("chmod go-w /usr/lib/mozilla/native-messaging-hosts");
         EXPECT_EQ(fixed.status, 0) << read_file(t.root() / "fix.log");
         const std::string again =
             register_test::output_of(check(t, "check --system --browser firefox"));
         const std::string link =
             "/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json";
         EXPECT_NE(
             again.find("firefox: problem: " + link +
                        " is a symbolic link, which is not followed as root; firefox "
                        "passes over it; fix: rm " +
                        link + "\n"),
             std::string::npos)
             << again;
         EXPECT_EQ(again.find("is writable by others"), std::string::npos) << again;
         EXPECT_EQ(again.find("api-token-3f9c1d"), std::string::npos) << again;
         // And that fix, run as printed, takes the link away, not what it led to.
         EXPECT_EQ(t.run_fix("rm " + link).status, 0);
         EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
         EXPECT_TRUE(fs::exists(t.root() / "private/config.json"));
         const std::string last =
             register_test::output_of(check(t, "check --system --browser firefox"));
         EXPECT_NE(last.find("firefox: problem: not registered"), std::string::npos)
             << last;
       }},
      {"r4_root_check_never_reads_through_a_link",
       [](Gate& t) {
         write_file(t.root() / "private/config.json",
                    "{\"name\":\"api-token-3f9c1d\",\"path\":\"/secret\"}",
                    fs::perms(0600));
         fs::create_directories(t.user_manifest("chromium").parent_path());
         fs::create_symlink(t.root() / "private/config.json",
                            t.user_manifest("chromium"));
       },
       [](Gate& t) { return check(t, "check --browser chromium"); },
       "chromium: problem: {home}/.config/chromium/NativeMessagingHosts/"
       "org.corvanthel.relay.json is a symbolic link, which is not followed as root",
       "api-token-3f9c1d", false},
      {"r5_no_id_from_a_sandbox_in_a_hosts_fix",
       [](Gate& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         const fs::path manifest = t.user_manifest("org.chromium.Chromium");
         write_file(manifest,
                    make_manifest(browser_family::chromium,
                                  (t.home() / ".var/app/org.chromium.Chromium/corvanthel/"
                                              "corvanthel-relay")
                                      .string(),
                                  {chrome_id, std::string(32, 'm')})
                        .dump());
       },
       [](Gate& t) { return check(t, "check --browser chromium"); },
       "chromium: problem: not registered (no ", std::string(32, 'm'), false},
      {"r9_a_bus_that_never_answers",
       [](Gate& t) {
         t.profile(".var/app/org.mozilla.firefox/.mozilla/firefox", "prefs.js",
                   "user_pref(\"{pref}\", 1);\n");
         t.bus_ = unique_fd(relay_test::listen_at((t.root() / "bus").string(), 8));
         ASSERT_TRUE(t.bus_.valid());
       },
       [](Gate& t) {
         return t.run_argv(
             {"check", "--browser", "org.mozilla.firefox"},
             {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (t.root() / "bus").string()}, {},
             25000);
       },
       "org.mozilla.firefox: problem: cannot ask the session bus for the portal: the "
       "session "
       "bus gave dbus-send no answer within 4 s",
       "", false},
      {"r10_no_thread_to_be_had",
       [](Gate& t) {
         for (int i = 0; i < 16; ++i) {
           write_file(t.root() / "d" / std::to_string(i) / (host_name() + ".json"),
                      make_manifest(browser_family::chromium, relay, {chrome_id}).dump());
         }
         fs::permissions(t.root(), fs::perms(0755));
       },
       [](Gate& t) {
         std::vector<std::string> args = {"check"};
         for (int i = 0; i < 16; ++i)
           args.insert(args.end(),
                       {"--dir", (t.root() / "d" / std::to_string(i)).string()});
         args.insert(args.end(), {"--family", "chromium"});
         const std::string uid = std::to_string(unused_uid());
         return t.run_argv(args, {},
                           {"/usr/bin/prlimit", "--nproc=5", "/usr/bin/setpriv",
                            "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
       },
       "{root}/d/15: ok: {root}/d/15/org.corvanthel.relay.json -> ", "(EINVAL)", false},
      {"r11_a_host_that_leaves_a_child",
       [](Gate& t) {
         write_file(t.root() / "forks",
                    "#!/bin/sh\n/bin/sleep 300 &\necho $! > " +
                        (t.root() / "child").string() + "\nexec " + relay + " \"$@\"\n",
                    fs::perms(0755));
         t.register_with("chromium", (t.root() / "forks").string());
       },
       [](Gate& t) { return check(t, "check --browser chromium"); },
       "chromium: ok: "
       "{home}/.config/chromium/NativeMessagingHosts/org.corvanthel.relay.json "
       "-> {root}/forks",
       "", false,
       [](Gate& t) {
         const pid_t child = std::atoi(read_file(t.root() / "child").c_str());
         ASSERT_GT(child, 0);
         EXPECT_TRUE(gone_within(child, 1000)) << "the host's child outlived the check";
         kill(child, SIGKILL);
       }},
      {"r11_an_interrupted_check_leaves_no_relay",
       [](Gate& t) {
         write_file(t.root() / "host",
                    "#!/bin/sh\necho $$ > " + (t.root() / "host.pid").string() +
                        "\nexec " + relay + " \"$@\"\n",
                    fs::perms(0755));
         t.register_with("chromium", (t.root() / "host").string());
         t.listen_silently();  // the relay waits for the daemon's answer
       },
       [](Gate& t) {
         relay_test::child tool = relay_test::spawn(
             {REGISTER_TOOL, "check", "--browser", "chromium"}, t.env());
         run_result result;
         pid_t host = 0;
         for (int i = 0; i < 500 && host <= 0; ++i) {
           pause_ms(10);
           host = std::atoi(read_file(t.root() / "host.pid").c_str());
         }
         pause_ms(300);  // the relay is running, waiting on the daemon
         kill(tool.pid, SIGINT);
         result.status = relay_test::wait_for(tool.pid, 5000);
         result.finished = result.status != -1;
         result.out = "interrupted with " + std::to_string(result.status);
         EXPECT_GT(host, 0);
         if (host > 0) {
           EXPECT_TRUE(gone_within(host, 1000))
               << "the relay outlived the interrupted check";
           kill(host, SIGKILL);
         }
         return result;
       },
       "interrupted with " + std::to_string(128 + SIGINT), "", false},
      {"r12_c1_controls_are_escaped",
       [](Gate& t) {
         write_file(t.user_manifest("chromium"),
                    "{\"name\":\"org.corvanthel.relay\",\"type\":\"stdio\","
                    "\"path\":\"/nowhere/\\u009b31m\\u009d0;t\","
                    "\"allowed_origins\":[\"chrome-extension://" +
                        std::string(chrome_id) + "/\"]}");
       },
       [](Gate& t) { return check(t, "check --browser chromium"); },
       "relay /nowhere/\\xc2\\x9b31m\\xc2\\x9d0;t does not exist", "\xc2\x9b", false},
      {"r14_commented_prefs_are_not_set",
       [](Gate& t) {
         t.profile("snap/firefox/common/.mozilla/firefox", "user.js",
                   "// user_pref(\"{pref}\", 1);\n/* user_pref(\"{pref}\", 1);\n */\n"
                   "# user_pref(\"{pref}\", 2);\n");
       },
       [](Gate& t) { return check(t, "check --browser firefox-snap"); },
       "firefox-snap: ok: widget.use-xdg-desktop-portal.native-messaging is not set "
       "in",
       "", false},
      {"r15_a_squatted_shared_folder_is_named",
       [](Gate& t) {
         t.as_user("squatted-" + std::to_string(getpid()));
         const fs::path squat = "/tmp/corvanthel-" + t.user();
         fs::remove_all(squat);
         fs::create_directories(squat / "corvanthel");
         Gate::give_away(squat);
       },
       [](Gate& t) {
         return t.run_argv({"check", "--browser", "chromium"}, {},
                           {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"});
       },
       "daemon: problem: folder /tmp/corvanthel-squatted-", "install the corvanthel",
       false, [](Gate& t) { fs::remove_all("/tmp/corvanthel-" + t.user()); }},
      {"r16_a_dir_that_is_not_utf8",
       [](Gate& t) { fs::create_directories(t.root() / "caf\xe9"); },
       [](Gate& t) {
         return t.run_argv({"check", "--json", "--dir", (t.root() / "caf\xe9").string(),
                            "--family", "chromium"});
       },
       "refused: --dir {root}/caf\xe9 is not valid UTF-8", "\xef\xbf\xbd", false},
      {"r7_a_huge_prefs_file_of_line_feeds",
       [](Gate& t) {
         t.profile(".var/app/org.mozilla.firefox/.mozilla/firefox", "user.js", "");
         std::ofstream out(t.home() /
                           ".var/app/org.mozilla.firefox/.mozilla/firefox/"
                           "abcd1234.default-release/prefs.js");
         const std::string feeds(1 << 20, '\n');
         for (int i = 0; i < 63; ++i) out << feeds;
       },
       [](Gate& t) {
         // Bounded memory: the line feeds are never held one string each.
         std::vector<std::string> limit = {"/usr/bin/prlimit", "--as=1073741824"};
         if (address_sanitizer) limit.clear();  // its shadow maps need more
         return t.run_argv({"check", "--browser", "org.mozilla.firefox"}, {}, limit);
       },
       "org.mozilla.firefox: note: widget.use-xdg-desktop-portal.native-messaging is not "
       "set "
       "in",
       "", false},
      {"r8_a_hundred_thousand_ids",
       [](Gate& t) {
         std::vector<std::string> ids;
         // As short as ids go, so that all fit the 1 MiB a manifest may be.
         for (int i = 0; i < 100000; ++i) {
           std::string id;
           for (int n = i; n > 0 || id.empty(); n /= 36)
             id += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
           ids.push_back(id + "@x");
         }
         write_file(t.user_manifest("firefox"),
                    make_manifest(browser_family::firefox, relay, ids).dump());
       },
       [](Gate& t) { return check(t, "check --browser firefox"); },
       "firefox: ok: {home}/.mozilla/native-messaging-hosts/org.corvanthel.relay.json "
       "-> ",
       "", false},
      {"r13_a_global_read_write_grant",
       [](Gate& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         fs::remove(t.home() / ".local/share/flatpak/overrides/org.chromium.Chromium");
         write_file(t.home() / ".local/share/flatpak/overrides/global",
                    "[Context]\nfilesystems=xdg-run/corvanthel;\n");
       },
       [](Gate& t) { return check(t, "check --browser org.chromium.Chromium"); },
       "org.chromium.Chromium: problem: the sandbox is granted the daemon's socket "
       "folder "
       "read-write",
       "", false},
      {"r13_a_read_write_grant_by_absolute_path",
       [](Gate& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         write_file(
             t.home() / ".local/share/flatpak/overrides/org.chromium.Chromium",
             t.words(
                 "[Context]\nfilesystems=xdg-run/corvanthel:ro;{runtime}/corvanthel;\n"));
       },
       [](Gate& t) { return check(t, "check --browser org.chromium.Chromium"); },
       "org.chromium.Chromium: problem: the sandbox is granted the daemon's socket "
       "folder "
       "read-write",
       "", false},
  };
  return rows;
}

class Attack : public Gate, public testing::WithParamInterface<attack> {};

TEST_P(Attack, StartsAndShowsNothingItCannotVouchFor) {
  if (!isolated()) GTEST_SKIP() << "needs root: another user's folders, /usr and /etc";
  const attack& a = GetParam();
  a.plant(*this);
  if (HasFatalFailure()) return;
  const run_result result = a.run(*this);
  const std::string said = register_test::output_of(result);
  // What it said, kept in the test's record (--gtest_output=xml).
  RecordProperty("said", said.substr(0, 4000));
  EXPECT_TRUE(result.finished) << said;
  EXPECT_NE(said.find(words(a.holds)), std::string::npos) << said;
  if (!a.lacks.empty()) {
    EXPECT_EQ(said.find(a.lacks), std::string::npos) << said;
  }
  if (a.starts) {
    EXPECT_FALSE(fs::exists(mark())) << said;
  }
  if (a.after) a.after(*this);
}

INSTANTIATE_TEST_SUITE_P(Table, Attack, testing::ValuesIn(attacks()),
                         [](const testing::TestParamInfo<attack>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
