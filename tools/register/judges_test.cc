// The judges as values: what each makes of what was read, with no disk, no
// process and no user switched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/version.h"
#include "tools/register/browsers.h"
#include "tools/register/check.h"
#include "tools/register/confined.h"
#include "tools/register/findings.h"
#include "tools/register/files.h"
#include "tools/register/flatpak.h"
#include "tools/register/grant_record.h"
#include "tools/register/manifest.h"
#include "tools/register/observed.h"
#include "tools/register/policy.h"
#include "tools/register/probe.h"
#include "tools/register/repair.h"

namespace {

// Reduces findings to their kinds, in order and with repeats, so that one comparison checks which
// findings came, how many and in what order.
std::vector<finding_kind> kinds_of(const std::vector<finding>& found) {
  std::vector<finding_kind> kinds;
  for (const finding& f : found) kinds.push_back(f.kind);
  return kinds;
}

// The effective user id and the sudo flag choose one of three ways to run a command as root. User
// id 0 takes it as it stands, whatever the flag says; user 1000 gets sudo in front or, without
// sudo, words that say it needs root. The folder name with a space also checks that render quotes
// it.
TEST(Judges, RootIsAsIsThroughSudoOrSaid) {
  struct row {
    uid_t euid;
    bool sudo;
    root_way way;
    const char* fix;
    const char* before;
    const char* each;
  };
  const row rows[] = {
      {0, true, root_way::as_is, "chmod go-w '/a/My Apps'", "", ""},
      {0, false, root_way::as_is, "chmod go-w '/a/My Apps'", "", ""},
      {1000, true, root_way::sudo, "sudo chmod go-w '/a/My Apps'", "", "sudo "},
      {1000, false, root_way::said, "as root: chmod go-w '/a/My Apps'", "as root: ", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.euid) + (r.sudo ? " with sudo" : " without"));
    const root_way way = root_way_for(r.euid, r.sudo);
    EXPECT_EQ(way, r.way);
    EXPECT_EQ(render(as_root(fix::command({"chmod", "go-w", "/a/My Apps"}), way)), r.fix);
    // root_prefix gives the same choice in two parts: before stands once ahead of the whole fix,
    // sudo ahead of each command in it.
    EXPECT_EQ(root_prefix(way).before, r.before);
    EXPECT_EQ(root_prefix(way).sudo, r.each);
  }
  // Every command of a fix goes through sudo, its sentences stay.
  const fix two = fix::command({"rm", "/x"}).said(" or ").then({"true"});
  // A prefix put once at the front would leave the second command, true, without sudo.
  EXPECT_EQ(render(as_root(two, root_way::sudo)), "sudo rm /x or sudo true");
}

// judge_reply returns the outcome and hands back the version it read from hv. The relay's own
// states count when ok is false; the same word with ok true, as in the second busy row, is a
// daemon's answer. hv must be a string and come first, and a reply judged wrong gives an empty
// stamp.
TEST(Judges, AReplyIsTheRelaysStateADaemonsAnswerOrWrong) {
  struct row {
    const char* body;
    probe_outcome outcome;
    const char* stamp;
  };
  const row rows[] = {
      {R"({"hv":"1.2","ok":false,"state":"notrunning"})", probe_outcome::notrunning,
       "1.2"},
      {R"({"hv":"1.2","ok":false,"state":"busy"})", probe_outcome::busy, "1.2"},
      {R"({"hv":"1.2","ok":false,"state":"badrequest"})", probe_outcome::badrequest,
       "1.2"},
      {R"({"hv":"1.2","ok":true,"pong":true})", probe_outcome::answered, "1.2"},
      // A daemon's own refusal, passed on, is an answer.
      {R"({"hv":"1.2","ok":false,"state":"closed"})", probe_outcome::answered, "1.2"},
      {R"({"hv":"1.2","ok":true,"state":"busy"})", probe_outcome::answered, "1.2"},
      // Not stamped first, or not the relay's stamp: not this relay.
      {R"({"ok":true,"hv":"1.2"})", probe_outcome::wrong_answer, ""},
      {R"({"hv":12})", probe_outcome::wrong_answer, ""},
      {R"({"hv":"1.2",)", probe_outcome::wrong_answer, ""},
      {"", probe_outcome::wrong_answer, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    std::string stamp;
    EXPECT_EQ(judge_reply(r.body, stamp), r.outcome);
    EXPECT_EQ(stamp, r.stamp);
  }
}

// The result is what hidden holds and used lacks, in the order of hidden. A list in asked narrows
// it further: with hidden a, b, c and used b, an empty asked gives a and c, while asked c gives c.
// Empty therefore means no narrowing, not an empty result.
TEST(Judges, RefusedIdsAreTheHiddensTheUsedOneLacks) {
  struct row {
    std::vector<std::string> hidden, used, asked, refused;
  };
  const row rows[] = {
      {{"a", "b", "c"}, {"b"}, {}, {"a", "c"}},
      {{"a", "b", "c"}, {"b"}, {"c"}, {"c"}},
      {{"a", "b"}, {"a", "b"}, {}, {}},
      {{"a", "a", "b"}, {}, {}, {"a", "b"}},  // each once
      {{"a"}, {}, {"z"}, {}},                 // only those asked for count
      {{}, {"a"}, {}, {}},
  };
  for (const row& r : rows) EXPECT_EQ(refused_ids(r.hidden, r.used, r.asked), r.refused);
}

// Entries are compared by whole path parts. With the runtime folder /run/user/1000, the entry
// /run/user lies above /run/user/1000/corvanthel and grants it, while xdg-run/corvanthel-x merely
// starts with the same letters and grants nothing. An entry without a mode counts as read-write. A
// second [Context] group continues the first, so its entries are the later ones and win.
TEST(Judges, TheSocketGrantIsTheLastEntryThatReachesTheFolder) {
  const std::string run = "/run/user/1000";
  struct row {
    const char* permissions;
    std::string runtime;
    socket_grant grant;
  };
  const row rows[] = {
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro;\n", run, socket_grant::read_only},
      {"[Context]\nfilesystems=xdg-run/corvanthel;\n", run, socket_grant::read_write},
      {"[Context]\nfilesystems=xdg-run:ro;\n", run, socket_grant::read_only},
      {"[Context]\nfilesystems=/run/user/1000/corvanthel:rw;\n", run,
       socket_grant::read_write},
      {"[Context]\nfilesystems=/run/user;\n", run, socket_grant::read_write},
      {"[Context]\nfilesystems=xdg-run/other;\n", run, socket_grant::none},
      {"[Context]\nfilesystems=xdg-run/corvanthel-x;\n", run, socket_grant::none},
      // A later entry replaces an earlier one; "!" takes it back.
      {"[Context]\nfilesystems=xdg-run/corvanthel;xdg-run/corvanthel:ro;\n", run,
       socket_grant::read_only},
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro;!xdg-run/corvanthel;\n", run,
       socket_grant::none},
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro\n[Context]\nfilesystems=xdg-run;\n",
       run, socket_grant::read_write},
      // Only the [Context] group grants folders.
      {"[Environment]\nfilesystems=xdg-run/corvanthel;\n", run, socket_grant::none},
      // Without a runtime folder, only the grant by name is known.
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro;\n", "", socket_grant::read_only},
      {"[Context]\nfilesystems=xdg-run;\n", "", socket_grant::none},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.permissions);
    EXPECT_EQ(grant_in(r.permissions, r.runtime), r.grant);
  }
}

