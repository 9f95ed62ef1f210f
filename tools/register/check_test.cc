// corvanthel-register check as a user meets it: a fake HOME with one defect
// planted, the real built relay behind the manifest, the stand-in daemon on a
// real socket in a private runtime folder. As root, every case runs with a
// private /opt (no daemon to launch unless a case puts one there) and private
// overlays of /etc and /usr (policies and system-wide manifests of its own):
// the fixture in register_testing.h.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/version.h"
#include "tests/support/desktop.h"
#include "tests/support/process.h"
#include "tests/support/socket.h"
#include "tests/support/waits.h"
#include "host_manifest.h"
#include "tools/register/browsers.h"
#include "tools/register/files.h"
#include "tools/register/manifest.h"
#include "tools/register/places.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using register_test::chrome_id;
using register_test::firefox_id;
using register_test::read_file;
using register_test::write_file;
// Its own name: each suite of the command's tests runs in the one fixture.
using Check = register_test::Tool;

struct diagnosis {
  const char* name;
  bool needs_root;  // plants under /etc or /opt, or needs /opt empty
  bool daemon;      // the stand-in runs
  std::function<void(Check&)> plant;
  std::string args;                // after "check"
  std::vector<std::string> lines;  // each expected in the output, in this order
  std::string fix;                 // what the problem line ends with
  int status;
  // Where in fix the command a user would paste starts ("" its start): it is
  // run in the case's setup, and the check after it passes. nullptr where the
  // fix cannot be run here (the row says why).
  const char* run_from = nullptr;
  std::vector<std::string> once = {};  // each said exactly once (stdout or stderr)
  // Where the command run from run_from ends ("" the fix's end): a fix may
  // go on with another way after it.
  const char* run_until = "";
};

void PrintTo(const diagnosis& d, std::ostream* os) { *os << d.name; }

const std::string relay = RELAY_TOOL;

// The Debian architecture the stand-in's package is built for, as dpkg says.
std::string deb_architecture() {
  relay_test::run_result arch =
      relay_test::run({"/usr/bin/dpkg", "--print-architecture"}, {}, "", 10000);
  return arch.out.substr(0, arch.out.find('\n'));
}
const std::string other_id = register_test::other_chrome_id;
const std::string user_chromium =
    "{root}/home/.config/chromium/NativeMessagingHosts/org.corvanthel.relay.json";
const std::string system_chromium =
    "/etc/chromium/native-messaging-hosts/org.corvanthel.relay.json";

