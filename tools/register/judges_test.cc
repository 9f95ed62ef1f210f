// The judges as values: what each makes of what was read, with no disk, no
// process and no user switched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/version.h"
#include "tools/register/browsers.h"
#include "tools/register/check.h"
#include "tools/register/findings.h"
#include "tools/register/flatpak.h"
#include "tools/register/policy.h"
#include "tools/register/probe.h"

namespace {

std::vector<finding_kind> kinds_of(const std::vector<finding>& found) {
  std::vector<finding_kind> kinds;
  for (const finding& f : found) kinds.push_back(f.kind);
  return kinds;
}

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
    EXPECT_EQ(root_prefix(way).before, r.before);
    EXPECT_EQ(root_prefix(way).sudo, r.each);
  }
  // Every command of a fix goes through sudo, its sentences stay.
  const fix two = fix::command({"rm", "/x"}).said(" or ").then({"true"});
  EXPECT_EQ(render(as_root(two, root_way::sudo)), "sudo rm /x or sudo true");
}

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
  const std::vector<finding> found = judge_sandbox(
      app, socket_grant::read_only, false, "/h/.var/app/app.zen_browser.zen/.mozilla");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].kind, finding_kind::sandbox_not_persisted);
  EXPECT_EQ(found[0].severity, level::problem);
  EXPECT_EQ(render(found[0].remedy),
            "flatpak override --user --persist=.mozilla app.zen_browser.zen");
  EXPECT_EQ(kinds_of(judge_sandbox(app, socket_grant::read_only, false)),
            (std::vector<finding_kind>{finding_kind::sandbox_granted,
                                       finding_kind::sandbox_cannot_launch}));
}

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

TEST(Judges, APingsOutcomeIsItsFinding) {
  const browser_info& chromium = *find_browser("chromium");
  const fix mend = fix::command({"corvanthel-register", "register", "--refresh"});
  const std::string endpoint = "/run/user/1000/corvanthel/browser.sock";
  const std::string reply = R"({"hv":")" + std::string(host_version) + R"(","ok":true})";
  using enum finding_kind;
  struct row {
    const char* name;
    probe_result probe;
    std::vector<finding_kind> kinds;
    std::int64_t count;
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
    EXPECT_EQ(found.front().path, "/r");
    EXPECT_EQ(found.front().other, endpoint);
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
  EXPECT_EQ(kinds_of(far), std::vector<finding_kind>{notrunning_unreachable});
}

TEST(Judges, APolicyBlocksOrIsIgnored) {
  const browser_info& chrome = *find_browser("chrome");
  host_policy policy;
  policy.blocked = true;
  policy.blocked_file = "/etc/opt/chrome/policies/managed/a.json";
  policy.allowlist_file = "/etc/opt/chrome/policies/managed/b.json";
  policy.ignored_files = {"/etc/opt/chrome/policies/managed/c.json"};
  const std::vector<finding> found = judge_policy(chrome, policy);
  ASSERT_EQ(kinds_of(found),
            (std::vector<finding_kind>{finding_kind::policy_blocked,
                                       finding_kind::policy_file_ignored}));
  EXPECT_EQ(found[0].severity, level::problem);
  EXPECT_EQ(found[0].path, policy.blocked_file);
  EXPECT_NE(render(found[0].remedy)
                .find("NativeMessagingAllowlist in " + policy.allowlist_file),
            std::string::npos);
  EXPECT_EQ(found[1].severity, level::note);
  EXPECT_EQ(found[1].path, policy.ignored_files[0]);
  EXPECT_TRUE(judge_policy(chrome, host_policy{}).empty());
}

}  // namespace
