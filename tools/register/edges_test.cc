// The edges of what check, register and unregister decide, a case each where
// one side of a bound, a byte or an owner tells a right answer from a near
// miss: the byte just past a rule, the file of exactly the size allowed, a
// reply that differs from another only in its text, a uid that is not root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "tests/support/process.h"
#include "tools/register/browsers.h"
#include "tools/register/files.h"
#include "tools/register/manifest.h"
#include "tools/register/probe.h"
#include "tools/register/register_testing.h"

namespace fs = std::filesystem;
using register_test::chrome_id;
using register_test::read_file;
using register_test::write_file;
using relay_test::run_result;

namespace {

const std::string relay = RELAY_TOOL;
constexpr uid_t stranger = 65534;
const std::string pref = "widget.use-xdg-desktop-portal.native-messaging";

class Edge : public register_test::Tool {
 public:
  fs::path runtime() const { return runtime_.path(); }
  std::string words(std::string text) const {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{root}", root_.string()},
          {"{home}", home_.string()},
          {"{runtime}", runtime_.path()},
          {"{pref}", pref}}) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }
  // Sets home_ before anything is planted in it.
  void move_home(const fs::path& home) {
    home_ = home;
    fs::create_directories(home_);
  }
};

// A host at file that answers the ping with one frame holding body (no "'"
// in it), then reads its input to the end as a relay does.
std::string frame_host(const fs::path& file, const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  unsigned char header[4];
  std::memcpy(header, &length, sizeof header);  // the machine's order, as a browser reads
  std::string octal;
  for (unsigned char byte : header) {
    char spelt[8];
    std::snprintf(spelt, sizeof spelt, "\\%03o", byte);
    octal += spelt;
  }
  write_file(file, "#!/bin/sh\nprintf '" + octal + "%s' '" + body + "'\ncat >/dev/null\n",
             fs::perms(0755));
  return file.string();
}

// A Chromium manifest naming path, as register writes it, in dir.
void chromium_manifest(const fs::path& dir, const std::string& path) {
  write_file(manifest_file(dir.string()),
             make_manifest(browser_family::chromium, path, {chrome_id}).dump());
}

const std::string flatpak_overrides =
    ".local/share/flatpak/overrides/org.chromium.Chromium";

void flatpak_chromium(Edge& t, const std::string& overrides) {
  fs::create_directories(t.home() / ".var/app/org.chromium.Chromium");
  t.register_with("org.chromium.Chromium", relay);
  write_file(t.home() / flatpak_overrides, overrides);
}

struct edge {
  const char* name;
  bool needs_root;  // plants under /etc
  std::function<void(Edge&)> plant;
  std::string args;                // after "check"
  std::vector<std::string> holds;  // each in the output, in this order
  std::string lacks;               // never in the output
  int status;
};

void PrintTo(const edge& e, std::ostream* os) { *os << e.name; }