// Each defect as a user would leave it, the line it gives and its fix.
const std::vector<diagnosis>& diagnoses() {
  using c = Check;
  static const std::vector<diagnosis> cases = {
      {"sound",
       false,
       true,
       [](c& t) { t.register_with("chromium", relay); },
       "--browser chromium",
       {"chromium: ok: ",
        "chromium: ok: the relay, started as chromium starts it, answers a ping",
        "\"id\":\"check\"", "daemon: ok: answers at"},
       "",
       0},
      {"sound_firefox",
       false,
       true,
       [](c& t) { t.register_with("firefox", relay); },
       "--browser firefox",
       {"firefox: ok: the relay, started as firefox starts it"},
       "",
       0},
      {"missing",
       false,
       true,
       [](c&) {},
       "--browser chromium",
       {"chromium: problem: not registered (no "},
       // Not run: no id is known here.
       "corvanthel-register register --browser chromium --extension-id ID",
       1},
      {"unsound",
       false,
       true,
       [](c& t) {
         t.register_with("chromium", relay);
         std::string text = read_file(t.user_manifest("chromium"));
         text.replace(text.find("\"stdio\""), 7, "\"stdin\"");
         write_file(t.user_manifest("chromium"), text);
       },
       "--browser chromium",
       {"chromium: problem: ", "\"type\" is not \"stdio\""},
       std::string("corvanthel-register register --browser chromium --extension-id ") +
           chrome_id,
       1,
       ""},
      // What a browser refuses to read is reported, never read whole or walked:
      // past the size bound, nested past the depth bound, or no object at all.
      {"manifest_too_large",
       false,
       true,
       [](c& t) {
         write_file(t.user_manifest("chromium"),
                    "{\"name\":\"" + std::string(manifest_size_limit, 'x') + "\"}");
       },
       "--browser chromium",
       {"chromium: problem: ", "org.corvanthel.relay.json is larger than 1 MiB"},
       "",
       1},
      {"manifest_too_deep",
       false,
       true,
       [](c& t) {
         write_file(t.user_manifest("chromium"),
                    "{\"name\":\"org.corvanthel.relay\",\"type\":\"stdio\",\"path\":"
                    "\"/bin/true\",\"allowed_origins\":" +
                        std::string(100000, '[') + std::string(100000, ']') + "}");
       },
       "--browser chromium",
       {"chromium: problem: ",
        "org.corvanthel.relay.json is nested deeper than 64 levels"},
       "",
       1},
      {"manifest_not_an_object",
       false,
       true,
       [](c& t) { write_file(t.user_manifest("chromium"), "[1]\n"); },
       "--browser chromium",
       {"chromium: problem: ",
        "org.corvanthel.relay.json (not written by "
        "corvanthel-register): not a JSON object"},
       "",
       1},
      {"hidden_by_a_user_manifest",
       true,
       true,
       [](c& t) {
         t.register_with("chromium", t.system_relay(), " --system");
         c::copy_relay(t.root() / "old-relay");
         t.register_with("chromium", (t.root() / "old-relay").string());
         fs::remove(t.root() / "old-relay");
       },
       "--browser chromium",
       {"chromium: note: the user's ",
        "hides the system-wide /etc/chromium/native-messaging-hosts/",
        "chromium: problem: ", "old-relay does not exist"},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      // LibreWolf reads its own folder before Firefox's: a stale manifest
      // there is used, and hides a sound one in ~/.mozilla.
      {"librewolf_stale_hides_mozilla",
       false,
       true,
       [](c& t) {
         t.register_with("firefox", relay);
         c::copy_relay(t.root() / "old-relay");
         t.register_with("librewolf", (t.root() / "old-relay").string());
         fs::remove(t.root() / "old-relay");
       },
       "--browser librewolf",
       {"librewolf: note: "
        "{home}/.librewolf/native-messaging-hosts/org.corvanthel.relay.json "
        "hides {home}/.mozilla/native-messaging-hosts/org.corvanthel.relay.json",
        "librewolf: problem: ", "old-relay does not exist"},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      // Chromium reads the user's manifest alone when there is one, and refuses
      // the extension the system-wide one allowed.
      {"user_manifest_refuses_a_system_wide_id",
       true,
       true,
       [](c& t) {
         t.register_ids(t.system_relay(), {chrome_id}, " --system");
         t.register_ids(relay, {other_id});
       },
       "--browser chromium",
       {"chromium: problem: the user's " + user_chromium + " hides the system-wide " +
            system_chromium + " (chromium reads the user's first) but does not allow " +
            chrome_id + ", which the system-wide one allows: chromium refuses it",
        "chromium: ok: " + user_chromium + " -> " + relay + ", allowing " + other_id},
       "corvanthel-register register --browser chromium --extension-id " + other_id +
           " --extension-id " + chrome_id + " --relay " + relay,
       1,
       ""},
      // Asked about that extension, the same: the hiding is the one defect.
      {"user_manifest_refuses_the_asked_id",
       true,
       true,
       [](c& t) {
         t.register_ids(t.system_relay(), {chrome_id, other_id}, " --system");
         t.register_ids(relay, {other_id});
       },
       std::string("--browser chromium --extension-id ") + chrome_id,
       {"chromium: problem: the user's " + user_chromium + " hides the system-wide " +
            system_chromium + " (chromium reads the user's first) but does not allow " +
            chrome_id + ", which the system-wide one allows: chromium refuses it",
        "chromium: ok: " + user_chromium + " -> ",
        "chromium: ok: the relay, started as chromium starts it, answers"},
       "corvanthel-register register --browser chromium --extension-id " + other_id +
           " --extension-id " + chrome_id + " --relay " + relay,
       1,
       ""},
      // Without an id asked for, every id the hidden one allows counts.
      {"user_manifest_refuses_another_system_wide_id",
       true,
       true,
       [](c& t) {
         t.register_ids(t.system_relay(), {chrome_id, other_id}, " --system");
         t.register_ids(relay, {chrome_id});
       },
       "--browser chromium",
       {"chromium: problem: the user's " + user_chromium + " hides the system-wide " +
        system_chromium + " (chromium reads the user's first) but does not allow " +
        other_id + ", which the system-wide one allows: chromium refuses it"},
       "corvanthel-register register --browser chromium --extension-id " +
           std::string(chrome_id) + " --extension-id " + other_id + " --relay " + relay,
       1,
       ""},
      // Asked about the one extension the user's allows, it works.
      {"user_manifest_allows_the_asked_id",
       true,
       true,
       [](c& t) {
         t.register_ids(t.system_relay(), {chrome_id, other_id}, " --system");
         t.register_ids(relay, {chrome_id});
       },
       std::string("--browser chromium --extension-id ") + chrome_id,
       {"chromium: note: the user's " + user_chromium + " hides the system-wide " +
            system_chromium + " (chromium reads the user's first)\n",
        "chromium: ok: the relay, started as chromium starts it, answers"},
       "",
       0},
      {"user_manifest_allows_every_system_wide_id",
       true,
       true,
       [](c& t) {
         t.register_ids(t.system_relay(), {chrome_id}, " --system");
         t.register_ids(relay, {other_id, chrome_id});
       },
       "--browser chromium",
       {"chromium: note: the user's " + user_chromium + " hides the system-wide " +
            system_chromium + " (chromium reads the user's first)\n",
        "chromium: ok: " + user_chromium + " -> " + relay + ", allowing " + other_id +
            ", " + chrome_id},
       "",
       0},
      // Firefox reads on past a manifest that leaves the add-on out.
      {"firefox_passes_over_a_manifest_for_other_add_ons",
       true,
       true,
       [](c& t) {
         t.register_with("firefox", t.system_relay(), " --system");
         relay_test::run_result wrote = t.run(
             "register --browser firefox --firefox-id other@corvanthel.org --relay " + relay);
         ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
       },
       std::string("--browser firefox --firefox-id ") + firefox_id,
       {"firefox: note: "
        "{root}/home/.mozilla/native-messaging-hosts/org.corvanthel.relay.json "
        "is for other add-ons (it does not allow relay@corvanthel.org); firefox passes "
        "over it",
        "firefox: ok: registered system-wide: /usr/lib/mozilla/native-messaging-hosts/",
        "firefox: ok: the relay, started as firefox starts it, answers"},
       "",
       0},
      {"policy_blocks_user_level_hosts",
       true,
       true,
       [](c& t) {
         t.register_with("chromium", relay);
         write_file("/etc/chromium/policies/managed/site.json",
                    "{\"NativeMessagingUserLevelHosts\": false}");
       },
       "--browser chromium",
       {"chromium: problem: ",
        "is ignored: the managed policy NativeMessagingUserLevelHosts is "
        "false in /etc/chromium/policies/managed/site.json"},
       // Root's own: no sudo. Not run: the relay built here need not pass the
       // rule for every user's browsers.
       std::string("corvanthel-register register --system --browser chromium "
                   "--extension-id ") +
           chrome_id,
       1},
      // The same policy with a system-wide manifest: that one is used.
      {"policy_blocks_user_level_hosts_but_system_wide",
       true,
       true,
       [](c& t) {
         t.register_with("chromium", t.system_relay(), " --system");
         t.register_with("chromium", relay);
         write_file("/etc/chromium/policies/managed/site.json",
                    "{\"NativeMessagingUserLevelHosts\": false}");
       },
       "--browser chromium",
       {"chromium: note: ",
        "is ignored: the managed policy NativeMessagingUserLevelHosts",
        "chromium: ok: registered system-wide: /etc/chromium/native-messaging-hosts/",
        "chromium: ok: the relay, started as chromium starts it, answers"},
       "",
       0},
      // Ignored by policy, the user's manifest still stands for the ids it
      // alone allows: Chromium refuses those extensions.
      {"policy_ignores_a_user_manifest_for_another_id",
       true,
       true,
       [](c& t) {
         t.register_ids(t.system_relay(), {chrome_id}, " --system");
         t.register_ids(relay, {other_id});
         write_file("/etc/chromium/policies/managed/site.json",
                    "{\"NativeMessagingUserLevelHosts\": false}");
       },
       "--browser chromium",
       {"chromium: problem: " + user_chromium +
            " is ignored: the managed policy NativeMessagingUserLevelHosts is false in "
            "/etc/chromium/policies/managed/site.json, so only system-wide manifests "
            "count; chromium refuses " +
            other_id + ", which only it allows",
        "chromium: ok: registered system-wide: " + system_chromium},
       // Root's own: no sudo.
       "corvanthel-register register --system --browser chromium --extension-id " +
           std::string(chrome_id) + " --extension-id " + other_id +
           " --relay /opt/corvanthel-test/bin/corvanthel-relay",
       1,
       ""},
      {"policy_blocklist",
       true,
       true,
       [](c& t) {
         t.register_with("chrome", relay);
         write_file("/etc/opt/chrome/policies/managed/a.json",
                    "{\"NativeMessagingBlocklist\": [\"*\"]}");
       },
       "--browser chrome",
       {"chrome: problem: the managed policy NativeMessagingBlocklist in "
        "/etc/opt/chrome/policies/managed/a.json blocks org.corvanthel.relay"},
       "an administrator adds \"org.corvanthel.relay\" to NativeMessagingAllowlist, e.g. "
       "echo "
       "'{\"NativeMessagingAllowlist\":[\"org.corvanthel.relay\"]}' | tee "
       "/etc/opt/chrome/policies/managed/corvanthel-relay.json",
       1,
       "e.g. "},
      // An allowlist already there, without the host: the entry goes into it.
      {"policy_blocklist_with_another_allowlist",
       true,
       true,
       [](c& t) {
         t.register_with("chrome", relay);
         write_file("/etc/opt/chrome/policies/managed/a.json",
                    "{\"NativeMessagingBlocklist\": [\"*\"],"
                    " \"NativeMessagingAllowlist\": [\"com.example.other\"]}");
       },
       "--browser chrome",
       {"chrome: problem: the managed policy NativeMessagingBlocklist in "},
       "an administrator adds \"org.corvanthel.relay\" to NativeMessagingAllowlist in "
       "/etc/opt/chrome/policies/managed/a.json",
       1},
      // An allowlist lifts the block; a file that is not JSON is passed over.
      {"policy_blocklist_with_allowlist",
       true,
       true,
       [](c& t) {
         t.register_with("chrome", relay);
         write_file("/etc/opt/chrome/policies/managed/a.json",
                    "{\"NativeMessagingBlocklist\": [\"*\"]}");
         write_file("/etc/opt/chrome/policies/managed/b.json",
                    "{\"NativeMessagingAllowlist\": [\"org.corvanthel.relay\"]}");
         write_file("/etc/opt/chrome/policies/managed/c.json", "{ not json");
       },
       "--browser chrome",
       {"chrome: note: policy file /etc/opt/chrome/policies/managed/c.json is not a JSON "
        "object",
        "chrome: ok: the relay, started as chrome starts it, answers"},
       "",
       0},
      // A policy file past what check reads is said to be unjudged, and is
      // not read whole.
      {"policy_file_past_the_limit",
       true,
       true,
       [](c& t) {
         t.register_with("chrome", relay);
         write_file("/etc/opt/chrome/policies/managed/a.json",
                    "{\"NativeMessagingBlocklist\": [\"*\"]}" + std::string(4 << 20, ' '));
       },
       "--browser chrome",
       {"chrome: note: policy file /etc/opt/chrome/policies/managed/a.json is larger than "
        "4 MiB, more than check reads: what it says of org.corvanthel.relay is not judged\n",
        "chrome: ok: the relay, started as chrome starts it, answers"},
       "",
       0},
      // Files are read in name order, and the last to set a policy decides it.
      {"policy_set_again_by_a_later_file",
       true,
       true,
       [](c& t) {
         t.register_with("chromium", relay);
         write_file("/etc/chromium/policies/managed/a.json",
                    "{\"NativeMessagingUserLevelHosts\": false}");
         write_file("/etc/chromium/policies/managed/b.json",
                    "{\"NativeMessagingUserLevelHosts\": true}");
       },
       "--browser chromium",
       {"chromium: ok: ",
        "chromium: ok: the relay, started as chromium starts it, answers"},
       "",
       0},
      {"policy_set_last_by_a_later_file",
       true,
       true,
       [](c& t) {
         t.register_with("chromium", relay);
         write_file("/etc/chromium/policies/managed/a.json",
                    "{\"NativeMessagingUserLevelHosts\": true}");
         write_file("/etc/chromium/policies/managed/b.json",
                    "{\"NativeMessagingUserLevelHosts\": false}");
       },
       "--browser chromium",
       {"chromium: problem: ",
        "is ignored: the managed policy NativeMessagingUserLevelHosts is "
        "false in /etc/chromium/policies/managed/b.json"},
       std::string("corvanthel-register register --system --browser chromium "
                   "--extension-id ") +
           chrome_id,
       1},
      {"stale_path",
       false,
       true,
       [](c& t) {
         c::copy_relay(t.root() / "moved-relay");
         t.register_with("edge", (t.root() / "moved-relay").string());
         fs::remove(t.root() / "moved-relay");
       },
       "--browser edge",
       {"edge: problem: ", "moved-relay does not exist"},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      // A relay on a file system mounted noexec (a home so mounted) starts for
      // no one, and is said to be there rather than "not executable".
      {"relay_on_a_noexec_mount",
       true,
       true,
       [](c& t) {
         const fs::path nx = t.root() / "nx";
         c::copy_relay(nx / "corvanthel-relay");
         t.register_with("chromium", (nx / "corvanthel-relay").string());
         ASSERT_EQ(mount(nx.c_str(), nx.c_str(), nullptr, MS_BIND, nullptr), 0);
         ASSERT_EQ(mount(nullptr, nx.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC,
                         nullptr),
                   0);
       },
       "--browser chromium",
       {"chromium: problem: ",
        "relay {root}/nx/corvanthel-relay lies on a file system "
        "mounted noexec, where no program starts"},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      {"not_the_relay",
       false,
       true,
       [](c& t) {
         write_file(t.root() / "echo-host", "#!/bin/sh\nexec cat\n", fs::perms(0755));
         t.register_with("chromium", (t.root() / "echo-host").string());
       },
       "--browser chromium",
       {"chromium: problem: ",
        "echo-host is not the relay: it answered \"{\\\"op\\\":\\\"ping\\\""},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      // Bytes that are no frame and no text are shown, not choked on.
      {"binary_answer",
       false,
       true,
       [](c& t) {
         write_file(t.root() / "noise", "#!/bin/sh\nprintf '\\377\\376\\375\\374\\300'\n",
                    fs::perms(0755));
         t.register_with("chromium", (t.root() / "noise").string());
       },
       "--browser chromium",
       {"chromium: problem: ", "noise is not the relay: it answered "},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      {"exits_without_answering",
       false,
       true,
       [](c& t) {
         fs::copy_file("/bin/cat", t.root() / "cat");
         t.register_with("chromium", (t.root() / "cat").string());
       },
       "--browser chromium",
       {"chromium: problem: ", "/cat ended without answering (exit status 1): ",
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      {"relay_does_not_start",
       false,
       true,
       [](c& t) {
         write_file(t.root() / "relay-script", "#!/nonexistent/interpreter\n",
                    fs::perms(0755));
         t.register_with("chromium", (t.root() / "relay-script").string());
       },
       "--browser chromium",
       {"chromium: problem: ",
        "relay-script did not start: No such file or directory (ENOENT)"},
       "corvanthel-register register --refresh --relay " + relay,
       1,
       ""},
      // A daemon that takes the ping and says nothing: worth the relay's whole
      // reply deadline, for its "busy".
      {"relay_answers_busy",
       false,
       false,
       [](c& t) {
         t.register_with("chromium", relay);
         t.listen_silently();
       },
       "--browser chromium",
       {"chromium: problem: the relay answers \"busy\": the daemon at ",
        "daemon: problem: ", "took a ping through the relay but gave no answer in 9 s"},
       // Not run: the silent daemon is this test.
       "end the stuck daemon (an \"open\" request then starts it anew): kill " +
           std::to_string(getpid()),
       1},
      // Nobody at the endpoint: a silent host is given 3 s, not the relay's 9.
      {"host_that_never_answers",
       false,
       false,
       [](c& t) {
         write_file(t.root() / "sleeper", "#!/bin/sh\nexec sleep 30\n", fs::perms(0755));
         t.register_with("chromium", (t.root() / "sleeper").string());
       },
       "--browser chromium",
       {"chromium: problem: ", "sleeper gave no answer within 3 s"},
       // Not run: no daemon here, so the check after it finds none still.
       "corvanthel-register register --refresh --relay " + relay,
       1},
      {"relay_answers_notrunning",
       true,
       false,
       [](c& t) { t.register_with("chromium", relay); },
       "--browser chromium",
       {"chromium: ok: ", "chromium: problem: the relay answers \"notrunning\"",
        "daemon: problem: not running at ", "the daemon is a separate program"},
       std::string("install the corvanthel application (it provides "
                   "/opt/corvanthel/bin/corvanthel); for development only, the stand-in "
                   "built here: ") +
           STANDIN_DAEMON +
           " &; or the stand-in package, in the source tree after bash "
           "packaging/build-deb.sh: apt install ./build/package/corvanthel-standin_" +
           package_version + "_" + deb_architecture() + ".deb",
       1,
       "the stand-in built here: ",
       {},
       "; or the stand-in package"},
      // With a daemon to launch, "notrunning" to a ping is what a sound setup answers.
      {"notrunning_with_a_daemon_to_launch",
       true,
       false,
       [](c& t) {
         t.register_with("chromium", relay);
         t.install_launchable_daemon();
       },
       "--browser chromium",
       {"chromium: ok: the relay answers in ", "an \"open\" request starts",
        "daemon: ok: not running at "},
       "",
       0},
      // No daemon can ever be reached at a socket path too long for a socket:
      // not even one the relay would start.
      {"endpoint_too_long_with_a_daemon_to_launch",
       true,
       false,
       [](c& t) {
         t.register_with("chromium", relay);
         t.install_launchable_daemon();
         t.runtime_at((t.root() / std::string(500, 'r')).string());
       },
       "--browser chromium",
       {"chromium: ok: {home}/.config/chromium/",
        "chromium: note: the relay answers \"notrunning\"",
        "daemon: problem: the socket path from XDG_RUNTIME_DIR is too long"},
       "set XDG_RUNTIME_DIR to a shorter folder",
       1},
      {"endpoint_past_a_socket_address_with_a_daemon_to_launch",
       true,
       false,
       [](c& t) {
         t.register_with("chromium", relay);
         t.install_launchable_daemon();
         // 108 bytes with "/corvanthel/browser.sock": one past sun_path.
         t.runtime_at("/" + std::string(108 - 1 - 24, 'r'));
       },
       "--browser chromium",
       {"chromium: ok: {home}/.config/chromium/",
        "chromium: note: the relay answers \"notrunning\"",
        "daemon: problem: the socket path from XDG_RUNTIME_DIR is too long"},
       "set XDG_RUNTIME_DIR to a shorter folder",
       1},
      {"relay_others_can_replace",
       false,
       true,
       [](c& t) {
         c::copy_relay(t.root() / "shared-relay");
         t.register_with("chromium", (t.root() / "shared-relay").string());
         fs::permissions(t.root() / "shared-relay", fs::perms(0777));
       },
       "--browser chromium",
       {"chromium: ok: ",
        "chromium: problem: relay {root}/shared-relay is writable by others"},
       "chmod go-w {root}/shared-relay",
       1,
       ""},
      {"system_check",
       true,
       true,
       [](c& t) { t.register_with("chromium", t.system_relay(), " --system"); },
       "--system --browser chromium",
       {"chromium: ok: registered system-wide: /etc/chromium/native-messaging-hosts/",
        "chromium: ok: the relay, started as chromium starts it, answers"},
       "",
       0},
      // A Flatpak browser: the relay copied into its folder, the grant of the
      // daemon's socket folder as flatpak override stores it.
      {"flatpak_granted",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         write_file(t.home() / ".local/share/flatpak/overrides/org.chromium.Chromium",
                    "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n");
       },
       "--browser org.chromium.Chromium --relay " RELAY_TOOL,
       {"org.chromium.Chromium: ok: the relay, started as org.chromium.Chromium starts "
        "it, "
        "answers",
        "org.chromium.Chromium: ok: the sandbox may reach the daemon's socket folder, "
        "read-only",
        "org.chromium.Chromium: note: a sandboxed browser cannot start "
        "/opt/corvanthel/bin/corvanthel: the daemon must already run on the host"},
       "",
       0},
      {"flatpak_not_granted",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         // The grant register made, when flatpak is here, withdrawn.
         fs::remove(t.home() / ".local/share/flatpak/overrides/org.chromium.Chromium");
       },
       "--browser org.chromium.Chromium --relay " RELAY_TOOL,
       {"org.chromium.Chromium: problem: the sandbox is not granted the daemon's socket "
        "folder"},
       // Not run: flatpak need not be here to store the grant.
       "flatpak override --user --filesystem=xdg-run/corvanthel:ro org.chromium.Chromium",
       1},
      // A grant without ":ro" lets the sandbox replace the daemon's socket.
      {"flatpak_granted_read_write",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
         t.register_with("org.chromium.Chromium", relay);
         write_file(t.home() / ".local/share/flatpak/overrides/org.chromium.Chromium",
                    "[Context]\nfilesystems=home:ro;xdg-run/corvanthel:ro;"
                    "xdg-run/corvanthel;\n");
       },
       "--browser org.chromium.Chromium --relay " RELAY_TOOL,
       {"org.chromium.Chromium: problem: the sandbox is granted the daemon's socket "
        "folder read-write"},
       "flatpak override --user --filesystem=xdg-run/corvanthel:ro org.chromium.Chromium",
       1},
      // A snap Firefox asks the portal (pref 1 or 2); the host's manifest and
      // relay count, never a folder under ~/snap.
      {"snap_firefox_portal",
       false,
       true,
       [](c& t) {
         t.profile("snap/firefox/common/.mozilla/firefox", "prefs.js",
                   "user_pref(\"{pref}\", 1);\n");
         t.own(relay_test::portal_name, relay_test::portal_path,
               relay_test::portal_interface);
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: ok: {pref} is 1 in {home}/snap/firefox/common/.mozilla/firefox/"
        "abcd1234.default-release/prefs.js: Firefox asks the portal",
        "firefox-snap: ok: the WebExtensions portal answers on the session bus "
        "(org.freedesktop.portal.Desktop, version 1)",
        "firefox-snap: note: the first time the extension connects, you are asked once",
        "firefox-snap: ok: "
        "{home}/.mozilla/native-messaging-hosts/org.corvanthel.relay.json",
        "firefox-snap: ok: the relay, started as firefox-snap starts it, answers"},
       "",
       0},
      // The portal's pref has Firefox ask the portal, never the proxy, which
      // it asks only through the proxy's own pref.
      {"snap_firefox_proxy_autodetect",
       false,
       true,
       [](c& t) {
         t.profile("snap/firefox/common/.mozilla/firefox", "prefs.js",
                   "user_pref(\"{pref}\", 0);\n");
         t.profile("snap/firefox/common/.mozilla/firefox", "user.js",
                   "user_pref(\"{pref}\", 2);\n");
         t.own(relay_test::proxy_name, relay_test::proxy_path, relay_test::proxy_interface);
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: ok: {pref} is 2 in {home}/snap/firefox/common/.mozilla/firefox/"
        "abcd1234.default-release/user.js",
        "firefox-snap: problem: the native-messaging proxy answers on the session bus, "
        "but Firefox asks the WebExtensions portal, which does not"},
       "echo 'user_pref(\"{pref}-proxy\", 1);' >> {home}/snap/firefox/common/.mozilla/"
       "firefox/abcd1234.default-release/user.js",
       1},
      {"snap_firefox_pref_off",
       false,
       true,
       [](c& t) {
         t.profile("snap/firefox/common/.mozilla/firefox", "prefs.js",
                   "user_pref(\"{pref}\", 0);\n");
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: problem: {pref} is 0 in ",
        "the snap's Firefox would start the host itself, which its confinement stops"},
       "echo 'user_pref(\"{pref}\", 1);' >> {home}/snap/firefox/common/.mozilla/firefox/"
       "abcd1234.default-release/user.js",
       1},
      // The snap's build makes the unset pref 2 (canonical/firefox-snap's
      // native-messaging-portal patch): it asks the portal.
      {"snap_firefox_pref_unset",
       false,
       true,
       [](c& t) {
         t.profile("snap/firefox/common/.mozilla/firefox", "prefs.js",
                   "user_pref(\"browser.startup.page\", 3);\n");
         t.own(relay_test::portal_name, relay_test::portal_path,
               relay_test::portal_interface);
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: ok: {pref} is not set in {home}/snap/firefox/common/.mozilla/"
        "firefox/abcd1234.default-release: the snap's Firefox makes its default 2",
        "firefox-snap: ok: the WebExtensions portal answers on the session bus",
        "firefox-snap: ok: the relay, started as firefox-snap starts it, answers"},
       "",
       0},
      // The snap is here but Firefox has not yet made a profile: the one it
      // makes has the snap's default.
      {"snap_firefox_no_profile_yet",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() / "snap/firefox/common/.mozilla/firefox");
         t.own(relay_test::portal_name, relay_test::portal_path,
               relay_test::portal_interface);
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: ok: {pref} is not set in {home}/snap/firefox/common/.mozilla/"
        "firefox: the snap's Firefox makes its default 2",
        "firefox-snap: ok: the WebExtensions portal answers on the session bus"},
       "",
       0},
      {"snap_firefox_no_portal_on_the_bus",
       false,
       true,
       [](c& t) {
         t.profile("snap/firefox/common/.mozilla/firefox", "user.js",
                   "user_pref(\"{pref}\", 1);\n");
         t.start_bus();
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: problem: neither the WebExtensions portal "
        "(org.freedesktop.portal.WebExtensions) nor the native-messaging proxy"},
       "install xdg-native-messaging-proxy (or, on Ubuntu, its xdg-desktop-portal, which "
       "has the WebExtensions portal) and log in again",
       1},
      {"snap_firefox_portal_without_webextensions",
       false,
       true,
       [](c& t) {
         t.profile("snap/firefox/common/.mozilla/firefox", "user.js",
                   "user_pref(\"{pref}\", 1);\n");
         t.own(relay_test::portal_name, relay_test::portal_path, "-");
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: problem: neither the WebExtensions portal"},
       "install xdg-native-messaging-proxy (or, on Ubuntu, its xdg-desktop-portal, which "
       "has the WebExtensions portal) and log in again",
       1},
      // A Flatpak Firefox with the pref on: the host's manifest counts, and
      // the sandbox's folder and grant do not.
      {"flatpak_firefox_portal",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() / ".var/app/org.mozilla.firefox");
         t.profile(".var/app/org.mozilla.firefox/.mozilla/firefox", "prefs.js",
                   "user_pref(\"{pref}\", 1);\n");
         t.own(relay_test::portal_name, relay_test::portal_path,
               relay_test::portal_interface);
         t.register_with("org.mozilla.firefox", relay);
       },
       "--browser org.mozilla.firefox",
       {"org.mozilla.firefox: ok: {pref} is 1 in ",
        "org.mozilla.firefox: ok: the WebExtensions portal answers",
        "org.mozilla.firefox: ok: {home}/.mozilla/native-messaging-hosts/"
        "org.corvanthel.relay.json -> " RELAY_TOOL,
        "org.mozilla.firefox: ok: the relay, started as org.mozilla.firefox starts it, "
        "answers"},
       "",
       0},
      {"flatpak_librewolf_sandbox_folder",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() / ".var/app/io.gitlab.librewolf-community");
         t.profile(".var/app/io.gitlab.librewolf-community/.librewolf", "prefs.js",
                   "user_pref(\"{pref}\", 0);\n");
         t.register_with("io.gitlab.librewolf-community", relay);
         write_file(t.home() /
                        ".local/share/flatpak/overrides/io.gitlab.librewolf-community",
                    "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n");
       },
       "--browser io.gitlab.librewolf-community --relay " RELAY_TOOL,
       {"io.gitlab.librewolf-community: note: {pref} is 0 in ",
        "Firefox starts the relay copy inside its sandbox",
        "io.gitlab.librewolf-community: ok: "
        "{home}/.var/app/io.gitlab.librewolf-community/"
        ".librewolf/native-messaging-hosts/",
        "io.gitlab.librewolf-community: ok: the sandbox may reach the daemon's socket "
        "folder, read-only"},
       "",
       0},
      // Helium reads Chrome's user folder after its own: a manifest written
      // for Chrome serves it, found by its profile folder.
      {"helium_reads_chromes_user_folder",
       false,
       true,
       [](c& t) {
         t.register_with("chrome", relay);
         fs::create_directories(t.home() / ".config/net.imput.helium");
       },
       "--browser helium",
       {"helium: ok: {home}/.config/google-chrome/NativeMessagingHosts/"
        "org.corvanthel.relay.json -> " + relay,
        "helium: ok: the relay, started as helium starts it, answers"},
       "",
       0},
      // ... and Chrome's system folder after Chromium's.
      {"helium_reads_chromes_system_folder",
       true,
       true,
       [](c& t) {
         t.register_with("chrome", t.system_relay(), " --system");
         fs::create_directories(t.home() / ".config/net.imput.helium");
       },
       "--browser helium",
       {"helium: ok: registered system-wide: "
        "/etc/opt/chrome/native-messaging-hosts/org.corvanthel.relay.json -> ",
        "helium: ok: the relay, started as helium starts it, answers"},
       "",
       0},
      {"opera_reads_chromes_system_folder",
       true,
       true,
       [](c& t) {
         t.register_with("chrome", t.system_relay(), " --system");
         fs::create_directories(t.home() / ".config/opera");
       },
       "--browser opera",
       {"opera: ok: registered system-wide: "
        "/etc/opt/chrome/native-messaging-hosts/org.corvanthel.relay.json -> ",
        "opera: ok: the relay, started as opera starts it, answers"},
       "",
       0},
      // LibreWolf reads Firefox's system folder after its own.
      {"librewolf_reads_mozillas_system_folder",
       true,
       true,
       [](c& t) {
         t.register_with("firefox", t.system_relay(), " --system");
         fs::create_directories(t.home() / ".librewolf");
       },
       "--browser librewolf",
       {"librewolf: ok: registered system-wide: "
        "/usr/lib/mozilla/native-messaging-hosts/org.corvanthel.relay.json -> ",
        "librewolf: ok: the relay, started as librewolf starts it, answers"},
       "",
       0},
      // Mullvad Browser's bundle in HOME, registered for as Tor's is.
      {"mullvad_bundle",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() /
                                "mullvad-browser/Browser/MullvadBrowser/Data/Browser");
         t.register_with("mullvad-browser", relay);
       },
       "--browser mullvad-browser",
       {"mullvad-browser: ok: {home}/mullvad-browser/Browser/MullvadBrowser/Data/Browser/"
        ".mozilla/native-messaging-hosts/org.corvanthel.relay.json -> " + relay,
        "mullvad-browser: ok: the relay, started as mullvad-browser starts it, answers"},
       "",
       0},
      // Zen's Flatpak keeps .zen alone: the manifest in its .mozilla reaches
      // the sandbox once that folder is persisted too, as the fix does.
      {"zen_flatpak_keeps_only_its_own_folder",
       false,
       true,
       [](c& t) {
         fs::create_directories(t.home() / ".var/app/app.zen_browser.zen");
         t.profile(".var/app/app.zen_browser.zen/.zen", "prefs.js",
                   "user_pref(\"{pref}\", 0);\n");
         t.register_with("app.zen_browser.zen", relay);
         write_file(t.home() / ".local/share/flatpak/overrides/app.zen_browser.zen",
                    "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n");
       },
       "--browser app.zen_browser.zen --relay " RELAY_TOOL,
       {"app.zen_browser.zen: ok: {home}/.var/app/app.zen_browser.zen/.mozilla/"
        "native-messaging-hosts/",
        "app.zen_browser.zen: problem: the sandbox keeps no .mozilla of its own: "
        "{home}/.var/app/app.zen_browser.zen/.mozilla, where its manifests are, never "
        "reaches it"},
       "flatpak override --user --persist=.mozilla app.zen_browser.zen",
       1,
       ""},
      // NixOS's Firefox reads its system folder where its wrapper says.
      {"nixos_system_registration",
       true,
       true,
       [](c& t) {
         t.register_with("firefox", t.system_relay(), " --system");
         write_file("/etc/NIXOS", "");
       },
       "--system --browser firefox",
       {"firefox: problem: firefox on NixOS (/etc/NIXOS is here) reads its system-wide "
        "manifests from $MOZ_SYSTEM_DIR/native-messaging-hosts, which its wrapper sets, "
        "not /usr/lib/mozilla/native-messaging-hosts: --system does not reach it"},
       "register firefox for each user, without --system",
       1},
      {"nixos_user_registration",
       true,
       true,
       [](c& t) {
         t.register_with("firefox", relay);
         write_file("/etc/NIXOS", "");
       },
       "--browser firefox",
       {"firefox: note: firefox on NixOS (/etc/NIXOS is here) reads its system-wide "
        "manifests from $MOZ_SYSTEM_DIR/native-messaging-hosts",
        "firefox: ok: the relay, started as firefox starts it, answers"},
       "",
       0},
      // Chromium and Chrome snaps cannot start a host: said, nothing written.
      {"chromium_snap",
       false,
       true,
       [](c&) {},
       "--browser chromium-snap",
       {"chromium-snap: problem: native messaging cannot work in the chromium snap"},
       "install Debian's chromium package (Ubuntu's chromium-browser package only "
       "installs the snap) or the Flatpak org.chromium.Chromium, then register it",
       1},
      {"chrome_snap",
       false,
       true,
       [](c&) {},
       "--browser chrome-snap",
       {"chrome-snap: problem: native messaging cannot work in the google-chrome snap"},
       "install Google's .deb (google-chrome-stable) or the Flatpak com.google.Chrome, "
       "then register it",
       1},
      // After a system install the system-wide manifests count for the user.
      {"registered_system_wide",
       true,
       true,
       [](c& t) { t.register_with("chromium", t.system_relay(), " --system"); },
       "",
       {"chromium: ok: registered system-wide: /etc/chromium/native-messaging-hosts/"},
       "",
       0},
      // A daemon stopped by a signal takes connections but answers none; a
      // plain kill would stay pending.
      {"stopped_daemon",
       false,
       true,
       [](c& t) {
         t.register_with("chromium", relay);
         ASSERT_EQ(kill(t.daemon_pid(), SIGSTOP), 0);
       },
       "--browser chromium",
       {"chromium: problem: the relay answers \"busy\"", "daemon: problem: "},
       "resume the stopped daemon: kill -CONT {pid}",
       1,
       "daemon: "},
      // A daemon that takes the ping and never answers, though it runs: ended,
      // the next "open" starts one anew.
      {"stuck_daemon",
       true,
       false,
       [](c& t) {
         t.register_with("chromium", relay);
         t.install_launchable_daemon();
         t.listen_silently_apart();
       },
       "--browser chromium",
       {"chromium: problem: the relay answers \"busy\"", "daemon: problem: "},
       "end the stuck daemon (an \"open\" request then starts it anew): kill {silent}",
       1,
       "anew): "},
      // A path with a space is one word of the fix, not two.
      {"relay_folder_with_a_space",
       false,
       true,
       [](c& t) {
         const fs::path folder = t.root() / "My Apps";
         c::copy_relay(folder / "corvanthel-relay");
         relay_test::run_result wrote =
             t.run_argv({"register", "--browser", "chromium", "--extension-id", chrome_id,
                         "--relay", (folder / "corvanthel-relay").string()});
         ASSERT_EQ(wrote.status, 0) << wrote.out;
         fs::permissions(folder, fs::perms(0777));
       },
       "--browser chromium",
       {"chromium: problem: folder {root}/My Apps is writable by others"},
       "chmod go-w '{root}/My Apps'",
       1,
       ""},
      // The ids another browser's manifest allows are the ones a fix names.
      {"known_ids_filled_in",
       false,
       true,
       [](c& t) { t.register_with("chromium", relay); },
       "--browser chrome",
       {"chrome: problem: not registered"},
       std::string("corvanthel-register register --browser chrome --extension-id ") +
           chrome_id,
       1,
       ""},
      // A browser whose profile is here but that has no manifest fails the
      // check, named or not.
      {"unregistered_profile",
       false,
       true,
       [](c& t) {
         t.register_with("chromium", relay);
         fs::create_directories(t.home() / ".config/google-chrome");
       },
       "",
       {"chrome: problem: not registered", "chromium: ok: "},
       std::string("corvanthel-register register --browser chrome --extension-id ") +
           chrome_id,
       1,
       ""},
      {"home_not_absolute",
       false,
       false,
       [](c& t) { t.set_home_text("relative/home"); },
       "",
       {"problem: no browser has the relay registered"},
       // Not run: no id is known here.
       "corvanthel-register register --extension-id ID",
       1,
       nullptr,
       {"HOME is not set to an absolute path"}},
      // A manifest even root cannot open: a link to a write-only kernel file.
      {"manifest_not_readable",
       false,
       false,
       [](c& t) {
         const fs::path file = t.user_manifest("chromium");
         fs::create_directories(file.parent_path());
         for (const char* write_only :
              {"/sys/bus/pci/rescan", "/sys/bus/platform/drivers_probe", "/sys/bus/cpu/uevent"}) {
           if (access(write_only, F_OK) != 0) continue;
           fs::create_symlink(write_only, file);
           return;
         }
         ADD_FAILURE() << "no write-only file under /sys/bus";
       },
       "--browser chromium",
       // As root the link is not followed at all.
       {"chromium: problem: {root}/home/.config/chromium/NativeMessagingHosts/"
        "org.corvanthel.relay.json is " +
        std::string(geteuid() == 0 ? "a symbolic link, which is not followed as root"
                                   : "not readable")},
       // Not run: no id is known here.
       "rm {root}/home/.config/chromium/NativeMessagingHosts/org.corvanthel.relay.json "
       "&& "
       "corvanthel-register register --browser chromium --extension-id ID",
       1},
      // The daemon listens where a shell without XDG_RUNTIME_DIR puts it, not
      // where this environment's relay looks.
      {"daemon_at_another_endpoint",
       true,
       false,
       [](c& t) {
         t.register_with("chromium", relay);
         t.start_daemon_elsewhere();
       },
       "--browser chromium",
       {"chromium: problem: the relay answers \"notrunning\"",
        "daemon: note: a daemon takes connections at "
        "/tmp/corvanthel-{user}/corvanthel/browser.sock, not at ",
        "daemon: problem: not running at "},
       "start the browser and the daemon with the same XDG_RUNTIME_DIR",
       1},
      // A second registration adds its id to those already there.
      {"register_again_keeps_ids",
       false,
       true,
       [](c& t) {
         t.register_with("chromium", relay);
         relay_test::run_result again =
             t.run_argv({"register", "--browser", "chromium", "--extension-id",
                         other_id, "--relay", relay});
         ASSERT_EQ(again.status, 0) << again.out;
         EXPECT_NE(again.out.find(std::string("chromium: keeps the ids already in ") +
                                  t.user_manifest("chromium").string() + ": " + chrome_id +
                                  " (unregister first to drop them)"),
                   std::string::npos)
             << again.out;
       },
       std::string("--browser chromium --extension-id ") + chrome_id +
           " --extension-id " + other_id,
       {"chromium: ok: ",
        ", allowing " + std::string(chrome_id) + ", " + other_id + "\n"},
       "",
       0},
  };
  return cases;
}