// The spellings home, host and ~ count alike, as long as writing is allowed: home:ro gives false.
// A later !home cancels an earlier home, and a group other than [Context] has no say.
TEST(Judges, TheHomeIsGrantedByHomeOrHostNotReadOnly) {
  struct row {
    const char* permissions;
    bool home;
  };
  const row rows[] = {
      {"[Context]\nfilesystems=home;\n", true},
      {"[Context]\nfilesystems=host;\n", true},
      {"[Context]\nfilesystems=~;\n", true},
      {"[Context]\nfilesystems=home:ro;\n", false},
      {"[Context]\nfilesystems=home;!home;\n", false},
      {"[Context]\nfilesystems=xdg-download;\n", false},
      {"[Session Bus Policy]\nfilesystems=home;\n", false},
  };
  for (const row& r : rows) EXPECT_EQ(home_in(r.permissions), r.home) << r.permissions;
}

// The folder asked about is .mozilla. A trailing slash makes no difference, .mozilla-old is
// another folder, and a single dot stands for the whole home and so covers it. A ! entry in a
// later [Context] group takes the earlier one back. The same name under filesystems does not
// persist anything.
TEST(Judges, AFolderIsKeptByAPersistentEntryForItOrAbove) {
  struct row {
    const char* permissions;
    bool kept;
  };
  const row rows[] = {
      {"[Context]\npersistent=.zen;\n", false},
      {"[Context]\npersistent=.zen;.mozilla;\n", true},
      {"[Context]\npersistent=.mozilla/\n", true},
      {"[Context]\npersistent=.mozilla;\n[Context]\npersistent=!.mozilla;\n", false},
      {"[Context]\npersistent=.mozilla-old;\n", false},
      {"[Context]\npersistent=.;\n", true},
      {"[Session Bus Policy]\npersistent=.mozilla;\n", false},
      {"[Context]\nfilesystems=.mozilla;\n", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(persisted_in(r.permissions, ".mozilla"), r.kept) << r.permissions;
}

// An app that keeps only some folders: the one holding its manifests must be
// persisted, by the command the fix gives.
TEST(Judges, AnAppsManifestFolderTheSandboxDoesNotKeepIsAProblem) {
  const browser_info& app = *find_browser("app.zen_browser.zen");
  // The last argument is the app's folder that holds the manifests; the fix names the part of it
  // below the app's own folder, .mozilla. This finding is expected ahead of those about the grant.
  const std::vector<finding> found = judge_sandbox(
      app, socket_grant::read_only, false, "/h/.var/app/app.zen_browser.zen/.mozilla");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].kind, finding_kind::sandbox_not_persisted);
  EXPECT_EQ(found[0].severity, level::problem);
  EXPECT_EQ(render(found[0].remedy),
            "flatpak override --user --persist=.mozilla app.zen_browser.zen");
  // Without that argument no folder is judged, which leaves the two findings of a sandbox with the
  // right grant.
  EXPECT_EQ(kinds_of(judge_sandbox(app, socket_grant::read_only, false)),
            (std::vector<finding_kind>{finding_kind::sandbox_granted,
                                       finding_kind::sandbox_cannot_launch}));
}

// The finding about the grant comes first and sandbox_cannot_launch follows, whatever was granted;
// access to the home adds a third. Read-write is a problem just as no grant is, and both get the
// same fix, the read-only override.
TEST(Judges, TheSandboxNeedsTheReadOnlyGrantAndCannotStartTheDaemon) {
  const browser_info& app = *find_browser("org.chromium.Chromium");
  using enum finding_kind;
  struct row {
    socket_grant grant;
    bool home;
    std::vector<finding_kind> kinds;
    level first;
  };
  const row rows[] = {
      {socket_grant::read_only,
       false,
       {sandbox_granted, sandbox_cannot_launch},
       level::ok},
      {socket_grant::none,
       false,
       {sandbox_not_granted, sandbox_cannot_launch},
       level::problem},
      {socket_grant::read_write,
       true,
       {sandbox_granted_read_write, sandbox_cannot_launch, sandbox_has_home},
       level::problem},
  };
  for (const row& r : rows) {
    const std::vector<finding> found = judge_sandbox(app, r.grant, r.home);
    EXPECT_EQ(kinds_of(found), r.kinds);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].severity, r.first);
    EXPECT_EQ(render(found[0].remedy),
              r.first == level::ok
                  ? ""
                  : "flatpak override --user "
                    "--filesystem=xdg-run/corvanthel:ro org.chromium.Chromium");
  }
}