const std::vector<edge>& edges() {
  static const std::vector<edge> rows = {
      // The daemon's line shows the first reply a relay brought, which is
      // the first browser's: the second one's says another thing.
      {"daemon_line_takes_the_first_reply",
       false,
       [](Edge& t) {
         t.register_with("chromium", frame_host(t.root() / "first",
                                                "{\"hv\":\"0.0.1-edge\",\"ok\":true,"
                                                "\"pong\":\"first\"}"));
         t.register_with("brave", relay);
       },
       "--browser chromium --browser brave",
       {"chromium: ok: the relay, started as chromium starts it, answers",
        "brave: ok: the relay, started as brave starts it, answers",
        "daemon: ok: answers at {runtime}/corvanthel/browser.sock (through the relay): "
        "{\"hv\":\"0.0.1-edge\",\"ok\":true,\"pong\":\"first\"}\n"},
       "",
       0},
      // DEL moves a terminal's cursor as any control does.
      {"del_is_escaped",
       false,
       [](Edge& t) {
         write_file(t.user_manifest("chromium"),
                    "{\"name\":\"org.corvanthel.relay\",\"type\":\"stdio\","
                    "\"path\":\"/nowhere/\\u007frelay\",\"allowed_origins\":"
                    "[\"chrome-extension://" +
                        std::string(chrome_id) + "/\"]}");
       },
       "--browser chromium",
       {"chromium: problem: ", ": relay /nowhere/\\x7frelay does not exist; fix: "},
       "\x7f",
       1},
      // A host that ended at once, with status 0, is said to have.
      {"exit_status_zero_is_said",
       false,
       [](Edge& t) {
         write_file(t.root() / "quits", "#!/bin/sh\nexit 0\n", fs::perms(0755));
         t.register_with("chromium", (t.root() / "quits").string());
       },
       "--browser chromium",
       {"chromium: problem: {root}/quits ended without answering (exit status 0)"},
       "",
       1},
      // A profiles.ini and prefs.js saved with CRLF: the default profile is
      // the one named (not the first found), its pref read as 0.
      {"crlf_profile_is_read_as_lf",
       false,
       [](Edge& t) {
         const fs::path root = t.home() / "snap/firefox/common/.mozilla/firefox";
         write_file(root / "aaaa.other/prefs.js", "user_pref(\"" + pref + "\", 1);\r\n");
         write_file(
             root / "zzzz.default-release/prefs.js",
             "// Mozilla User Preferences\r\n\r\nuser_pref(\"" + pref + "\", 0);\r\n");
         write_file(root / "profiles.ini",
                    "[General]\r\nStartWithLastProfile=1\r\n\r\n"
                    "[Profile1]\r\nName=other\r\nIsRelative=1\r\nPath=aaaa.other\r\n\r\n"
                    "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\n"
                    "Path=zzzz.default-release\r\nDefault=1\r\n");
         t.register_with("firefox-snap", relay);
       },
       "--browser firefox-snap",
       {"firefox-snap: problem: {pref} is 0 in "
        "{home}/snap/firefox/common/.mozilla/firefox/zzzz.default-release/prefs.js"},
       "aaaa.other",
       1},
      // A manifest of exactly the size a browser reads is read.
      {"manifest_of_exactly_the_bound",
       false,
       [](Edge& t) {
         t.register_with("chromium", relay);
         std::string text = read_file(t.user_manifest("chromium"));
         ASSERT_LT(text.size(), manifest_size_limit);
         text.insert(1, std::string(manifest_size_limit - text.size(), ' '));
         write_file(t.user_manifest("chromium"), text);
       },
       "--browser chromium",
       {"chromium: ok: ",
        "chromium: ok: the relay, started as chromium starts it, answers"},
       "larger than",
       0},
      // An origin of the right length whose last byte is not "/".
      {"origin_without_its_closing_slash",
       false,
       [](Edge& t) {
         write_file(t.user_manifest("chromium"),
                    "{\"name\":\"org.corvanthel.relay\",\"description\":\"relay\","
                    "\"path\":\"" +
                        relay +
                        "\",\"type\":\"stdio\",\"allowed_origins\":"
                        "[\"chrome-extension://" +
                        std::string(chrome_id) + "x\"]}");
       },
       "--browser chromium",
       {"chromium: problem: ", ": malformed entry \"chrome-extension://" +
                                   std::string(chrome_id) +
                                   "x\" in \"allowed_origins\"; fix: "},
       "answers a ping",
       1},
      // JSON a browser ignores as a policy file, being no object.
      {"policy_file_not_an_object",
       true,
       [](Edge& t) {
         write_file("/etc/chromium/policies/managed/list.json",
                    "[\"NativeMessagingUserLevelHosts\", false]\n");
         t.register_with("chromium", relay);
       },
       "--browser chromium",
       {"chromium: note: policy file /etc/chromium/policies/managed/list.json is not a "
        "JSON object; chromium ignores it"},
       "",
       0},
      // What flatpak override --nofilesystem writes takes the grant back.
      {"flatpak_negated_entry_is_no_grant",
       false,
       [](Edge& t) {
         flatpak_chromium(t,
                          "[Context]\nfilesystems=xdg-run/corvanthel:ro;"
                          "!xdg-run/corvanthel;\n");
       },
       "--browser org.chromium.Chromium --relay " RELAY_TOOL,
       {"org.chromium.Chromium: problem: the sandbox is not granted the daemon's socket "
        "folder"},
       "read-write",
       1},
      // Only the [Context] group grants folders; a later group's key of the
      // same name is another thing.
      {"flatpak_later_group_is_no_grant",
       false,
       [](Edge& t) {
         flatpak_chromium(t,
                          "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n\n"
                          "[Environment]\nfilesystems=xdg-run/corvanthel;\n");
       },
       "--browser org.chromium.Chromium --relay " RELAY_TOOL,
       {"org.chromium.Chromium: ok: the sandbox may reach the daemon's socket folder, "
        "read-only"},
       "read-write",
       0},
      // Only an error object ("ok":false) is busy: a reply that says so in
      // passing was answered.
      {"ok_true_state_busy_is_an_answer",
       false,
       [](Edge& t) {
         t.register_with("chromium", frame_host(t.root() / "says-busy",
                                                "{\"hv\":\"0.0.1-edge\",\"ok\":true,"
                                                "\"state\":\"busy\"}"));
       },
       "--browser chromium",
       {"chromium: ok: the relay, started as chromium starts it, answers",
        "daemon: ok: answers at {runtime}/corvanthel/browser.sock (through the relay): "
        "{\"hv\":\"0.0.1-edge\",\"ok\":true,\"state\":\"busy\"}"},
       "answers \"busy\"",
       0},
  };
  return rows;
}