class CheckDiagnosis : public Check, public testing::WithParamInterface<diagnosis> {};

TEST_P(CheckDiagnosis, GivesItsLineAndFix) {
  const diagnosis& d = GetParam();
  if (d.needs_root && !isolated())
    GTEST_SKIP() << "needs root for a private /etc and /opt";
  if (d.daemon) start_daemon();
  d.plant(*this);
  if (HasFatalFailure() || IsSkipped()) return;
  relay_test::run_result checked = run(std::string("check ") + d.args);
  ASSERT_TRUE(checked.finished) << checked.out;
  EXPECT_EQ(checked.status, d.status) << checked.out << checked.err;
  auto rooted = [&](std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {"{root}", root_.string()},
        {"{home}", home_.string()},
        {"{pref}", "widget.use-xdg-desktop-portal.native-messaging"},
        {"{pid}", std::to_string(daemon_pid())},
        {"{user}", user()},
        {"{silent}", std::to_string(silent_pid())}};
    for (const auto& [name, value] : names)
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
  };
  std::size_t at = 0;
  for (const std::string& expected : d.lines) {
    const std::string line = rooted(expected);
    std::size_t found = checked.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "\n"
                                        << checked.out;
    if (found != std::string::npos) at = found;
  }
  if (!d.fix.empty()) {
    EXPECT_NE(checked.out.find("; fix: " + rooted(d.fix) + "\n"), std::string::npos)
        << d.fix << "\n"
        << checked.out;
  }
  // Every problem line ends with a fix.
  for (std::size_t from = 0;
       (from = checked.out.find(": problem: ", from)) != std::string::npos; ++from) {
    std::string line = checked.out.substr(from, checked.out.find('\n', from) - from);
    EXPECT_NE(line.find("; fix: "), std::string::npos) << line;
  }
  const std::string said = checked.out + checked.err;
  for (const std::string& text : d.once) {
    const std::size_t first = said.find(text);
    EXPECT_NE(first, std::string::npos) << text << "\n" << said;
    if (first != std::string::npos) {
      EXPECT_EQ(said.find(text, first + 1), std::string::npos) << "twice: " << text
                                                               << "\n" << said;
    }
  }
  // The same setup as JSON: every line has its kind and the facts of it, as
  // the schema says, and the same exit status.
  relay_test::run_result object = run(std::string("check --json ") + d.args);
  EXPECT_EQ(object.status, d.status) << object.out;
  EXPECT_EQ(register_test::schema_faults(object.out), "") << object.out;
  if (d.run_from == nullptr) return;
  // The fix as printed, then the same check again: it passes.
  const std::string fix = rooted(d.fix);
  const std::size_t from = fix.find(d.run_from);
  ASSERT_NE(from, std::string::npos) << d.run_from << " in " << fix;
  std::string command = fix.substr(from + std::strlen(d.run_from));
  if (d.run_until[0] != '\0') {
    const std::size_t until = command.find(d.run_until);
    ASSERT_NE(until, std::string::npos) << d.run_until << " in " << command;
    command.resize(until);
  }
  // A build machine has no flatpak: what it can check is checked above.
  if ((command.rfind("flatpak ", 0) == 0 || command.find(" flatpak ") != std::string::npos) &&
      access("/usr/bin/flatpak", X_OK) != 0)
    GTEST_SKIP() << "the fix runs flatpak, which is not installed here: " << command;
  relay_test::run_result fixed = run_fix(command);
  EXPECT_EQ(fixed.status, 0) << command << "\n" << read_file(root_ / "fix.log");
  relay_test::run_result again = run(std::string("check ") + d.args);
  EXPECT_EQ(again.status, 0) << "after " << command << ":\n" << again.out << again.err;
  EXPECT_EQ(again.out.find(": problem: "), std::string::npos) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Table, CheckDiagnosis, testing::ValuesIn(diagnoses()),
                         [](const testing::TestParamInfo<diagnosis>& info) {
                           return std::string(info.param.name);
                         });