// Feeds judge_probe made-up probe results and checks the whole finding. The meaning of count
// changes with the kind: milliseconds for an answer or a busy relay, whole seconds for no reply
// (3400 ms gives 3), the exit status for a relay that exited, the error number for one that did
// not start. A fix is the mend passed in, except for a busy relay, where the daemon is to be
// restarted.
TEST(Judges, APingsOutcomeIsItsFinding) {
  const browser_info& chromium = *find_browser("chromium");
  const fix mend = fix::command({"corvanthel-register", "register", "--refresh"});
  const std::string endpoint = "/run/user/1000/corvanthel/browser.sock";
  // Carries the tool's own host_version, so that the first row's stamp agrees and no
  // version_differs is added.
  const std::string reply = R"({"hv":")" + std::string(host_version) + R"(","ok":true})";
  using enum finding_kind;
  struct row {
    const char* name;
    probe_result probe;
    std::vector<finding_kind> kinds;
    std::int64_t count;
    // Text from the relay is cut before it is shown: 300 letters become 200, and of two stderr
    // lines the first is kept.
    std::string detail;
    std::string fix;
  };
  const std::string mended = render(mend);
  const row rows[] = {
      {"answered",
       {.outcome = probe_outcome::answered,
        .reply = reply,
        .stamp = host_version,
        .elapsed_ms = 7},
       {probe_answered},
       7,
       reply,
       ""},
      {"another version",
       {.outcome = probe_outcome::answered, .reply = "{}", .stamp = "0.0.1"},
       {probe_answered, version_differs},
       0,
       "{}",
       mended},
      // No daemon listens at endpoint to be resumed or ended.
      {"busy",
       {.outcome = probe_outcome::busy, .elapsed_ms = 12000},
       {relay_busy},
       12000,
       "",
       "restart the daemon"},
      {"badrequest",
       {.outcome = probe_outcome::badrequest},
       {relay_badrequest},
       0,
       "",
       mended},
      {"wrong",
       {.outcome = probe_outcome::wrong_answer, .reply = std::string(300, 'x')},
       {relay_wrong_answer},
       0,
       std::string(200, 'x'),
       mended},
      {"exited",
       {.outcome = probe_outcome::exited,
        .exit_status = 3,
        .stderr_text = "first\nsecond"},
       {relay_exited},
       3,
       "first",
       mended},
      {"silent",
       {.outcome = probe_outcome::no_reply, .elapsed_ms = 3400},
       {relay_no_reply},
       3,
       "",
       mended},
      {"not started",
       {.outcome = probe_outcome::not_started, .error = 13},
       {relay_not_started},
       13,
       "",
       mended},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<finding> found =
        judge_probe(chromium, "/r", r.probe, mend, endpoint);
    ASSERT_EQ(kinds_of(found), r.kinds);
    const finding& last = found.back();
    // path is the relay and other the socket it was to reach; both are looked for on the first
    // finding, whatever follows it.
    EXPECT_EQ(found.front().path, "/r");
    EXPECT_EQ(found.front().other, endpoint);
    // A version difference is added behind probe_answered, so front still carries the reply and
    // back the foreign stamp. With one finding both are the same element.
    if (r.kinds.size() == 1) {
      EXPECT_EQ(last.count, r.count);
      EXPECT_EQ(last.detail, r.detail);
    } else {
      EXPECT_EQ(found.front().detail, r.detail);
      EXPECT_EQ(last.detail, r.probe.stamp);
    }
    EXPECT_EQ(render(last.remedy), r.fix);
    EXPECT_EQ(last.severity, r.kinds.back() == probe_answered    ? level::ok
                             : r.kinds.back() == version_differs ? level::note
                                                                 : level::problem);
  }
  // No daemon can listen at a socket path this long: said, no fix here.
  const std::vector<finding> far =
      judge_probe(chromium, "/r", {.outcome = probe_outcome::notrunning}, mend,
                  "/" + std::string(200, 'd'));
  // A Unix socket address on Linux has room for 108 bytes of path. This path has 201, so
  // notrunning turns into notrunning_unreachable.
  EXPECT_EQ(kinds_of(far), std::vector<finding_kind>{notrunning_unreachable});
}

// Fills a host_policy by hand and expects the findings in the order blocked, ignored, unread. The
// allowlist file makes no finding of its own; its name goes into the fix for the block, as the
// place where the host has to be allowed.
TEST(Judges, APolicyBlocksOrIsIgnored) {
  const browser_info& chrome = *find_browser("chrome");
  host_policy policy;
  policy.blocked = true;
  policy.blocked_file = "/etc/opt/chrome/policies/managed/a.json";
  policy.allowlist_file = "/etc/opt/chrome/policies/managed/b.json";
  policy.ignored_files = {"/etc/opt/chrome/policies/managed/c.json"};
  policy.unread_files = {"/etc/opt/chrome/policies/managed/d.json"};
  const std::vector<finding> found = judge_policy(chrome, policy);
  ASSERT_EQ(kinds_of(found),
            (std::vector<finding_kind>{finding_kind::policy_blocked,
                                       finding_kind::policy_file_ignored,
                                       finding_kind::policy_file_unread}));
  EXPECT_EQ(found[0].severity, level::problem);
  EXPECT_EQ(found[0].path, policy.blocked_file);
  EXPECT_NE(render(found[0].remedy)
                .find("NativeMessagingAllowlist in " + policy.allowlist_file),
            std::string::npos);
  EXPECT_EQ(found[1].severity, level::note);
  EXPECT_EQ(found[1].path, policy.ignored_files[0]);
  EXPECT_EQ(found[2].severity, level::note);
  EXPECT_EQ(found[2].path, policy.unread_files[0]);
  EXPECT_EQ(found[2].count, std::int64_t{4} << 20);
  EXPECT_TRUE(judge_policy(chrome, host_policy{}).empty());
}