class CheckEdge : public Edge, public testing::WithParamInterface<edge> {};

TEST_P(CheckEdge, TellsOneSideFromTheOther) {
  const edge& e = GetParam();
  if (e.needs_root && !isolated()) GTEST_SKIP() << "needs root for a private /etc";
  start_daemon();
  e.plant(*this);
  if (HasFatalFailure()) return;
  run_result checked = run_argv(pieces_of(words("check " + e.args), ' '));
  ASSERT_TRUE(checked.finished) << checked.out;
  EXPECT_EQ(checked.status, e.status) << checked.out << checked.err;
  std::size_t at = 0;
  for (const std::string& expected : e.holds) {
    const std::string line = words(expected);
    const std::size_t found = checked.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing, in order: " << line << "\n"
                                        << checked.out;
    if (found != std::string::npos) at = found;
  }
  if (!e.lacks.empty()) {
    EXPECT_EQ(checked.out.find(words(e.lacks)), std::string::npos) << checked.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckEdge, testing::ValuesIn(edges()),
                         [](const testing::TestParamInfo<edge>& info) {
                           return std::string(info.param.name);
                         });

// Many more relays than the old four are started at once: each host waits
// (at most 2.5 s) until all have started, and ends without answering if they
// do not.
TEST_F(Edge, StartsTwentyRelaysAtOnce) {
  start_daemon();
  constexpr int count = 20;
  const fs::path hosts = root_ / "hosts";
  std::vector<std::string> args = {"check"};
  for (int i = 0; i < count; ++i) {
    const fs::path host = hosts / (std::to_string(i) + "-relay");
    write_file(host,
               "#!/bin/sh\ndir=" + hosts.string() + "\n: >\"$dir/started-" +
                   std::to_string(i) +
                   "\"\n"
                   "started() { set -- \"$dir\"/started-*; echo $#; }\n"
                   "i=0\n"
                   "while [ \"$(started)\" -lt " +
                   std::to_string(count) +
                   " ]; do\n"
                   "  i=$((i + 1)); [ $i -le 50 ] || exit 3; sleep 0.05\n"
                   "done\n"
                   "exec " +
                   relay + " \"$@\"\n",
               fs::perms(0755));
    const fs::path dir = root_ / "d" / std::to_string(i);
    chromium_manifest(dir, host.string());
    args.insert(args.end(), {"--dir", dir.string()});
  }
  args.insert(args.end(), {"--family", "chromium"});
  run_result checked = run_argv(args);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  for (int i = 0; i < count; ++i) {
    const std::string dir = (root_ / "d" / std::to_string(i)).string();
    EXPECT_NE(checked.out.find(dir + ": ok: the relay, started as " + dir +
                               " starts it, answers"),
              std::string::npos)
        << dir << "\n"
        << checked.out;
  }
}

// A backslash beside a control byte in a fix's $'...' word is doubled: the
// pasted fix (bash reads $'...') names the very file it was about.
TEST_F(Edge, AQuotedFixKeepsABackslashBesideAControlByte) {
  move_home(root_ / "h\\\x1b\\n");
  const fs::path manifest = user_manifest("chromium");
  write_file(manifest,
             "{\"name\":\"org.corvanthel.relay\",\"type\":\"stdio\","
             "\"path\":\"/nowhere/relay\",\"allowed_origins\":"
             "[\"chrome-extension://" +
                 std::string(chrome_id) + "/\"]}");
  run_result checked = run("check --browser chromium");
  EXPECT_EQ(checked.status, 1) << checked.out;
  const std::string mark = "; fix: rm $'";
  const std::size_t from = checked.out.find(mark);
  ASSERT_NE(from, std::string::npos) << checked.out;
  const std::size_t end = checked.out.find("' && ", from);
  ASSERT_NE(end, std::string::npos) << checked.out;
  const std::string command = checked.out.substr(from + 7, end + 1 - from - 7);
  EXPECT_NE(command.find("h\\\\\\x1b\\\\n/"), std::string::npos) << command;
  run_result removed = relay_test::run({"/bin/bash", "-c", command}, env(), "", 10000);
  EXPECT_EQ(removed.status, 0) << command << "\n" << removed.err;
  EXPECT_FALSE(fs::exists(manifest)) << command;
  run_result again = run("check --browser chromium");
  EXPECT_NE(again.out.find("chromium: problem: not registered"), std::string::npos)
      << again.out;
}

// With --system, only root's relay and folders count, even for a user
// checking as themselves: a folder or relay of that user's own is refused.
TEST_F(Edge, SystemRefusesTheCallersOwnRelayAndFolder) {
  if (!isolated()) GTEST_SKIP() << "needs root for a private /etc and /opt";
  const fs::path theirs = "/opt/edge-theirs";
  fs::create_directories(theirs / "in-their-folder");
  copy_relay(theirs / "in-their-folder" / "corvanthel-relay");
  ASSERT_EQ(chown((theirs / "in-their-folder").c_str(), stranger, stranger), 0)
      << std::strerror(errno);
  copy_relay(theirs / "corvanthel-relay");
  ASSERT_EQ(chown((theirs / "corvanthel-relay").c_str(), stranger, stranger), 0)
      << std::strerror(errno);
  chromium_manifest(find_browser("chromium")->system_dir,
                    (theirs / "in-their-folder" / "corvanthel-relay").string());
  chromium_manifest(find_browser("brave")->system_dir,
                    (theirs / "corvanthel-relay").string());
  const std::string uid = std::to_string(stranger);
  run_result checked = run_argv(
      {"check", "--system", "--browser", "chromium", "--browser", "brave"}, {},
      {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("chromium: problem: folder " +
                             (theirs / "in-their-folder").string() +
                             " belongs to uid 65534, not root"),
            std::string::npos)
      << checked.out << checked.err;
  EXPECT_NE(
      checked.out.find("brave: problem: relay " + (theirs / "corvanthel-relay").string() +
                       " belongs to uid 65534, not root"),
      std::string::npos)
      << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("answers a ping"), std::string::npos) << checked.out;
}

// A folder record names folders register made above the manifest's; one
// beside it that only shares the start of its name is no such folder, and
// unregister leaves it.
TEST_F(Edge, UnregisterLeavesAFolderSharingOnlyANamePrefix) {
  register_with("chromium", relay);
  const fs::path dir = user_manifest("chromium").parent_path();
  const std::string record = record_file(dir.string());
  ASSERT_TRUE(fs::exists(record));
  const fs::path beside = dir.string().substr(0, dir.string().size() - 1);
  fs::create_directories(beside);
  write_file(record, read_file(record) + beside.string() + "\n");
  run_result removed = run("unregister --browser chromium");
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(user_manifest("chromium")));
  EXPECT_TRUE(fs::exists(beside)) << removed.out;
}