// text with every "in 12 ms" made "in N ms": how long a ping took.
std::string without_timings(std::string text) {
  for (std::size_t at = 0; (at = text.find("in ", at)) != std::string::npos; at += 3) {
    std::size_t end = at + 3;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
      ++end;
    if (end > at + 3 && text.compare(end, 3, " ms") == 0) {
      // Made afresh: GCC 12 at -O3 takes replace for an overlapping copy.
      std::string shorter(text, 0, at + 3);
      shorter += 'N';
      shorter.append(text, end);
      text = std::move(shorter);
    }
  }
  return text;
}

// The fix for a user manifest that hides a system-wide id, run as printed,
// leaves nothing to fix, and keeps the user's relay.
TEST_F(Check, TheFixForAHidingManifestWorksAsPrinted) {
  if (!isolated()) GTEST_SKIP() << "needs root for a private /etc";
  start_daemon();
  register_ids(system_relay(), {chrome_id}, " --system");
  register_ids(relay, {other_id});
  relay_test::run_result checked = run("check --browser chromium");
  EXPECT_EQ(checked.status, 1) << checked.out;
  const std::string mark = "hides the system-wide ";
  const std::size_t line = checked.out.find(mark);
  ASSERT_NE(line, std::string::npos) << checked.out;
  const std::size_t from = checked.out.find("; fix: ", line) + 7;
  const std::string fix = checked.out.substr(from, checked.out.find('\n', from) - from);
  std::vector<std::string> environment = env();
  environment[0] = "PATH=" + fs::path(REGISTER_TOOL).parent_path().string() + ":/usr/bin:/bin";
  relay_test::run_result fixed = relay_test::run({"/bin/sh", "-c", fix}, environment, "", 30000);
  EXPECT_EQ(fixed.status, 0) << fix << "\n" << fixed.out << fixed.err;
  relay_test::run_result again = run("check --browser chromium");
  EXPECT_EQ(again.status, 0) << fix << "\n" << again.out;
  EXPECT_NE(again.out.find("chromium: ok: " + user_manifest("chromium").string() + " -> " +
                           relay + ", allowing " + other_id + ", " + chrome_id + "\n"),
            std::string::npos)
      << again.out;
}

