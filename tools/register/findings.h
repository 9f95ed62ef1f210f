// What check finds, as values: each finding has a level, a kind and the
// facts it is about; its words come from describe, and its fix is commands
// (each an argv, shell-quoted when printed) and sentences. Two renderers write
// them: text, a line as each is decided, and JSON, an object a browser at a
// time, so that a check cut short has already said what it found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/register/probe.h"
#include "tools/register/relay_safety.h"
#include "tools/register/trust.h"

enum class level { ok, note, problem };

// "ok", "note", "problem", as the report spells them.
const char* level_name(level l);

// A word as a POSIX shell reads it back unchanged: as it is when it holds
// only characters no shell treats specially, else in single quotes; one that
// holds control characters (C0, DEL, or C1 such as U+009B CSI in UTF-8) as
// $'...' with each of their bytes spelt \xHH (bash, zsh and POSIX 2024
// shells read that form), so that none reaches the terminal raw.
std::string shell_quoted(const std::string& word);

// What a user does about a finding: steps said in order. A step is a command
// (its argv) or a sentence; two commands in a row are joined with "&&".
struct fix {
  struct step {
    std::vector<std::string> argv;  // a command, when not empty
    std::string text;               // else words, as they are
  };
  std::vector<step> steps;

  static fix command(std::vector<std::string> argv) { return fix().then(std::move(argv)); }
  static fix sentence(std::string text) { return fix().said(std::move(text)); }
  fix& then(std::vector<std::string> argv) {
    steps.push_back({std::move(argv), ""});
    return *this;
  }
  fix& said(std::string text) {
    steps.push_back({{}, std::move(text)});
    return *this;
  }
  fix& and_then(const fix& more) {
    steps.insert(steps.end(), more.steps.begin(), more.steps.end());
    return *this;
  }
  bool empty() const { return steps.empty(); }
};

// How a command that needs root is given to whoever runs check: as it is
// (they are root), through sudo (on their PATH), or said to be run as root.
enum class root_way { as_is, sudo, said };
root_way root_way_for(uid_t euid, bool have_sudo);
// For this process: its effective uid, and sudo on PATH.
root_way root_way_here();

// remedy as root runs it, the way given.
fix as_root(fix remedy, root_way way = root_way_here());
// What says "run it as root" in a sentence that holds a command: "" for
// root, "sudo " with sudo, else "as root: " goes before it.
struct root_words {
  std::string before;  // before the whole sentence's command
  std::string sudo;    // before each command in it
};
root_words root_prefix(root_way way = root_way_here());

// The fix as a user pastes it.
std::string render(const fix& remedy);

enum class finding_kind {
  // Where the browser looks, and what it finds there.
  user_level_ignored,   // path: the user's manifest; other: the policy file;
                        // ids: those it alone allows, refused
  passed_over,          // path: a manifest Firefox skips; detail: why
  policy_blocked,       // path: the file that blocks the host
  policy_file_ignored,  // path: a policy file that is not a JSON object
  policy_file_unread,   // path: a policy file larger than check reads; count: that limit
  not_registered,       // detail: the files looked at, "" when none
  hides_system,         // path: the user's manifest; other: the system-wide one;
                        // ids: those the hidden one allows and the user's refuses
  hides_user,           // path: the manifest used; other: a user's one read later
  manifest_unreadable,  // path; detail: why
  manifest_defects,     // path; detail: the defects said; foreign
  registered,           // path; other: the relay; ids: those allowed; system, foreign
  relay_unsafe,         // exposure
  not_started,          // refused: why what the manifest names is not started
  // The relay started as the browser starts it.
  probe_answered,       // count: ms; detail: the reply
  version_differs,      // path: the relay; detail: its version
  notrunning_sandboxed,
  notrunning_launchable,  // count: ms
  notrunning_no_daemon,
  notrunning_unreachable,  // the socket path is too long for any daemon
  relay_busy,           // other: the endpoint
  relay_badrequest,     // path: the relay
  relay_wrong_answer,   // path; detail: what came back
  relay_exited,         // path; count: exit status or -1; detail: its complaint
  relay_no_reply,       // path; count: seconds waited
  relay_not_started,    // path; count: errno
  // A Flatpak app's sandbox.
  sandbox_granted,
  sandbox_not_granted,
  sandbox_granted_read_write,
  sandbox_cannot_launch,
  sandbox_has_home,  // it is granted the whole home
  sandbox_not_persisted,  // path: the folder of its home its manifests are in,
                          // which the sandbox does not keep; detail: its name
  // A confined browser.
  snap_cannot_host,  // detail: why, and what to use instead
  portal_pref_on,     // path: the file setting it; other: the profile; count: value;
                      // detail: where the relay runs otherwise
  portal_pref_off,    // the same, set to 0
  portal_pref_unset,  // other: the profile; detail
  portal_pref_snap_default,  // other: the profile, or the profiles folder when
                             // none is made yet; count: the default, 2
  no_profile_yet,     // other: the profiles folder; detail
  bus_unreachable,   // detail: why
  portal_answers,    // count: its version
  proxy_answers,     // count: its version
  no_portal,
  portal_asks_user,
  proxy_pref_on,      // path: the file setting it; count: its value
  bus_asked_other,    // detail: the pref Firefox would need to ask what answers
  proxy_not_granted,  // a Flatpak app may not talk to the proxy
  // What the browser itself has installed and runs with; source: where seen.
  extension_not_allowed,    // ids: those the manifest allows; detail: those
                            // installed with native messaging, and where
  extension_installed,      // path: the profile; detail: the extension
  extension_disabled,       // the same, disabled there
  extension_not_installed,  // detail: the id asked about; other: those installed
                            // with native messaging, "" for none
  running_unregistered,     // path: the manifest it reads; other: the system-wide
                            // ones; detail: what decides its folder; count: PID
  running_registered,       // path: the manifest it uses; detail; count: PID
  running_endpoint_differs,  // path: where its relay looks; other: where a daemon
                             // answers (through_relay) or this environment's
                             // relay looks; detail: its XDG_RUNTIME_DIR; count: PID
  config_home_relative,     // detail: the variable, said; path: the folder read
                            // below the working folder; other: the one checked
  system_dir_elsewhere,     // path: the system folder the browser reads, "" when
                            // not known; other: the one --system writes; detail:
                            // what says so
  // The daemon, asked directly.
  endpoint_too_long,
  daemon_answers_through_relay,  // other: the endpoint; detail: the reply
  daemon_stuck,                  // other: the endpoint; count: seconds; through_relay
  daemon_answers,                // other; detail
  daemon_launchable,             // other
  daemon_missing,                // other
  daemon_elsewhere,              // other: where it answers; path: the endpoint
  daemon_folder_squatted,        // path: a folder on the way; count: its owner; other
  two_daemons,  // path: the endpoint, count: its daemon's PID; other: another
                // endpoint, detail: its daemon's PID
  // The whole selection.
  none_registered,  // system
};