// The walk into a Flatpak app's folder, which its sandbox writes, never
// steps through "..": a path that names a folder outside by climbing out is
// neither opened nor made. (Unregister's record of folders cannot hand it
// one: only folders that hold the manifest's are taken from it, and those
// hold no "..". The walk is held to it on its own.)
TEST_F(Edge, TheConfinedWalkNeverStepsThroughDotDot) {
  const std::string app = (home_ / ".var/app/org.chromium.Chromium").string();
  fs::create_directories(app + "/config");
  fs::create_directories(home_ / ".var/app/outside");
  unique_fd folder;
  std::string at;
  EXPECT_EQ(open_below(app, app + "/config/../../outside", folder, &at), ELOOP);
  EXPECT_FALSE(folder.valid());
  EXPECT_EQ(at, app + "/config/..");
  std::vector<std::string> made;
  EXPECT_EQ(open_below(app, app + "/../made", folder, &at, &made, 0700), ELOOP);
  EXPECT_FALSE(folder.valid());
  EXPECT_TRUE(made.empty());
  EXPECT_FALSE(fs::exists(home_ / ".var/app/made"));
  // The same walk without "..": the folder opens.
  EXPECT_EQ(open_below(app, app + "/config", folder, &at), 0);
  EXPECT_TRUE(folder.valid());
}

// A host that sent part of a frame and then nothing is no relay on its way
// to "busy": check waits the first bound only, though a daemon listens.
TEST_F(Edge, APartFrameIsNotWaitedOnPastTheFirstBound) {
  start_daemon();
  write_file(root_ / "part", "#!/bin/sh\nprintf '\\100\\000'\ncat >/dev/null\n",
             fs::perms(0755));
  register_with("chromium", (root_ / "part").string());
  const std::int64_t started = now_ms();
  run_result checked = run("check --browser chromium");
  const std::int64_t took = now_ms() - started;
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_NE(checked.out.find("chromium: problem: " + (root_ / "part").string()),
            std::string::npos)
      << checked.out;
  EXPECT_GE(took, probe_bound_ms) << checked.out;
  EXPECT_LE(took, probe_bound_ms + 1200) << checked.out;
}

}  // namespace