// The same report as one JSON object: the same lines, fixes and verdicts.
TEST_F(Check, JsonGivesTheSameAsOneObject) {
  start_daemon();
  register_with("chromium", relay);
  const std::string args = "--browser chromium --browser firefox";
  relay_test::run_result text = run("check " + args);
  relay_test::run_result object = run("check --json " + args);
  EXPECT_EQ(text.status, 1) << text.out;
  EXPECT_EQ(object.status, 1) << object.out;
  json report = json::parse(object.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << object.out;
  EXPECT_EQ(report["status"], object.status);
  ASSERT_EQ(report["browsers"].size(), 2u) << report.dump(2);
  const json& chromium = report["browsers"][0];
  EXPECT_EQ(chromium["browser"], "chromium");
  EXPECT_EQ(chromium["works"], true);
  EXPECT_EQ(chromium["manifest"], user_manifest("chromium").string());
  EXPECT_EQ(chromium["probe"]["outcome"], "answered");
  EXPECT_EQ(report["browsers"][1]["works"], false);
  EXPECT_EQ(report["daemon"]["works"], true);

  // Rebuilt as text, the object says what the text report says; only the
  // time a ping took may differ between the two runs.
  std::string rebuilt;
  auto add = [&](const std::string& subject, const json& line) {
    rebuilt += (subject.empty() ? "" : subject + ": ") +
               line["level"].get<std::string>() + ": " + line["text"].get<std::string>() +
               (line.contains("fix") ? "; fix: " + line["fix"].get<std::string>() : "") +
               "\n";
  };
  for (const json& browser : report["browsers"])
    for (const json& line : browser["lines"]) add(browser["browser"], line);
  for (const json& line : report["daemon"]["lines"]) add("daemon", line);
  for (const json& line : report["general"]) add("", line);
  EXPECT_EQ(without_timings(rebuilt), without_timings(text.out));
}

// The fix check prints for a read-write grant, pasted, makes it read-only;
// so does register --refresh. Both go through flatpak's own override store.
TEST_F(Check, AReadWriteGrantIsMadeReadOnlyByItsFixAndByRefresh) {
  if (access("/usr/bin/flatpak", X_OK) != 0) GTEST_SKIP() << "no flatpak here";
  start_daemon();
  fs::create_directories(home_ / ".var/app/org.chromium.Chromium");
  register_with("org.chromium.Chromium", relay);
  // The relay the copy is compared with, and started in its place.
  const std::string sandbox = "check --browser org.chromium.Chromium --relay " + relay;
  auto grant_read_write = [&] {
    relay_test::run_result granted = relay_test::run(
        {"/usr/bin/flatpak", "override", "--user", "--filesystem=xdg-run/corvanthel",
         "org.chromium.Chromium"},
        env(), "", 30000);
    ASSERT_EQ(granted.status, 0) << granted.err;
  };
  const std::string read_only =
      "org.chromium.Chromium: ok: the sandbox may reach the daemon's socket folder, "
      "read-only";
  ASSERT_NE(run(sandbox).out.find(read_only), std::string::npos);

  grant_read_write();
  relay_test::run_result before = run(sandbox);
  EXPECT_EQ(before.status, 1) << before.out;
  const std::size_t problem = before.out.find("granted the daemon's socket folder read-write");
  ASSERT_NE(problem, std::string::npos) << before.out;
  const std::size_t fix = before.out.find("; fix: ", problem) + 7;
  const std::string command = before.out.substr(fix, before.out.find('\n', fix) - fix);
  relay_test::run_result pasted = relay_test::run({"/bin/sh", "-c", command}, env(), "", 30000);
  EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.err;
  relay_test::run_result fixed = run(sandbox);
  EXPECT_EQ(fixed.status, 0) << fixed.out;
  EXPECT_NE(fixed.out.find(read_only), std::string::npos) << fixed.out;

  grant_read_write();
  ASSERT_EQ(run(sandbox).status, 1);
  relay_test::run_result refreshed = run("register --refresh --relay " + relay);
  EXPECT_EQ(refreshed.status, 0) << refreshed.out;
  relay_test::run_result mended = run(sandbox);
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_NE(mended.out.find(read_only), std::string::npos) << mended.out;
}

// The pref's fix for a snap Firefox, pasted, turns the portal on.
TEST_F(Check, ThePrefFixForASnapFirefoxTurnsThePortalOn) {
  start_daemon();
  own(relay_test::portal_name, relay_test::portal_path, relay_test::portal_interface);
  if (IsSkipped() || HasFatalFailure()) return;
  profile("snap/firefox/common/.mozilla/firefox", "prefs.js",
          "user_pref(\"{pref}\", 0);\n");
  register_with("firefox-snap", relay);
  relay_test::run_result before = run("check --browser firefox-snap");
  EXPECT_EQ(before.status, 1) << before.out;
  const std::size_t problem = before.out.find("firefox-snap: problem: ");
  ASSERT_NE(problem, std::string::npos) << before.out;
  const std::size_t fix = before.out.find("; fix: ", problem) + 7;
  const std::string command = before.out.substr(fix, before.out.find('\n', fix) - fix);
  relay_test::run_result pasted = relay_test::run({"/bin/sh", "-c", command}, env(), "", 30000);
  EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.err;
  relay_test::run_result after = run("check --browser firefox-snap");
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("firefox-snap: ok: the WebExtensions portal answers"),
            std::string::npos)
      << after.out;
}