// Places in reading order: the user's manifest first, marked false, then two system-wide ones,
// marked true. The tests below rely on that order when /etc/a.json is to win over /etc/b.json.
browser_places three_reads() {
  browser_places places;
  places.reads = {{"/h/u.json", false}, {"/etc/a.json", true}, {"/etc/b.json", true}};
  return places;
}

// Keeps a pointer to browser and no copy, so browser must outlive the result. Callers pass what
// find_browser returned; fields not set here keep their defaults.
running_browser running(const browser_info& browser, pid_t pid) {
  running_browser process;
  process.pid = pid;
  process.browser = &browser;
  return process;
}

// A running browser reads its own folder's manifest first, then the first
// system-wide one there.
TEST(Judges, ARunningBrowserReadsItsOwnManifestElseTheFirstSystemOne) {
  const browser_places places = three_reads();
  struct row {
    std::set<std::string> present;
    const char* reads;
  };
  const row rows[] = {
      {{"/own.json", "/etc/a.json"}, "/own.json"},
      {{"/etc/a.json", "/etc/b.json"}, "/etc/a.json"},
      {{"/etc/b.json"}, "/etc/b.json"},
      // The user folder check judged is not the one this process reads.
      {{"/h/u.json"}, ""},
      {{}, ""},
  };
  for (const row& r : rows) {
    // Whether a file is there is asked through a callback, so a set of names is enough and no disk
    // is touched. The process's own manifest is passed apart from places, whose user entry is
    // skipped: /h/u.json alone gives an empty result.
    const std::string read = manifest_read(
        "/own.json", places, [&](const std::string& f) { return r.present.contains(f); });
    EXPECT_EQ(read, r.reads) << r.present.size();
  }
}

// running_registration is told which manifest the browser reads, empty for none. Empty makes a
// problem whose path is the manifest missing from dir and whose fix comes from a callback;
// /etc/b.json makes an ok without a fix. In both cases other lists the system-wide files and count
// holds the pid.
TEST(Judges, ARunningBrowserWithoutItsManifestIsToldToRegisterItsFolder) {
  const browser_info& chromium = *find_browser("chromium");
  running_browser process = running(chromium, 42);
  process.home = "/h";
  const browser_places places = three_reads();
  std::vector<std::string> fixed_for;
  // The callbacks show which fix was asked for: folder stores the ids it was given in fixed_for,
  // while browser returns a word that would turn up in the rendered fix. fixed_for is captured by
  // reference and so has to be declared first.
  const register_fixes fixes = {
      .browser = [](const std::vector<std::string>&) { return fix::sentence("browser"); },
      .folder = [&](const std::string& dir, browser_family, const std::vector<std::string>& ids) {
        fixed_for = ids;
        return fix::sentence("folder " + dir);
      }};
  const std::string dir = "/d/NativeMessagingHosts";
  struct row {
    const char* used;
    level severity;
    finding_kind kind;
    std::string path;
    const char* fix;
  };
  const row rows[] = {
      {"", level::problem, finding_kind::running_unregistered, manifest_file(dir),
       "folder /d/NativeMessagingHosts"},
      {"/etc/b.json", level::ok, finding_kind::running_registered, "/etc/b.json", ""},
  };
  for (const row& r : rows) {
    // Cleared for each row, since the ok row must show that no fix was asked for and the row
    // before it has filled the list.
    fixed_for.clear();
    const finding f =
        running_registration(chromium, process, places, dir, r.used, {"ID1"}, fixes);
    EXPECT_EQ(f.severity, r.severity) << r.used;
    EXPECT_EQ(f.kind, r.kind) << r.used;
    EXPECT_EQ(f.path, r.path);
    EXPECT_EQ(f.other, "/etc/a.json, /etc/b.json");
    EXPECT_EQ(f.detail, "HOME=/h");
    EXPECT_EQ(f.count, 42);
    EXPECT_EQ(render(f.remedy), r.fix);
    EXPECT_EQ(fixed_for, r.used[0] ? std::vector<std::string>{}
                                   : std::vector<std::string>{"ID1"});
  }
  // A sandbox's folder is no --dir registration's: it is started with its own.
  const browser_info& flatpak = *find_browser("org.chromium.Chromium");
  fixed_for.clear();
  const finding f = running_registration(flatpak, running(flatpak, 43), places, dir, "",
                                         {"ID1"}, fixes);
  EXPECT_EQ(f.kind, finding_kind::running_unregistered);
  EXPECT_EQ(render(f.remedy),
            "quit org.chromium.Chromium and start it with its own profile, whose folder is "
            "registered, not /d/NativeMessagingHosts");
  EXPECT_TRUE(fixed_for.empty());
}