struct finding {
  level severity = level::ok;
  finding_kind kind = finding_kind::registered;
  std::string browser = {};  // the browser it is about, for its words
  std::string path = {};
  std::string other = {};
  std::string detail = {};
  std::int64_t count = 0;
  bool system = false;
  bool foreign = false;  // a manifest not written by corvanthel-register
  bool through_relay = false;
  std::vector<std::string> ids = {};  // extension ids
  relay_exposure exposure = {};
  refusal refused = {};
  fix remedy = {};
  // Where the fact was seen: a profile's file, a running browser; "" for
  // what the folders and files at hand say.
  std::string source = {};
};

// The finding's words, without its level or fix.
std::string describe(const finding& f);

// What a finding of each kind holds, by name: the JSON report gives each of
// these beside the line's words, under the name of what it holds for that
// kind (a finding's count is milliseconds for one kind, an errno for
// another). The schema file check-report.schema.json lists the same.
enum class fact { path, other, detail, count, system, foreign, through_relay, ids, exposure,
                  refused };
struct named_fact {
  fact what;
  const char* name;
};
struct kind_facts {
  const char* name;  // the kind as the JSON report spells it
  std::vector<named_fact> facts;
};
kind_facts facts_of(finding_kind kind);

// Every kind, in declaration order (none_registered stays the last).
std::vector<finding_kind> every_finding_kind();

// The version of the JSON report's keys, its "schema": a new number when a
// key goes or changes meaning, not when one is added.
inline constexpr int report_schema = 1;

// One line of the JSON report: level, kind, text, the kind's facts and, with
// a fix, fix as text and, when it is commands only, fix_argv (each an argv).
nlohmann::json json_line(const finding& f);

// What the JSON report says of a browser beside its lines.
struct browser_summary {
  std::string name;
  browser_family family = browser_family::chromium;
  std::string flatpak_app;  // "" for a native browser
  bool registered = false;
  std::string manifest;  // the one used, when registered
  bool system = false;   // it is a system-wide one
  std::optional<probe_result> probe;
};

// Writes a check's findings as they come: begin a subject, its lines, then
// end it; findings about the whole selection; then the exit status.
class renderer {
 public:
  virtual ~renderer() = default;
  virtual void begin(const std::string& subject) = 0;
  virtual void line(const finding& f) = 0;
  virtual void end_browser(const browser_summary& summary, bool works) = 0;
  virtual void end_daemon(const std::string& endpoint, bool works) = 0;
  virtual void general(const finding& f) = 0;
  virtual void finish(int status) = 0;
};

// "SUBJECT: LEVEL: WORDS; fix: FIX", a line as each finding comes.
class text_renderer : public renderer {
 public:
  void begin(const std::string& subject) override { subject_ = subject; }
  void line(const finding& f) override;
  void end_browser(const browser_summary&, bool) override {}
  void end_daemon(const std::string&, bool) override {}
  void general(const finding& f) override;
  void finish(int) override {}

 private:
  std::string subject_;
};

// {"browsers":[...],"daemon":{...},"general":[...],"status":N}, written a
// browser at a time.
class json_renderer : public renderer {
 public:
  json_renderer();
  void begin(const std::string& subject) override;
  void line(const finding& f) override;
  void end_browser(const browser_summary& summary, bool works) override;
  void end_daemon(const std::string& endpoint, bool works) override;
  void general(const finding& f) override;
  void finish(int status) override;

 private:
  nlohmann::json lines_ = nlohmann::json::array();
  nlohmann::json general_ = nlohmann::json::array();
  int browsers_ = 0;
};