// A sandbox writes its own profile: a prefs.js there that is a pipe no one
// writes must not hold the check up.
// Nor can a huge sparse one: it is not read past a sane size.
TEST_F(Check, APipeOrAHugeFileInAFlatpakProfileCannotHoldTheCheck) {
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a sparse 64 GiB file");
    fs::remove_all(home_ / ".var");
    fs::create_directories(home_ / ".var/app/org.mozilla.firefox");
    const std::string profiles = ".var/app/org.mozilla.firefox/.mozilla/firefox";
    profile(profiles, "user.js", "");
    const fs::path prefs = home_ / profiles / "abcd1234.default-release" / "prefs.js";
    if (pipe) {
      ASSERT_EQ(mkfifo(prefs.c_str(), 0600), 0) << std::strerror(errno);
    } else {
      write_file(prefs, "user_pref(\"widget.use-xdg-desktop-portal.native-messaging\", 1);\n");
      fs::resize_file(prefs, std::uintmax_t{64} << 30);
    }
    relay_test::run_result checked =
        run_argv({"check", "--browser", "org.mozilla.firefox"}, {}, {}, 10000);
    EXPECT_TRUE(checked.finished) << checked.out << checked.err;
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("org.mozilla.firefox: "), std::string::npos) << checked.out;
  }
}

// The bus is asked by dbus-send as PATH finds it, whatever bytes its folder's
// name holds.
TEST_F(Check, AsksTheBusThroughADbusSendInAnyFolder) {
  own(relay_test::portal_name, relay_test::portal_path, relay_test::portal_interface);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string real = find_program("dbus-send");
  ASSERT_NE(real, "");
  const fs::path odd = root_ / "my tools; $(false) 'x'";
  fs::create_directories(odd);
  fs::create_symlink(real, odd / "dbus-send");
  profile("snap/firefox/common/.mozilla/firefox", "prefs.js", "user_pref(\"{pref}\", 1);\n");
  register_with("firefox-snap", relay);
  path_ = odd.string() + ":/usr/bin:/bin";
  relay_test::run_result checked = run("check --browser firefox-snap");
  EXPECT_NE(checked.out.find("firefox-snap: ok: the WebExtensions portal answers on the "
                             "session bus"),
            std::string::npos)
      << checked.out;
}

// Chromium passes the origin, Firefox the manifest and the add-on id; both
// start the host in its own folder. Each browser's relay notes what it got in
// a file of its own: the two are started at the same time.
TEST_F(Check, StartsTheRelayAsEachBrowserDoes) {
  start_daemon();
  const fs::path hosts = root_ / "hosts";
  auto wrapper = [&](const std::string& browser) {
    const fs::path file = hosts / (browser + "-relay");
    write_file(file,
               "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; pwd; } >>" +
                   (root_ / ("started-by-" + browser)).string() + "\nexec " + relay +
                   " \"$@\"\n",
               fs::perms(0755));
    register_with(browser, file.string());
    return file.string();
  };
  const std::string chromium = wrapper("chromium"), firefox = wrapper("firefox");
  relay_test::run_result checked = run("check --browser chromium --browser firefox");
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(
      read_file(root_ / "started-by-chromium"),
      chromium + "\nchrome-extension://" + chrome_id + "/\n" + hosts.string() + "\n");
  EXPECT_EQ(read_file(root_ / "started-by-firefox"),
            firefox + "\n" + user_manifest("firefox").string() + "\n" + firefox_id +
                "\n" + hosts.string() + "\n");
}

// A host for browser that starts the relay only once count hosts have
// started, or 2 s have passed (within the probe's first bound), noting in
// DIR/seen-BROWSER how many it saw.
std::string host_waiting_for_others(const fs::path& dir, const std::string& browser,
                                    int count) {
  const fs::path file = dir / (browser + "-relay");
  write_file(file,
             "#!/bin/sh\n"
             "dir=" +
                 dir.string() +
                 "\n"
                 ": >\"$dir/started-" +
                 browser +
                 "\"\n"
                 "started() { set -- \"$dir\"/started-*; echo $#; }\n"
                 "i=0\n"
                 "while [ \"$(started)\" -lt " +
                 std::to_string(count) +
                 " ] && [ $i -lt 40 ]; do sleep 0.05; i=$((i + 1)); done\n"
                 "started >\"$dir/seen-" +
                 browser +
                 "\"\n"
                 "exec " +
                 relay + " \"$@\"\n",
             fs::perms(0755));
  return file.string();
}

// The relays of all chosen browsers are started together, not one after
// another: each host sees the others started before it answers.
TEST_F(Check, StartsEveryBrowsersRelayAtOnce) {
  start_daemon();
  const fs::path hosts = root_ / "hosts";
  const std::vector<std::string> browsers = {"chromium", "brave", "waterfox",
                                             "librewolf"};
  for (const std::string& browser : browsers)
    register_with(browser, host_waiting_for_others(hosts, browser, browsers.size()));
  relay_test::run_result checked = run(
      "check --browser chromium --browser brave --browser waterfox --browser librewolf");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  for (const std::string& browser : browsers)
    EXPECT_EQ(read_file(hosts / ("seen-" + browser)), "4\n") << browser;
}

// Each browser's relay in a different state, the slowest first. Firefox
// itself is left out: its system folder, /usr/lib/mozilla, is the machine's
// own, where package tests may be writing.
void plant_several(Check& t, const fs::path& hosts) {
  write_file(hosts / "slow-relay", "#!/bin/sh\nsleep 0.5\nexec " + relay + " \"$@\"\n",
             fs::perms(0755));
  write_file(hosts / "complaining",
             "#!/bin/sh\necho 'cannot load libfoo.so' >&2\nexit 3\n", fs::perms(0755));
  write_file(hosts / "chatty", "#!/bin/sh\necho hello\n", fs::perms(0755));
  t.register_with("chromium", (hosts / "slow-relay").string());
  t.register_with("brave", (hosts / "complaining").string());
  t.register_with("librewolf", relay);
  t.register_with("edge", (hosts / "chatty").string());
  t.register_with("chrome", relay);
}

const char several[] =
    "--browser chromium --browser brave --browser librewolf --browser vivaldi "
    "--browser edge --browser chrome";