// Two steps are checked. answering_elsewhere picks a candidate where a daemon listens, passing
// over empty ones and the one the relay looks at already. running_endpoint_finding then weighs
// where the browser's relays look against this tool's own endpoint and that answer, and makes a
// finding or none.
TEST(Judges, ARunningBrowsersRelaysAreSentWhereADaemonAnswers) {
  const std::set<std::string> listening = {"/r/b/corvanthel/browser.sock",
                                           "/tmp/corvanthel-u/corvanthel/browser.sock"};
  auto listens = [&](const std::string& at) { return listening.contains(at); };
  struct row {
    std::vector<std::string> candidates;
    const char* answers;
  };
  const row answering[] = {
      {{"/r/a/corvanthel/browser.sock", "/r/b/corvanthel/browser.sock"},
       "/r/b/corvanthel/browser.sock"},
      // Where it looks already is no other place.
      {{"/looks", "", "/tmp/corvanthel-u/corvanthel/browser.sock"},
       "/tmp/corvanthel-u/corvanthel/browser.sock"},
      {{"/r/a/corvanthel/browser.sock"}, ""},
  };
  for (const row& r : answering)
    EXPECT_EQ(answering_elsewhere("/looks", r.candidates, listens), r.answers);
  EXPECT_EQ(answering_elsewhere("/r/b/corvanthel/browser.sock",
                                {"/r/b/corvanthel/browser.sock"}, listens),
            "");

  const browser_info& chromium = *find_browser("chromium");
  running_browser process = running(chromium, 7);
  process.xdg_runtime_dir = "/r/x";
  struct said {
    const char* looks;
    const char* answers;
    bool any;
    level severity;
    const char* other;
    const char* fix_has;
  };
  const char* const here = "/r/a/corvanthel/browser.sock";
  // When the browser looks at here and no other place answers, there is no finding. When it looks
  // elsewhere and no daemon answers, a note names here. A daemon answering at another place makes
  // it a problem, even if the browser looks at here, and other is then that daemon's socket. For
  // the socket under /tmp/corvanthel-u the fix is to start the browser without XDG_RUNTIME_DIR.
  const said cases[] = {
      {here, "", false, level::note, "", ""},
      {"/r/x/corvanthel/browser.sock", "", true, level::note, here,
       "with XDG_RUNTIME_DIR=/r/a "},
      {"/r/x/corvanthel/browser.sock", "/r/b/corvanthel/browser.sock", true,
       level::problem, "/r/b/corvanthel/browser.sock", "with XDG_RUNTIME_DIR=/r/b "},
      {here, "/tmp/corvanthel-u/corvanthel/browser.sock", true, level::problem,
       "/tmp/corvanthel-u/corvanthel/browser.sock", "again without XDG_RUNTIME_DIR ("},
  };
  for (const said& c : cases) {
    SCOPED_TRACE(std::string(c.looks) + " " + c.answers);
    const std::optional<finding> f =
        running_endpoint_finding(chromium, process, c.looks, here, c.answers);
    // A wrong presence ends the test, because f is dereferenced further down; the case that
    // expects no finding goes on to the next.
    ASSERT_EQ(f.has_value(), c.any);
    if (!f) continue;
    EXPECT_EQ(f->kind, finding_kind::running_endpoint_differs);
    EXPECT_EQ(f->severity, c.severity);
    EXPECT_EQ(f->path, c.looks);
    EXPECT_EQ(f->other, c.other);
    EXPECT_EQ(f->through_relay, c.answers[0] != '\0');
    EXPECT_EQ(f->detail, "XDG_RUNTIME_DIR=/r/x");
    EXPECT_NE(render(f->remedy).find(c.fix_has), std::string::npos) << render(f->remedy);
  }
  // An unset variable is told apart from a set one: detail then says unset instead of giving a
  // value.
  process.xdg_runtime_dir.reset();
  EXPECT_EQ(running_endpoint_finding(chromium, process, "/x", here, "")->detail,
            "XDG_RUNTIME_DIR unset");
}

// Register's entry leaves the override file and nothing else does: its
// line goes when empty, the group when it has no key left.
TEST(Judges, UnregisterTakesOutRegistersGrantEntryAlone) {
  struct row {
    const char* bytes;
    bool removed;
    const char* out;
  };
  // The text left over is compared byte for byte. In the third row the empty item between two
  // semicolons goes along with the entry, and home gains a closing semicolon. In the fifth the
  // blank line after [Context] goes with the group, so [Environment] comes first, and its last
  // line still has no newline.
  const row rows[] = {
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro;\n", true, ""},
      {"[Context]\nfilesystems=home;xdg-run/corvanthel:ro;\n", true,
       "[Context]\nfilesystems=home;\n"},
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro;;home\nshared=network;\n", true,
       "[Context]\nfilesystems=home;\nshared=network;\n"},
      // Only the first of two: the other was the user's own.
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro;xdg-run/corvanthel:ro;\n", true,
       "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n"},
      {"[Context]\nfilesystems=xdg-run/corvanthel:ro;\n\n[Environment]\nA=1", true,
       "[Environment]\nA=1"},
      {"[Session Bus Policy]\norg.a=talk\n\n[Context]\nfilesystems=xdg-run/corvanthel:ro\n",
       true, "[Session Bus Policy]\norg.a=talk\n\n"},
      // The entry outside [Context], or another mode of it, is not register's.
      {"[Environment]\nfilesystems=xdg-run/corvanthel:ro;\n", false, "-"},
      {"[Context]\nfilesystems=xdg-run/corvanthel;\n", false, "-"},
      {"", false, "-"},
  };
  for (const row& r : rows) {
    // The dash shows whether out was written: a row that removes nothing must leave it, whereas an
    // empty string is a real result, that of a file with nothing left in it.
    std::string out = "-";
    EXPECT_EQ(without_grant_entry(r.bytes, out), r.removed) << r.bytes;
    EXPECT_EQ(out, r.out) << r.bytes;
  }
}

TEST(Judges, AGrantIsRestoredEditedOrGoneAsTheFileWasLeft) {
  using enum withdrawal::kind;
  // The file as register left it, against which each row's now is compared. The same bytes mean
  // restored; other bytes that still hold the entry mean edited, with the new content in put; no
  // entry, or no file, means gone and nothing to write.
  const std::string granted = "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n";
  struct row {
    override_state now;
    withdrawal::kind what;
    bool put;
    bool present;
    const char* bytes;
  };
  const row rows[] = {
      {{.known = true, .present = true, .bytes = granted}, restored, false, false, ""},
      {{.known = true, .present = true, .bytes = granted + "shared=ipc;\n"}, edited, true,
       true, "[Context]\nshared=ipc;\n"},
      // Nothing left, the blank lines gone with the group: no file.
      {{.known = true, .present = true, .bytes = granted + "\n\n"}, edited, true, false,
       ""},
      {{.known = true, .present = true, .bytes = "[Context]\nshared=ipc;\n"}, gone, false,
       false, ""},
      {{.known = true, .present = false, .bytes = ""}, gone, false, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.now.bytes);
    const grant_undo undo = grant_undo_for(granted, r.now);
    EXPECT_EQ(undo.what, r.what);
    ASSERT_EQ(undo.put.has_value(), r.put);
    if (!undo.put) continue;
    EXPECT_TRUE(undo.put->known);
    EXPECT_EQ(undo.put->present, r.present);
    EXPECT_EQ(undo.put->bytes, r.bytes);
  }
}

// prefs.js as Firefox reads it: a ";" in a string or a comment ends nothing.
TEST(Judges, APrefsFileSplitsAtSemicolonsOutsideStringsAndComments) {
  struct row {
    const char* text;
    std::vector<std::string> statements;
  };
  const row rows[] = {
      {"pref(\"a\", 1);pref(\"b\", 2);", {"pref(\"a\", 1)", "pref(\"b\", 2)"}},
      {"pref(\"a;b\", 'x;y');", {"pref(\"a;b\", 'x;y')"}},
      {"pref(\"a\\\";\", 1);", {"pref(\"a\\\";\", 1)"}},
      {"// x;\npref(1);", {" pref(1)"}},
      {"# x;\npref(1);", {"pref(1)"}},
      {"/* ; */pref(1);", {" pref(1)"}},
      {"/* a **/x;", {" x"}},
      {"a/b;", {"a/b"}},
      {"pref(1)", {}},
  };
  for (const row& r : rows) EXPECT_EQ(statements_of(r.text), r.statements) << r.text;
}

// The folder /r and the text of the ini file are passed in, so nothing is read. An install group's
// Default holds a path and wins over a profile with Default=1: a.one is marked, yet c.three is the
// result. Relative paths are joined to /r; /abs/p and a profile with IsRelative=0 are taken as
// they are. A marked profile without a Path gives nothing, and the unmarked one after it does not
// take its place.
TEST(Judges, TheStartedProfileIsTheInstallsDefaultElseTheMarkedOne) {
  struct row {
    const char* ini;
    const char* profile;
  };
  const row rows[] = {
      {"[Profile0]\nPath=a.one\nDefault=1\n", "/r/a.one"},
      {"[Profile0]\nPath=a.one\n[Profile1]\nPath=b.two\nDefault=1\n", "/r/b.two"},
      {"[Profile0]\nPath=a.one\nDefault=1\n[Install4F96]\nDefault=c.three\n", "/r/c.three"},
      {"[Install4F96]\nDefault=/abs/p\n", "/abs/p"},
      {"[Profile0]\r\nIsRelative=0\r\nPath=/abs/q\r\nDefault=1\r\n", "/abs/q"},
      {"[Profile0]\nPath=a.one\nDefault=0\n", ""},
      // Default= outside a profile or install group marks nothing.
      {"[General]\nDefault=1\nPath=x\n", ""},
      {"[Profile0]\nDefault=1\n[Profile1]\nPath=b.two\n", ""},
  };
  for (const row& r : rows) EXPECT_EQ(default_profile_of("/r", r.ini), r.profile) << r.ini;
}

// Unregister removes only the folders a registration made there: the
// folder itself, those above it and those named beside it, innermost first,
// and in a sandbox's folder nothing outside it.
TEST(Judges, UnregisterRemovesOnlyTheRecordedFoldersItMayInnermostFirst) {
  const std::string dir = "/h/.var/app/A/config/chromium/NativeMessagingHosts";
  struct row {
    std::vector<std::string> recorded;
    std::vector<std::string> also;
    std::string confine;
    std::vector<std::string> removed;
  };
  // The first row records the folders out of order and expects them from dir outward, since a
  // folder can be removed as empty only after those inside it. In the last row /h/.var/app/AB
  // shares its first letters with the sandbox's folder but lies outside it, and /h/.var/app/A/../x
  // climbs out of it, so neither is removed, although the first is named in also.
  const row rows[] = {
      {{"/h/.var/app/A/config/chromium", dir, "/h/.var/app/A/config"},
       {},
       "",
       {dir, "/h/.var/app/A/config/chromium", "/h/.var/app/A/config"}},
      // Neither above dir nor named: a record's other entries stay.
      {{"/etc", "/h/.var/app/A/other", dir}, {}, "", {dir}},
      {{"/h/.var/app/A/other"}, {"/h/.var/app/A/other"}, "", {"/h/.var/app/A/other"}},
      // Within a sandbox's folder: not it, nothing above it.
      {{dir, "/h/.var/app/A", "/h/.var", "/h/.var/app/A/config"},
       {"/h/.var"},
       "/h/.var/app/A",
       {dir, "/h/.var/app/A/config"}},
      {{"/h/.var/app/AB/config", "/h/.var/app/A/../x"}, {"/h/.var/app/AB/config"},
       "/h/.var/app/A",
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.confine + " " + std::to_string(r.recorded.size()));
    EXPECT_EQ(recorded_to_remove(r.recorded, dir, r.also, r.confine), r.removed);
  }
}