// The report on several browsers at once is, line for line and object for
// object, what checking each alone gives, in the order asked.
TEST_F(Check, SeveralAtOnceSayWhatEachAloneSays) {
  start_daemon();
  plant_several(*this, root_ / "hosts");
  relay_test::run_result text = run(std::string("check ") + several);
  relay_test::run_result object = run(std::string("check --json ") + several);
  EXPECT_EQ(text.status, 1) << text.out;
  EXPECT_EQ(object.status, 1) << object.out;
  json report = json::parse(object.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << object.out;

  auto untimed = [](json browser) {
    if (browser.contains("probe")) browser["probe"].erase("ms");
    for (json& line : browser["lines"]) {
      line["text"] = without_timings(line["text"].get<std::string>());
      line.erase("ms");  // the time a ping took, as a fact
    }
    return browser;
  };
  std::string expected;
  std::optional<std::string> daemon_text;
  std::optional<json> daemon_object;
  std::size_t i = 0;
  for (const std::string browser :
       {"chromium", "brave", "librewolf", "vivaldi", "edge", "chrome"}) {
    relay_test::run_result alone = run("check --browser " + browser);
    relay_test::run_result alone_object = run("check --json --browser " + browser);
    const std::string prefix = browser + ": ";
    std::size_t from = 0;
    for (std::size_t end; (end = alone.out.find('\n', from)) != std::string::npos;
         from = end + 1) {
      const std::string line = alone.out.substr(from, end - from + 1);
      if (line.compare(0, prefix.size(), prefix) == 0) expected += line;
      // The daemon's line comes from the first browser whose relay reached it.
      if (line.compare(0, 8, "daemon: ") == 0 && !daemon_text &&
          line.find("(through the relay)") != std::string::npos)
        daemon_text = line;
    }
    json one = json::parse(alone_object.out, nullptr, false);
    ASSERT_TRUE(one.is_object()) << alone_object.out;
    ASSERT_EQ(one["browsers"].size(), 1u) << alone_object.out;
    ASSERT_LT(i, report["browsers"].size()) << object.out;
    EXPECT_EQ(untimed(report["browsers"][i++]), untimed(one["browsers"][0])) << browser;
    if (!daemon_object &&
        one["browsers"][0].value("probe", json()).value("outcome", "") == "answered")
      daemon_object = one["daemon"];
  }
  EXPECT_EQ(report["browsers"].size(), i);
  ASSERT_TRUE(daemon_text && daemon_object);
  EXPECT_EQ(without_timings(text.out), without_timings(expected + *daemon_text));
  EXPECT_EQ(report["daemon"], *daemon_object);
}

// Standard output and error of a check run with stderr on err_fd, read till
// both end; err_reader is what this process reads that stderr from.
struct heard {
  std::string out, err;
  int status = -1;
};
heard hear_out(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int err_fd, unique_fd err_reader) {
  relay_test::child c = relay_test::spawn(argv, env, err_fd);
  close(err_fd);
  heard h;
  if (c.pid < 0) return h;
  c.in = unique_fd();
  unique_fd out = std::move(c.out);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd ready[2] = {{out_open ? out.get() : -1, POLLIN, 0},
                       {err_open ? err_reader.get() : -1, POLLIN, 0}};
    if (poll(ready, 2, 30000) <= 0) break;
    char buffer[4096];
    for (int k = 0; k < 2; ++k) {
      if (ready[k].revents == 0) continue;
      ssize_t n = read(ready[k].fd, buffer, sizeof buffer);
      // A terminal whose other side has closed says EIO.
      if (n <= 0) {
        (k == 0 ? out_open : err_open) = false;
        continue;
      }
      (k == 0 ? h.out : h.err).append(buffer, n);
    }
  }
  h.status = relay_test::wait_for(c.pid, 30000);
  return h;
}

// A browser's lines are written once it and those before it are judged, not
// when every browser is: the second browser's host answers only after this
// test has read the first browser's verdict from the check's output.
TEST_F(Check, WritesEachBrowsersLinesOnceItIsJudged) {
  start_daemon();
  const fs::path go = root_ / "go";
  write_file(root_ / "held-relay",
             "#!/bin/sh\ni=0\nwhile [ ! -e " + go.string() +
                 " ] && [ $i -lt 40 ]; do sleep 0.05; i=$((i + 1)); done\n"
                 "[ -e " + go.string() + " ] && : >" + (root_ / "released").string() +
                 "\nexec " + relay + " \"$@\"\n",
             fs::perms(0755));
  register_with("chromium", relay);
  register_with("brave", (root_ / "held-relay").string());
  relay_test::child c = relay_test::spawn(
      {REGISTER_TOOL, "check", "--browser", "chromium", "--browser", "brave"}, env());
  ASSERT_GT(c.pid, 0);
  c.in = unique_fd();
  unique_fd out = std::move(c.out);
  const std::string verdict = "chromium: ok: the relay, started as chromium starts it";
  std::string text;
  char buffer[4096];
  for (std::int64_t end = relay_test::clock_ms() + 10000;
       text.find(verdict) == std::string::npos && relay_test::clock_ms() < end;) {
    pollfd ready{out.get(), POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = read(out.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, n);
  }
  EXPECT_NE(text.find(verdict), std::string::npos) << text;
  // Brave's relay is still held.
  EXPECT_EQ(text.find("brave: ok: the relay"), std::string::npos) << text;
  write_file(go, "");
  for (ssize_t n; (n = read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  EXPECT_EQ(relay_test::wait_for(c.pid, 30000), 0) << text;
  EXPECT_TRUE(fs::exists(root_ / "released")) << text;
  EXPECT_NE(text.find("brave: ok: the relay, started as brave starts it"), std::string::npos)
      << text;
}

// A relay waiting on a daemon that took its ping: a user at a terminal is
// told why, once, on standard error; a pipe is told nothing, and the JSON
// report is the same object either way.
TEST_F(Check, TellsATerminalWhatItWaitsFor) {
  register_with("chromium", relay);
  register_with("librewolf", relay);
  listen_silently();
  const std::vector<std::string> argv = {REGISTER_TOOL, "check",    "--json",
                                         "--browser",   "chromium", "--browser",
                                         "librewolf"};
  int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  unique_fd master(terminal);
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  int slave = open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << std::strerror(errno);
  int piped[2];
  ASSERT_EQ(pipe2(piped, O_CLOEXEC), 0);
  // Both wait out the relay's reply deadline: side by side.
  heard on_pipe;
  std::thread beside(
      [&] { on_pipe = hear_out(argv, env(), piped[1], unique_fd(piped[0])); });
  heard on_terminal = hear_out(argv, env(), slave, std::move(master));
  beside.join();

  const std::string told =
      "corvanthel-register: waiting for the daemon's answer (up to 9 s)...";
  EXPECT_EQ(on_terminal.status, 1) << on_terminal.out << on_terminal.err;
  EXPECT_EQ(on_pipe.status, 1) << on_pipe.out << on_pipe.err;
  std::size_t first = on_terminal.err.find(told);
  EXPECT_NE(first, std::string::npos) << on_terminal.err;
  EXPECT_EQ(on_terminal.err.find(told, first + 1), std::string::npos) << on_terminal.err;
  EXPECT_EQ(on_pipe.err.find("waiting"), std::string::npos) << on_pipe.err;
  json terminal_report = json::parse(on_terminal.out, nullptr, false);
  json pipe_report = json::parse(on_pipe.out, nullptr, false);
  ASSERT_TRUE(terminal_report.is_object()) << on_terminal.out;
  ASSERT_TRUE(pipe_report.is_object()) << on_pipe.out;
  for (json* report : {&terminal_report, &pipe_report}) {
    for (json& browser : (*report)["browsers"]) {
      EXPECT_EQ(browser["probe"]["outcome"], "busy") << browser.dump();
      browser["probe"].erase("ms");
    }
  }
  EXPECT_EQ(terminal_report, pipe_report);
}

// A daemon that takes each connection and closes it at once, noting the
// process that connected.
class closing_daemon {
 public:
  explicit closing_daemon(const std::string& path)
      : listener_(relay_test::listen_at(path, 16)) {
    EXPECT_TRUE(listener_.valid()) << std::strerror(errno);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        unique_fd peer(accept(listener_.get(), nullptr, nullptr));
        ucred who{};
        socklen_t size = sizeof who;
        getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &who, &size);
        peer = unique_fd();
        std::lock_guard<std::mutex> hold(lock_);
        closed_.insert(who.pid);
      }
    });
  }
  ~closing_daemon() {
    stop_ = true;
    thread_.join();
  }
  // Whether a connection from pid has been closed, waiting up to timeout_ms.
  bool closed_for(pid_t pid, int timeout_ms) {
    for (std::int64_t end = relay_test::clock_ms() + timeout_ms;
         relay_test::clock_ms() < end; pause_ms(5)) {
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_.count(pid) != 0) return true;
    }
    return false;
  }

 private:
  unique_fd listener_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::set<pid_t> closed_;
  std::thread thread_;
};

// The check's own ping to the daemon goes to a socket the daemon has just
// closed. It is held there by ptrace, once its connect has returned, until the
// daemon has closed that connection: no luck of timing involved.
TEST_F(Check, ADaemonClosingMidPingNeverKillsTheCheck) {
  register_with("chromium", relay);
  closing_daemon daemon(runtime_.socket_path());
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = {REGISTER_TOOL, "check", "--browser", "chromium"};
  std::vector<std::string> environment = env();
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : environment) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    signal(SIGPIPE, SIG_DFL);  // as a shell leaves it, whatever this test ignores
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  std::string output;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, n);
  });

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);  // stopped at its exec
  ASSERT_TRUE(WIFSTOPPED(status));
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool held = false, ended = false;
  long call = -1;
  int pass_on = 0;
  while (!held && !ended) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on);
    pass_on = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
      ended = true;
      break;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_on =
          WSTOPSIG(status);  // its own signal (a relay's SIGCHLD): delivered as usual
      continue;
    }
    __ptrace_syscall_info info{};
    ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) call = static_cast<long>(info.entry.nr);
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && call == SYS_connect && info.exit.rval == 0)
      held = daemon.closed_for(pid, 10000);
  }
  if (!ended) {
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    std::optional<int> final_status = relay_test::wait_status(pid, 30000);
    ASSERT_TRUE(final_status.has_value());
    status = *final_status;
  }
  reader.join();
  close(out[0]);
  EXPECT_TRUE(held) << output;
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                    << output;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1)
      << WEXITSTATUS(status);
  EXPECT_NE(output.find("chromium: ok: " + user_manifest("chromium").string()),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("daemon: "), std::string::npos) << output;
}

// Bytes from a manifest or its place never reach the terminal raw: ESC, CR
// and BEL are spelt \xHH, and a fix holding them is quoted so a shell reads
// them back (the fix is pasted and works).
TEST_F(Check, EscapesControlBytesFromAManifest) {
  home_ = root_ / "h\x1b[2J\rx";
  const fs::path manifest = user_manifest("chromium");
  write_file(manifest, "{\"name\":\"org.corvanthel.relay\",\"type\":\"stdio\","
                       "\"path\":\"/nowhere/\\u001b]0;t\\u0007\\rrelay\","
                       "\"allowed_origins\":[\"chrome-extension://" +
                           std::string(chrome_id) + "/\"]}");
  relay_test::run_result checked = run("check --browser chromium");
  EXPECT_EQ(checked.status, 1) << checked.out;
  for (char c : checked.out)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << checked.out;
  const std::string shown = (root_ / "h\\x1b[2J\\x0dx").string();
  EXPECT_NE(checked.out.find("relay /nowhere/\\x1b]0;t\\x07\\x0drelay does not exist"),
            std::string::npos)
      << checked.out;
  const std::string quoted = "rm $'" + shown + "/.config/chromium/NativeMessagingHosts/" +
                             host_name() + ".json'";
  const std::size_t at = checked.out.find("; fix: " + quoted + " && ");
  ASSERT_NE(at, std::string::npos) << checked.out;
  relay_test::run_result removed = relay_test::run({"/bin/bash", "-c", quoted}, env(), "", 10000);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(manifest));
}