// Builds a confinement by hand, with no profile on disk. The pref's file is named when the pref
// was set and left empty otherwise, so a value that was read can be told from a default. The proxy
// pref keeps its default until a caller changes it.
confinement confined_with(int value, bool set, const char* profile, bool portal) {
  confinement c;
  c.applies = true;
  c.pref.value = value;
  c.pref.set = set;
  c.pref.profile = profile;
  c.pref.file = set ? std::string(profile) + "/prefs.js" : "";
  c.profiles = "/h/snap/firefox/common/.mozilla/firefox";
  c.portal = portal;
  return c;
}

// A confined Firefox's portal pref: on, the snap's default, off or unset;
// only a snap with no way to the host is a problem, and its fix turns the
// pref on.
TEST(Judges, TheConfinedFirefoxsPrefIsOnOffOrUnsetAndASnapsFixTurnsItOn) {
  const browser_info& snap = *find_browser("firefox-snap");
  const browser_info& flatpak = *find_browser("org.mozilla.firefox");
  struct row {
    const browser_info* browser;
    confinement c;
    finding_kind kind;
    level severity;
    const char* other;
    const char* fix;
  };
  // set tells a written value from a missing one: 0 is off when set and unset otherwise, and 2
  // without set is the snap's default. With an empty profile the fix starts Firefox first and
  // leaves PROFILE to be filled in. The same pref turned off is a problem for the snap and a note
  // for the Flatpak.
  const row rows[] = {
      {&snap, confined_with(1, true, "/p", true), finding_kind::portal_pref_on, level::ok,
       "/p", ""},
      {&snap, confined_with(2, false, "/p", true), finding_kind::portal_pref_snap_default,
       level::ok, "/p", ""},
      {&snap, confined_with(0, true, "/p", false), finding_kind::portal_pref_off,
       level::problem, "/p",
       "echo 'user_pref(\"widget.use-xdg-desktop-portal.native-messaging\", 1);' >> "
       "/p/user.js"},
      {&snap, confined_with(0, false, "", false), finding_kind::no_profile_yet,
       level::problem, "/h/snap/firefox/common/.mozilla/firefox",
       "start Firefox once to make its profile, then: echo "
       "'user_pref(\"widget.use-xdg-desktop-portal.native-messaging\", 1);' >> "
       "PROFILE/user.js"},
      // The proxy's pref is the way there: a note, no fix.
      {&snap, confined_with(0, false, "/p", true), finding_kind::portal_pref_unset,
       level::note, "/p", ""},
      {&flatpak, confined_with(0, true, "/p", false), finding_kind::portal_pref_off,
       level::note, "/p", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.browser->name) + " " + std::to_string(r.c.pref.value) +
                 (r.c.pref.set ? " set" : ""));
    const finding f = pref_finding(*r.browser, r.c);
    EXPECT_EQ(f.kind, r.kind);
    EXPECT_EQ(f.severity, r.severity);
    // other names the profile or, while there is none, the folder in which it will be made.
    EXPECT_EQ(f.other, r.other);
    EXPECT_EQ(f.count, r.c.pref.value);
    EXPECT_EQ(render(f.remedy), r.fix);
  }
}

// why_not is empty when the bus was reached, and a version of 0 means that nothing answered under
// that name.
bus_answer bus(const char* why_not, unsigned portal, unsigned proxy) {
  bus_answer answer;
  answer.why_not = why_not;
  answer.portal_version = portal;
  answer.proxy_version = proxy;
  return answer;
}

// What answers on the bus counts only when Firefox asks it, and a Flatpak
// needs leave to talk to the proxy.
TEST(Judges, TheBusAnswersOnlyForTheWayFirefoxAsks) {
  using enum finding_kind;
  const browser_info& snap = *find_browser("firefox-snap");
  const browser_info& flatpak = *find_browser("org.mozilla.firefox");
  struct row {
    const browser_info* browser;
    bus_answer bus;
    int portal_pref, proxy_pref;
    bool may_talk;
    std::vector<finding_kind> kinds;
    const char* first_fix;
  };
  // Two prefs say whom Firefox asks, two versions say who answers, and the findings come from
  // where they meet. If Firefox asks the portal and just the proxy answers, the fix turns the
  // proxy pref on; the other way round it installs the proxy; with neither there the result is
  // no_portal. An unreachable bus is reported alone.
  const row rows[] = {
      {&snap, bus("no bus", 0, 0), 1, 0, true, {bus_unreachable},
       "run check in your desktop session, where Firefox runs"},
      {&snap, bus("", 1, 0), 1, 0, true, {portal_answers, portal_asks_user}, ""},
      {&snap, bus("", 1, 1), 1, 1, true,
       {portal_answers, proxy_answers, portal_asks_user}, ""},
      {&flatpak, bus("", 0, 1), 0, 1, true, {proxy_answers}, ""},
      {&flatpak, bus("", 0, 1), 0, 1, false, {proxy_answers, proxy_not_granted}, ""},
      {&snap, bus("", 0, 1), 0, 1, false, {proxy_answers}, ""},
      {&snap, bus("", 0, 1), 1, 0, true, {bus_asked_other},
       "echo 'user_pref(\"widget.use-xdg-desktop-portal.native-messaging-proxy\", 1);' >> "
       "/p/user.js"},
      {&snap, bus("", 1, 0), 0, 1, true, {bus_asked_other},
       "install xdg-native-messaging-proxy and log in again (Firefox asks the proxy)"},
      {&snap, bus("", 0, 0), 1, 1, true, {no_portal},
       "install xdg-native-messaging-proxy (or, on Ubuntu, its xdg-desktop-portal, which "
       "has the WebExtensions portal) and log in again"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.browser->name) + " portal " +
                 std::to_string(r.bus.portal_version) + " proxy " +
                 std::to_string(r.bus.proxy_version));
    confinement c = confined_with(r.portal_pref, true, "/p", true);
    c.proxy.value = r.proxy_pref;
    bool asked = false;
    // The leave to talk is looked up through a callback, so that judge_bus can do without the
    // lookup; asked records whether it was made.
    const std::vector<finding> found = judge_bus(*r.browser, r.bus, c, [&] {
      asked = true;
      return r.may_talk;
    });
    ASSERT_EQ(kinds_of(found), r.kinds);
    EXPECT_EQ(render(found[0].remedy), r.first_fix);
    if (found.back().kind == proxy_not_granted) {
      EXPECT_EQ(render(found.back().remedy),
                "flatpak override --user --talk-name=org.freedesktop.NativeMessagingProxy "
                "org.mozilla.firefox");
    }
    // Asked only of a Flatpak the proxy answers for.
    EXPECT_EQ(asked, r.browser == &flatpak && r.proxy_pref != 0 && r.bus.proxy_version != 0);
  }
}