// A Flatpak app's folder is its sandbox's to write: check starts nothing
// from there. A copy of the relay is compared with the relay it was made
// from, which is what runs when they match; a copy that differs, or a
// manifest naming anything else in such a folder, is a problem, and the
// program there never runs (it would leave its mark).
TEST_F(Check, NeverRunsWhatAFlatpakSandboxCanWrite) {
  if (access("/usr/bin/flatpak", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/flatpak, which is not installed here";
  const fs::path app = home_ / ".var/app/org.chromium.Chromium";
  const fs::path copy = app / "corvanthel/corvanthel-relay";
  const fs::path mark = root_ / "ran-on-the-host";
  const std::string planted =
      "#!/bin/sh\ntouch " + mark.string() + "\nexec " + relay + " \"$@\"\n";
  const std::string flatpak_manifest =
      (app / "config/chromium/NativeMessagingHosts" / (host_name() + ".json")).string();
  struct row {
    const char* label;
    const char* browser;
    std::function<void()> plant;
    std::string line;
    bool relay_given = true;  // check --relay: what the copy is compared with
  };
  const std::vector<row> rows = {
      {"a copy replaced from inside the sandbox", "org.chromium.Chromium",
       [&] { write_file(copy, planted, fs::perms(0755)); },
       "org.chromium.Chromium: problem: the relay copy " + copy.string() +
           " differs from " + relay +
           " (replaced from inside the sandbox?): it is not run on the host; fix: "
           "corvanthel-register register --refresh --relay " + relay + "\n"},
      {"a copy replaced by a link", "org.chromium.Chromium",
       [&] {
         write_file(app / "evil", planted, fs::perms(0755));
         fs::remove(copy);
         fs::create_symlink(app / "evil", copy);
       },
       "org.chromium.Chromium: problem: the relay copy " + copy.string() +
           " cannot be compared with " + relay},
      {"the sandbox's manifest naming another program there", "org.chromium.Chromium",
       [&] {
         write_file(app / "evil", planted, fs::perms(0755));
         std::string text = read_file(flatpak_manifest);
         text.replace(text.find(copy.string()), copy.string().size(),
                      (app / "evil").string());
         write_file(flatpak_manifest, text);
       },
       "org.chromium.Chromium: problem: relay " + (app / "evil").string() +
           " lies in the Flatpak app folder " + app.string() +
           ", which its sandbox can write: it is not run on the host",
       false},
      {"a native browser's manifest naming the copy", "chromium",
       [&] {
         write_file(copy, planted, fs::perms(0755));
         write_file(user_manifest("chromium"),
                    make_manifest(browser_family::chromium, copy.string(), {chrome_id})
                        .dump());
       },
       "chromium: problem: relay " + copy.string() + " lies in the Flatpak app folder " +
           app.string() + ", which its sandbox can write: it is not run on the host",
       false},
  };
  start_daemon();
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    fs::remove_all(home_);
    fs::remove(mark);
    fs::create_directories(app);
    register_with("org.chromium.Chromium", relay);
    r.plant();
    relay_test::run_result checked = run(std::string("check --browser ") + r.browser +
                                         (r.relay_given ? " --relay " + relay : ""));
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find(r.line), std::string::npos) << checked.out;
    EXPECT_FALSE(fs::exists(mark)) << checked.out;
  }

  // The fix printed, run as printed, makes the copy the relay's again; check
  // then starts the relay it was copied from, and finds it sound.
  fs::remove_all(home_);
  fs::create_directories(app);
  register_with("org.chromium.Chromium", relay);
  write_file(copy, planted, fs::perms(0755));
  write_file(home_ / ".local/share/flatpak/overrides/org.chromium.Chromium",
             "[Context]\nfilesystems=xdg-run/corvanthel;\n");
  relay_test::run_result before = run("check --browser org.chromium.Chromium --relay " + relay);
  const std::string prefix = "; fix: corvanthel-register ";
  const std::size_t at = before.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << before.out;
  const std::size_t from = at + prefix.size();
  relay_test::run_result fixed = run(before.out.substr(from, before.out.find('\n', from) - from));
  EXPECT_EQ(fixed.status, 0) << fixed.out;
  EXPECT_EQ(read_file(copy), read_file(relay));
  relay_test::run_result after = run("check --browser org.chromium.Chromium --relay " + relay);
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_NE(after.out.find("org.chromium.Chromium: ok: the relay, started as "
                           "org.chromium.Chromium starts it, answers a ping"),
            std::string::npos)
      << after.out;
  EXPECT_FALSE(fs::exists(mark)) << after.out;
}

// A relay the safety rule rejects is never started (as root, one that is not
// root's never is), and its fix is a registration anew, never a chown that
// would make a stranger's file trusted.
TEST_F(Check, NeverStartsARelayItsSafetyRuleRejects) {
  if (!isolated()) GTEST_SKIP() << "needs root to plant another user's relay";
  start_daemon();
  const fs::path mark = root_ / "ran";
  struct row {
    const char* label;
    bool system;
    std::function<void(const fs::path&)> expose;
    std::string line;
    std::string fix;
  };
  const std::vector<row> rows = {
      {"writable by others", false,
       [](const fs::path& r) { fs::permissions(r, fs::perms(0777)); },
       "is writable by others", "chmod go-w "},
      {"another user's", false,
       [](const fs::path& r) { ASSERT_EQ(chown(r.c_str(), 1234, 1234), 0); },
       "belongs to uid 1234, not to you or root",
       "corvanthel-register register --refresh --relay "},
      {"another user's, system-wide", true,
       [](const fs::path& r) { ASSERT_EQ(chown(r.c_str(), 1234, 1234), 0); },
       "belongs to uid 1234, not root",
       "corvanthel-register register --refresh --system --relay "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    fs::remove(mark);
    fs::remove_all(home_);
    fs::create_directories(home_);
    const fs::path host = r.system ? fs::path("/opt/corvanthel-test/bin/wrapped")
                                   : root_ / "wrapped";
    system_relay();  // the folders a system registration needs
    fs::remove(host);
    write_file(host,
               "#!/bin/sh\ntouch " + mark.string() + "\nexec " + relay + " \"$@\"\n",
               fs::perms(0755));
    register_with("chromium", host.string(), r.system ? " --system" : "");
    r.expose(host);
    relay_test::run_result checked =
        run(std::string("check --browser chromium") + (r.system ? " --system" : ""));
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find("chromium: problem: relay " + host.string() + " " + r.line),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("; fix: " + r.fix), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("chown"), std::string::npos) << checked.out;
    EXPECT_FALSE(fs::exists(mark)) << checked.out;
    fs::remove(host);
  }
}

// flatpak is looked up once, the same way for what register runs or prints
// and for what check asks: in absolute PATH entries, run without a shell. One
// in a relative entry (a folder named after the working directory) is never
// run.
// Without flatpak here, its override files are read instead: a pipe put
// there (a sandbox granted the home can) cannot hold the check, and neither
// it nor a file past the bound grants anything; a link is followed, as
// flatpak follows it.
TEST_F(Check, APipeOrAHugeFlatpakOverrideFileCannotHoldTheCheck) {
  path_ = (root_ / "bin").string();  // no flatpak on it
  fs::create_directories(home_ / ".var/app/org.chromium.Chromium");
  relay_test::run_result wrote =
      run(std::string("register --browser org.chromium.Chromium --extension-id ") +
          chrome_id + " --relay " + relay);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  const fs::path file = home_ / ".local/share/flatpak/overrides/org.chromium.Chromium";
  const std::string grant = "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n";
  enum { pipe, huge, link } const cases[] = {pipe, huge, link};
  for (const auto how : cases) {
    SCOPED_TRACE(how == pipe ? "a pipe" : how == huge ? "a file past the bound" : "a link");
    fs::create_directories(file.parent_path());
    fs::remove(file);
    if (how == pipe) {
      ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
    } else if (how == huge) {
      write_file(file, grant + std::string(std::size_t{1} << 20, '#') + "\n");
    } else {
      write_file(root_ / "kept-overrides", grant);
      fs::create_symlink(root_ / "kept-overrides", file);
    }
    relay_test::run_result checked = run_argv(
        {"check", "--browser", "org.chromium.Chromium", "--relay", relay}, {}, {}, 10000);
    EXPECT_TRUE(checked.finished) << checked.out << checked.err;
    EXPECT_NE(checked.out.find(how == link ? "org.chromium.Chromium: ok: the sandbox may reach "
                                             "the daemon's socket folder, read-only"
                                           : "org.chromium.Chromium: problem: the sandbox is "
                                             "not granted the daemon's socket folder"),
              std::string::npos)
        << checked.out;
  }
}

TEST_F(Check, RunsFlatpakOnlyFromAnAbsolutePathEntry) {
  const fs::path mark = root_ / "flatpak-ran";
  write_file(root_ / "relative/flatpak",
             "#!/bin/sh\n/usr/bin/touch " + mark.string() +
                 "\nprintf '[Context]\\nfilesystems=xdg-run/corvanthel:ro;\\n'\n",
             fs::perms(0755));
  path_ = fs::relative(root_ / "relative", fs::current_path()).string();
  fs::create_directories(home_ / ".var/app/org.chromium.Chromium");
  relay_test::run_result wrote =
      run(std::string("register --browser org.chromium.Chromium --extension-id ") +
          chrome_id + " --relay " + relay);
  EXPECT_EQ(wrote.status, 0) << wrote.out << wrote.err;
  EXPECT_NE(wrote.out.find("org.chromium.Chromium: now run: flatpak override --user "),
            std::string::npos)
      << wrote.out;
  relay_test::run_result checked =
      run("check --browser org.chromium.Chromium --relay " + relay);
  EXPECT_NE(checked.out.find("org.chromium.Chromium: problem: the sandbox is not granted "
                             "the daemon's socket folder"),
            std::string::npos)
      << checked.out;
  EXPECT_FALSE(fs::exists(mark)) << checked.out;
}

}  // namespace