// --fix runs a printed fix only when the kind's fix is safe and every
// command in it is its own register (not --system), the Flatpak grant as
// register gives it, or a stopped daemon resumed; each command once.
TEST(Judges, FixRunsOnlyTheSafeCommandsOfSafeKindsOnce) {
  using enum finding_kind;
  using kind = runnable_command::kind;
  const std::vector<std::string> reg = {"corvanthel-register", "register", "--browser",
                                        "chromium", "--extension-id",
                                        "abcdefghijklmnopabcdefghijklmnop"};
  const std::vector<std::string> grant = {"flatpak", "override", "--user",
                                          "--filesystem=xdg-run/corvanthel:ro",
                                          "org.chromium.Chromium"};
  // Pairs a kind with a fix, because runnable_fixes judges both: a good register command under
  // policy_blocked is still refused.
  auto with = [](finding_kind k, fix remedy) {
    finding f;
    f.kind = k;
    f.remedy = std::move(remedy);
    return f;
  };
  // Copies of the accepted commands with one change in each: --system added, the id replaced by
  // the word ID, the :ro mode left off the grant. The rows below expect none of them to be run.
  std::vector<std::string> system = reg;
  system.push_back("--system");
  std::vector<std::string> placeholder = reg;
  placeholder.back() = "ID";
  std::vector<std::string> read_write = grant;
  read_write[3] = "--filesystem=xdg-run/corvanthel";
  const std::string me = std::to_string(getpid());  // running, not stopped
  struct row {
    const char* name;
    std::vector<finding> found;
    bool system;
    std::vector<kind> kinds;
  };
  // The same register command is accepted or refused by what surrounds it: true for system bars
  // it, and so do words beside it. A fix may hold two commands of different kinds, and two
  // findings with the same command give one. The process named by me belongs to this user but is
  // running, so there is nothing to resume.
  const row rows[] = {
      {"register", {with(not_registered, fix::command(reg))}, false, {kind::own_register}},
      {"as root", {with(not_registered, fix::command(reg))}, true, {}},
      {"--system", {with(not_registered, fix::command(system))}, false, {}},
      {"a placeholder", {with(not_registered, fix::command(placeholder))}, false, {}},
      {"not a safe kind", {with(policy_blocked, fix::command(reg))}, false, {}},
      {"words beside it", {with(not_registered, fix::sentence("if so, ").then(reg))}, false, {}},
      {"the grant", {with(sandbox_not_granted, fix::command(grant))}, false,
       {kind::flatpak_grant}},
      {"another grant", {with(sandbox_not_granted, fix::command(read_write))}, false, {}},
      {"a grant and a register", {with(manifest_defects, fix::command(reg).then(grant))},
       false, {kind::own_register, kind::flatpak_grant}},
      {"one command once",
       {with(not_registered, fix::command(reg)), with(hides_system, fix::command(reg))},
       false, {kind::own_register}},
      {"a running process", {with(daemon_stuck, fix::sentence("end it: ").then({"kill", "-CONT", me}))},
       false, {}},
      {"pid 1", {with(daemon_stuck, fix::command({"kill", "-CONT", "1"}))}, false, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<runnable_command> commands =
        runnable_fixes(r.found, "corvanthel-register", r.system);
    std::vector<kind> kinds;
    for (const runnable_command& c : commands) kinds.push_back(c.what);
    EXPECT_EQ(kinds, r.kinds);
    // What is to be run must equal reg or grant word for word. app is filled in for a grant, with
    // the name of the app it is for, and stays empty for a register.
    for (const runnable_command& c : commands) {
      EXPECT_EQ(c.argv, c.what == kind::flatpak_grant ? grant : reg);
      EXPECT_EQ(c.app, c.what == kind::flatpak_grant ? "org.chromium.Chromium" : "");
    }
  }
  // A stopped process of this user's is resumed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  kill(child, SIGSTOP);
  int status = 0;
  // WUNTRACED makes waitpid return once the child has stopped and not just when it has ended.
  // Without this wait the child could still be running when runnable_fixes looks at it, and the
  // command would be refused.
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  const std::vector<runnable_command> resumed = runnable_fixes(
      {with(daemon_stuck,
            fix::sentence("end it: ").then({"kill", "-CONT", std::to_string(child)}))},
      "corvanthel-register", false);
  // The child is killed and reaped before the checks, because a failing ASSERT leaves the test at
  // once and would leave the child behind. SIGKILL ends a stopped process without its being
  // resumed first.
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].what, kind::resume);
  EXPECT_EQ(resumed[0].pid, child);
}

}  // namespace
