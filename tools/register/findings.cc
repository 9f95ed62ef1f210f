#include "tools/register/findings.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

#include "common/common.h"
#include "common/version.h"
#include "tools/register/confined.h"
#include "tools/register/files.h"
#include "tools/register/manifest.h"
#include "tools/register/places.h"

using nlohmann::json;

namespace {

// JSON text of value; bytes that are not UTF-8 (a host's noise) become U+FFFD
// rather than an exception.
std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// "a, b, c", or none when there is no id.
std::string listed(const std::vector<std::string>& ids, const char* none) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text.empty() ? none : text;
}

std::string error_text(int error) {
  const char* name = strerrorname_np(error);
  return std::string(std::strerror(error)) + " (" +
         (name ? name : "errno " + std::to_string(error)) + ")";
}

// How many bytes at text[at] a terminal takes as a control: a C0 byte or
// DEL (1), or a C1 control spelt in UTF-8, U+0080 to U+009F (2: U+009B is
// CSI, U+009D OSC); 0 for a byte shown as it is.
std::size_t control_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  if (byte == 0xc2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (control_at(text, i) != 0) return true;
  return false;
}

std::string hex_escape(char c) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
}

// text as one line a terminal shows as it is: each control (a manifest may
// hold ESC, CR or a C1 CSI) spelt \xHH a byte.
std::string escaped(const std::string& text) {
  if (!has_control(text)) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = control_at(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    for (std::size_t end = i + n; i < end; ++i) out += hex_escape(text[i]);
  }
  return out;
}

// Straight to the descriptor, after anything the shared code left in cout:
// nothing waits in a buffer for a check that is killed.
void put(const std::string& text) {
  std::cout.flush();
  (void)write_all(1, text.data(), text.size());
}

}  // namespace

const char* level_name(level l) {
  return l == level::ok ? "ok" : l == level::note ? "note" : "problem";
}

std::string shell_quoted(const std::string& word) {
  static constexpr char plain[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
  if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
  if (has_control(word)) {
    // Raw, they would reach the terminal: $'...' spells them as escapes.
    std::string quoted = "$'";
    for (std::size_t i = 0; i < word.size();) {
      const std::size_t n = control_at(word, i);
      for (std::size_t end = i + n; i < end; ++i) quoted += hex_escape(word[i]);
      if (n != 0) continue;
      const char c = word[i++];
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "'";
  }
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string render(const fix& remedy) {
  std::string text;
  bool after_command = false;
  for (const fix::step& step : remedy.steps) {
    if (step.argv.empty()) {
      text += step.text;
      after_command = false;
      continue;
    }
    if (after_command) text += " && ";
    // Two appends: GCC 12 at -O3 takes "" + a temporary for an overlapping copy.
    for (std::size_t i = 0; i < step.argv.size(); ++i) {
      if (i > 0) text += ' ';
      text += shell_quoted(step.argv[i]);
    }
    after_command = true;
  }
  return text;
}

root_way root_way_for(uid_t euid, bool have_sudo) {
  return euid == 0 ? root_way::as_is : have_sudo ? root_way::sudo : root_way::said;
}

root_way root_way_here() { return root_way_for(geteuid(), !find_program("sudo").empty()); }

root_words root_prefix(root_way way) {
  switch (way) {
    case root_way::as_is: return {};
    case root_way::sudo: return {"", "sudo "};
    case root_way::said: return {"as root: ", ""};
  }
  return {};
}

fix as_root(fix remedy, root_way way) {
  if (way == root_way::as_is) return remedy;
  if (way == root_way::sudo) {
    for (fix::step& step : remedy.steps)
      if (!step.argv.empty()) step.argv.insert(step.argv.begin(), "sudo");
    return remedy;
  }
  fix said = fix::sentence("as root: ");
  return said.and_then(remedy);
}

namespace {

// The ids a hiding user manifest lacks, which the browser then refuses.
std::string hidden_refused(const finding& f) {
  if (f.ids.empty()) return "";
  return " but does not allow " + listed(f.ids, "") +
         ", which the system-wide one allows: " + f.browser + " refuses " +
         (f.ids.size() == 1 ? "it" : "them");
}

// How a relay that never answered ended, and what it wrote.
std::string exit_words(const finding& f) {
  return (f.count >= 0 ? " (exit status " + std::to_string(f.count) + ")" : "") +
         (f.detail.empty() ? "" : ": " + f.detail);
}

std::string asked_other_words(const finding& f) {
  if (f.detail == proxy_pref_name)
    return std::string(
               "the native-messaging proxy answers on the session bus, but Firefox asks "
               "the WebExtensions portal, which does not; it asks the proxy only when ") +
           proxy_pref_name + " is set";
  return std::string(
             "the WebExtensions portal answers on the session bus, but Firefox asks the "
             "native-messaging proxy (") +
         proxy_pref_name + "), which does not";
}

// What else is installed, where that was seen, and for an add-on id (an @ or
// braces) that Firefox lists one loaded from about:debugging nowhere a
// profile keeps.
std::string not_installed_words(const finding& f) {
  return (f.other.empty() ? "" : "; installed with native messaging: " + f.other) +
         (f.source.empty() ? "" : " (seen in " + f.source + ")") +
         (f.detail.find_first_of("@{") == std::string::npos
              ? ""
              : "; an add-on loaded for the session from about:debugging is not listed "
                "there");
}

}  // namespace

std::string describe(const finding& f) {
  using enum finding_kind;
  const std::string owner = f.foreign ? " (not written by corvanthel-register)" : "";
  const std::string n = std::to_string(f.count);
  switch (f.kind) {
    case user_level_ignored:
      return f.path +
             " is ignored: the managed policy NativeMessagingUserLevelHosts is false in " +
             f.other + ", so only system-wide manifests count" +
             (f.ids.empty() ? ""
                            : "; " + f.browser + " refuses " + listed(f.ids, "") +
                                  ", which only it allows");
    case passed_over:
      return f.path + " is " + f.detail + "; " + f.browser + " passes over it";
    case policy_blocked:
      return "the managed policy NativeMessagingBlocklist in " + f.path + " blocks " +
             host_name();
    case policy_file_ignored:
      return "policy file " + f.path + " is not a JSON object; " + f.browser +
             " ignores it";
    case policy_file_unread:
      return "policy file " + f.path + " is larger than " + std::to_string(f.count >> 20) +
             " MiB, more than check reads: what it says of " + host_name() +
             " is not judged";
    case not_registered:
      return "not registered (no " + (f.detail.empty() ? "manifest folder" : f.detail) +
             ")";
    case hides_system:
      return "the user's " + f.path + " hides the system-wide " + f.other + " (" +
             f.browser + " reads the user's first)" + hidden_refused(f);
    case hides_user:
      return f.path + " hides " + f.other + " (" + f.browser + " reads " + f.path +
             " first and uses it as it is)";
    case manifest_unreadable:
      return f.path + " is " + f.detail;
    case manifest_defects:
      return f.path + owner + ": " + f.detail;
    case registered:
      return (f.system ? "registered system-wide: " : "") + f.path + owner + " -> " +
             f.other + ", allowing " + listed(f.ids, "no extension");
    case relay_unsafe:
      return describe(f.exposure);
    case not_started:
      return describe(f.refused) + (f.refused.manifest ? ": what it names is not started"
                                                       : ": it is not run on the host");
    case probe_answered:
      return "the relay, started as " + f.browser + " starts it, answers a ping in " + n +
             " ms: " + f.detail;
    case version_differs:
      return f.path + " is version " + f.detail + ", this command's is " + host_version;
    case notrunning_sandboxed:
      return "the relay answers \"notrunning\": no daemon runs, and a sandboxed browser "
             "cannot start one";
    case notrunning_launchable:
      return "the relay answers in " + n +
             " ms (\"notrunning\": no daemon yet; an \"open\" request starts " +
             launch_path + ")";
    case notrunning_no_daemon:
      return std::string("the relay answers \"notrunning\": no daemon runs, and ") +
             launch_path +
             " is missing, so none can be started (the daemon is a separate program)";
    case notrunning_unreachable:
      return "the relay answers \"notrunning\": no daemon can be reached at a socket "
             "path this long, nor started there (see the daemon's line)";
    case relay_busy:
      return "the relay answers \"busy\": the daemon at " + f.other +
             " took the ping but did not answer";
    case relay_badrequest:
      return f.path +
             " answered \"badrequest\" to a well-formed ping: it is not this relay";
    case relay_wrong_answer:
      return f.path + " is not the relay: it answered " + dumped(json(f.detail));
    case relay_exited:
      return f.path + " ended without answering" + exit_words(f);
    case relay_no_reply:
      return f.path + " gave no answer within " + n + " s";
    case relay_not_started:
      return f.path + " did not start: " + error_text(static_cast<int>(f.count));
    case snap_cannot_host:
      return f.detail;
    case portal_pref_on:
      return std::string(portal_pref_name) + " is " + n + " in " + f.path +
             ": Firefox asks the portal for the host, which then runs outside its "
             "confinement from the host's manifest";
    case portal_pref_off:
      return std::string(portal_pref_name) + " is " + n + " in " + f.path + ": " + f.detail;
    case portal_pref_unset:
      return std::string(portal_pref_name) + " is not set in " + f.other +
             " (Firefox's default, 0): " + f.detail;
    case portal_pref_snap_default:
      return std::string(portal_pref_name) + " is not set in " + f.other +
             ": the snap's Firefox makes its default " + n +
             " (the portal, inside a snap), so it asks the portal for the host";
    case no_profile_yet:
      return "no Firefox profile in " + f.other + " yet, so " + portal_pref_name +
             " is Firefox's default, 0: " + f.detail;
    case bus_unreachable:
      return "cannot ask the session bus for the portal: " + f.detail;
    case portal_answers:
      return std::string("the WebExtensions portal answers on the session bus (") +
             portal_bus_name + ", version " + n + ")";
    case proxy_answers:
      return std::string("the native-messaging proxy answers on the session bus (") +
             proxy_bus_name + ", version " + n + ")";
    case no_portal:
      return std::string("neither the WebExtensions portal (") + portal_bus_interface +
             ") nor the native-messaging proxy (" + proxy_bus_name +
             ") answers on the session bus: Firefox has no way to the host";
    case proxy_pref_on:
      return std::string(proxy_pref_name) + " is " + n + " in " + f.path +
             ": Firefox asks the native-messaging proxy for the host, which then runs "
             "outside its confinement from the host's manifest";
    case bus_asked_other:
      return asked_other_words(f);
    case proxy_not_granted:
      return std::string("the sandbox may not talk to ") + proxy_bus_name +
             " on the session bus (--talk-name), so Firefox cannot ask the proxy";
    case portal_asks_user:
      return "the first time the extension connects, you are asked once to allow it "
             "(flatpak permissions webextensions lists the answer); the host's relay runs "
             "outside the sandbox, so an \"open\" request can start the daemon";
    case sandbox_granted:
      return "the sandbox may reach the daemon's socket folder, read-only "
             "(xdg-run/corvanthel:ro)";
    case sandbox_granted_read_write:
      return "the sandbox is granted the daemon's socket folder read-write "
             "(xdg-run/corvanthel): it could remove the daemon's socket, bind its own in "
             "its place and read and answer every other browser's requests";
    case sandbox_not_granted:
      return "the sandbox is not granted the daemon's socket folder (xdg-run/corvanthel)";
    case sandbox_cannot_launch:
      return std::string("a sandboxed browser cannot start ") + launch_path +
             ": the daemon must already run on the host (an \"open\" request then finds "
             "it)";
    case sandbox_has_home:
      return "the sandbox is granted the whole home (--filesystem=home or host): nothing "
             "in the home is protected from it, the relay and its manifests neither";
    case sandbox_not_persisted:
      return "the sandbox keeps no " + f.detail + " of its own: " + f.path +
             ", where its manifests are, never reaches it (the app's packaging "
             "manifest persists other folders only)";
    case extension_not_allowed:
      return "no extension the manifest allows is installed (allowed: " +
             listed(f.ids, "") + "; installed with native messaging: " + f.detail +
             "): " + f.browser + " refuses them (seen in " + f.source + ")";
    case extension_installed:
      return f.detail + " is installed and enabled in " + f.path + " (seen in " +
             f.source + ")";
    case extension_disabled:
      return f.detail + " is installed in " + f.path +
             " but disabled: it cannot connect (seen in " + f.source + ")";
    case extension_not_installed:
      return f.detail + " is not installed in any profile of " + f.browser +
             not_installed_words(f);
    case running_unregistered:
      return f.browser + " running as PID " + n + " (" + f.detail + ") reads " + f.path +
             ", which is not there" +
             (f.other.empty() ? "" : ", nor is any system-wide one (" + f.other + ")") +
             ": it does not find the host";
    case running_registered:
      return f.browser + " running as PID " + n + " (" + f.detail + ") reads " + f.path;
    case running_endpoint_differs:
      return f.browser + " running as PID " + n + " (" + f.detail +
             ") starts relays that look for the daemon at " + f.path +
             (f.through_relay
                  ? ", but the daemon answers at " + f.other
                  : ", not at " + f.other +
                        ", where a relay started with this environment looks");
    case config_home_relative:
      return f.detail + " in this environment: " + f.browser + " started from it reads " +
             f.path + " below its working folder, not " + f.other +
             ", which is checked here";
    case system_dir_elsewhere:
      return f.browser + " on NixOS (" + f.detail + ") reads its system-wide manifests from " +
             (f.path.empty() ? std::string("$MOZ_SYSTEM_DIR/native-messaging-hosts, which "
                                           "its wrapper sets")
                             : f.path) +
             ", not " + f.other + ": --system does not reach it; register without --system";
    case endpoint_too_long:
      return "the socket path from XDG_RUNTIME_DIR is too long";
    case daemon_answers_through_relay:
      return "answers at " + f.other + " (through the relay): " + f.detail;
    case daemon_stuck:
      return f.other + " took a ping" + (f.through_relay ? " through the relay" : "") +
             " but gave no answer in " + n + " s (the relay answers \"busy\")";
    case daemon_answers:
      return "answers at " + f.other + ": " + f.detail;
    case daemon_launchable:
      return "not running at " + f.other + "; an \"open\" request starts " + launch_path;
    case daemon_missing:
      return "not running at " + f.other + ", and " + launch_path +
             " is missing, so the relay cannot start it: the daemon is a separate "
             "program, not part of the relay's package";
    case daemon_elsewhere:
      return "a daemon takes connections at " + f.other + ", not at " + f.path +
             ", where a relay started with this environment looks (XDG_RUNTIME_DIR "
             "decides)";
    case daemon_folder_squatted:
      return "folder " + f.path + " belongs to uid " + n +
             ", not to you: no daemon of yours can listen at " + f.other +
             " (the relay refuses it too)";
    case two_daemons:
      return "two daemons answer: PID " + n + " at " + f.path + " and PID " + f.detail +
             " at " + f.other +
             "; browsers started with another XDG_RUNTIME_DIR reach the "
             "other one, and neither knows the other's state";
    case none_registered:
      return std::string("no browser has the relay registered") +
             (f.system ? " system-wide" : " for this user or system-wide");
  }
  return "";
}

kind_facts facts_of(finding_kind kind) {
  using enum finding_kind;
  using enum fact;
  // The relay a probe started, and the daemon's socket it was started for.
  const named_fact relay = {path, "relay"};
  const named_fact endpoint = {other, "endpoint"};
  // A Firefox profile's portal pref: its file, the profile (or the folder
  // of profiles when there is none yet), its value, what follows from it.
  const std::vector<named_fact> pref = {
      {path, "pref_file"}, {other, "profile"}, {count, "value"}, {detail, "consequence"}};
  switch (kind) {
    case user_level_ignored:
      return {"user_level_ignored",
              {{path, "manifest"}, {other, "policy_file"}, {ids, "refused_ids"}}};
    case passed_over:
      return {"passed_over", {{path, "manifest"}, {detail, "why"}}};
    case policy_blocked:
      return {"policy_blocked", {{path, "policy_file"}}};
    case policy_file_ignored:
      return {"policy_file_ignored", {{path, "policy_file"}}};
    case policy_file_unread:
      return {"policy_file_unread", {{path, "policy_file"}, {count, "limit"}}};
    case not_registered:
      return {"not_registered", {{detail, "looked_at"}}};
    case hides_system:
      return {"hides_system",
              {{path, "manifest"}, {other, "hidden"}, {ids, "refused_ids"}}};
    case hides_user:
      return {"hides_user", {{path, "manifest"}, {other, "hidden"}}};
    case manifest_unreadable:
      return {"manifest_unreadable", {{path, "manifest"}, {detail, "why"}}};
    case manifest_defects:
      return {"manifest_defects", {{path, "manifest"}, {detail, "defects"},
                                   {foreign, "foreign"}}};
    case registered:
      return {"registered", {{path, "manifest"}, {other, "relay"}, {ids, "ids"},
                             {system, "system"}, {foreign, "foreign"}}};
    case relay_unsafe: return {"relay_unsafe", {{exposure, "exposure"}}};
    case not_started: return {"not_started", {{refused, "refusal"}}};
    case probe_answered:
      return {"probe_answered", {relay, endpoint, {count, "ms"}, {detail, "reply"}}};
    case version_differs:
      return {"version_differs", {relay, endpoint, {detail, "version"}}};
    case notrunning_sandboxed: return {"notrunning_sandboxed", {relay, endpoint}};
    case notrunning_launchable:
      return {"notrunning_launchable", {relay, endpoint, {count, "ms"}}};
    case notrunning_no_daemon: return {"notrunning_no_daemon", {relay, endpoint}};
    case notrunning_unreachable: return {"notrunning_unreachable", {relay, endpoint}};
    case relay_busy: return {"relay_busy", {relay, endpoint}};
    case relay_badrequest:
      return {"relay_badrequest", {relay, endpoint}};
    case relay_wrong_answer:
      return {"relay_wrong_answer", {relay, endpoint, {detail, "answer"}}};
    case relay_exited:
      return {"relay_exited",
              {relay, endpoint, {count, "exit_status"}, {detail, "stderr"}}};
    case relay_no_reply:
      return {"relay_no_reply", {relay, endpoint, {count, "seconds"}}};
    case relay_not_started:
      return {"relay_not_started", {relay, endpoint, {count, "errno"}}};
    case sandbox_granted:
      return {"sandbox_granted", {}};
    case sandbox_not_granted: return {"sandbox_not_granted", {}};
    case sandbox_granted_read_write: return {"sandbox_granted_read_write", {}};
    case sandbox_cannot_launch: return {"sandbox_cannot_launch", {}};
    case sandbox_has_home: return {"sandbox_has_home", {}};
    case sandbox_not_persisted:
      return {"sandbox_not_persisted", {{path, "folder"}, {detail, "persist"}}};
    case snap_cannot_host: return {"snap_cannot_host", {{detail, "why"}}};
    case portal_pref_on: return {"portal_pref_on", pref};
    case portal_pref_off: return {"portal_pref_off", pref};
    case portal_pref_unset: return {"portal_pref_unset", pref};
    case no_profile_yet: return {"no_profile_yet", pref};
    case bus_unreachable: return {"bus_unreachable", {{detail, "why"}}};
    case portal_answers: return {"portal_answers", {{count, "version"}}};
    case proxy_answers: return {"proxy_answers", {{count, "version"}}};
    case no_portal: return {"no_portal", {}};
    case portal_asks_user:
      return {"portal_asks_user", {}};
    case endpoint_too_long:
      return {"endpoint_too_long", {endpoint}};
    case daemon_answers_through_relay:
      return {"daemon_answers_through_relay", {endpoint, {detail, "reply"}}};
    case daemon_stuck:
      return {"daemon_stuck",
              {endpoint, {count, "seconds"}, {through_relay, "through_relay"}}};
    case daemon_answers:
      return {"daemon_answers", {endpoint, {detail, "reply"}}};
    case daemon_launchable:
      return {"daemon_launchable", {endpoint}};
    case daemon_missing:
      return {"daemon_missing", {endpoint}};
    case daemon_elsewhere:
      return {"daemon_elsewhere", {{path, "endpoint"}, {other, "answers_at"}}};
    case daemon_folder_squatted:
      return {"daemon_folder_squatted", {{path, "folder"}, {count, "owner_uid"}, endpoint}};
    case portal_pref_snap_default: return {"portal_pref_snap_default", pref};
    case proxy_pref_on:
      return {"proxy_pref_on", {{path, "pref_file"}, {count, "value"}}};
    case bus_asked_other:
      return {"bus_asked_other", {{detail, "pref"}}};
    case proxy_not_granted:
      return {"proxy_not_granted", {}};
    case extension_not_allowed:
      return {"extension_not_allowed", {{ids, "allowed_ids"}, {detail, "installed"}}};
    case extension_installed:
      return {"extension_installed", {{detail, "extension"}, {path, "profile"}}};
    case extension_disabled:
      return {"extension_disabled", {{detail, "extension"}, {path, "profile"}}};
    case extension_not_installed:
      return {"extension_not_installed", {{detail, "extension"}, {other, "installed"}}};
    case running_unregistered:
      return {"running_unregistered", {{count, "pid"}, {detail, "started_with"}, {path, "reads"}, {other, "system_manifests"}}};
    case running_registered:
      return {"running_registered", {{count, "pid"}, {detail, "started_with"}, {path, "reads"}}};
    case running_endpoint_differs:
      return {"running_endpoint_differs", {{count, "pid"}, {detail, "started_with"}, {path, "looks_at"}, {other, "answers_at"}, {through_relay, "through_relay"}}};
    case config_home_relative:
      return {"config_home_relative", {{detail, "variable"}, {path, "reads"}, {other, "checked"}}};
    case system_dir_elsewhere:
      return {"system_dir_elsewhere", {{path, "reads"}, {other, "written"}, {detail, "why"}}};
    case two_daemons:
      return {"two_daemons", {{path, "endpoint"}, {count, "pid"}, {other, "other_endpoint"}, {detail, "other_pid"}}};
    case none_registered: return {"none_registered", {{system, "system"}}};
  }
  return {"", {}};
}

std::vector<finding_kind> every_finding_kind() {
  std::vector<finding_kind> kinds;
  for (int k = 0; k <= static_cast<int>(finding_kind::none_registered); ++k)
    kinds.push_back(static_cast<finding_kind>(k));
  return kinds;
}

namespace {

const char* exposure_name(relay_exposure::kind what) {
  using enum relay_exposure::kind;
  switch (what) {
    case none: return "none";
    case unresolved: return "unresolved";
    case unexamined: return "unexamined";
    case foreign_owner: return "foreign_owner";
    case writable: return "writable";
  }
  return "";
}

const char* refusal_name(refusal::kind what) {
  using enum refusal::kind;
  switch (what) {
    case none: return "none";
    case sandbox_writes: return "sandbox_writes";
    case others_can_change: return "others_can_change";
    case not_the_copy: return "not_the_copy";
    case copy_differs: return "copy_differs";
    case copy_unchecked: return "copy_unchecked";
    case base_not_roots: return "base_not_roots";
    case not_utf8: return "not_utf8";
  }
  return "";
}

json exposure_json(const relay_exposure& e) {
  return {{"what", exposure_name(e.what)}, {"path", e.path},     {"folder", e.folder},
          {"uid", e.uid},                  {"by_others", e.by_others}, {"error", e.error},
          {"system", e.system}};
}

json fact_json(const finding& f, fact what) {
  switch (what) {
    case fact::path: return f.path;
    case fact::other: return f.other;
    case fact::detail: return f.detail;
    case fact::count: return f.count;
    case fact::system: return f.system;
    case fact::foreign: return f.foreign;
    case fact::through_relay: return f.through_relay;
    case fact::ids: return f.ids;
    case fact::exposure: return exposure_json(f.exposure);
    case fact::refused: {
      json why = {{"what", refusal_name(f.refused.what)}, {"path", f.refused.path},
                  {"other", f.refused.other},           {"detail", f.refused.detail},
                  {"manifest", f.refused.manifest}};
      if (f.refused.exposure) why["exposure"] = exposure_json(f.refused.exposure);
      return why;
    }
  }
  return nullptr;
}

}  // namespace

json json_line(const finding& f) {
  const kind_facts row = facts_of(f.kind);
  json entry = {
      {"level", level_name(f.severity)}, {"kind", row.name}, {"text", describe(f)}};
  for (const named_fact& each : row.facts) entry[each.name] = fact_json(f, each.what);
  if (f.remedy.empty()) return entry;
  entry["fix"] = render(f.remedy);
  json commands = json::array();
  for (const fix::step& step : f.remedy.steps) {
    if (step.argv.empty()) return entry;
    commands.push_back(step.argv);
  }
  entry["fix_argv"] = commands;
  return entry;
}

void text_renderer::line(const finding& f) {
  const std::string remedy = render(f.remedy);
  put(escaped(subject_ + ": " + level_name(f.severity) + ": " + describe(f) +
              (remedy.empty() ? "" : "; fix: " + remedy)) +
      "\n");
}

void text_renderer::general(const finding& f) {
  put(escaped(std::string(level_name(f.severity)) + ": " + describe(f) +
              "; fix: " + render(f.remedy)) +
      "\n");
}

json_renderer::json_renderer() {
  put("{\"schema\":" + std::to_string(report_schema) + ",\"browsers\":[");
}

void json_renderer::begin(const std::string&) { lines_ = json::array(); }

void json_renderer::line(const finding& f) {
  json entry = json_line(f);
  // Where the fact came from; whether a browser is registered is judged from
  // the folders it is known to read, not from the browser.
  if (!f.source.empty()) {
    entry["source"] = f.source;
  } else if (f.kind == finding_kind::registered ||
             f.kind == finding_kind::not_registered) {
    entry["source"] = "the folders " + f.browser + " is known to read";
  }
  lines_.push_back(entry);
}

void json_renderer::end_browser(const browser_summary& s, bool works) {
  json item = {{"browser", s.name},
               {"family", family_name(s.family)},
               {"lines", lines_},
               {"registered", s.registered},
               {"works", works && s.registered}};
  if (!s.flatpak_app.empty()) item["flatpak"] = s.flatpak_app;
  if (s.registered) {
    item["manifest"] = s.manifest;
    item["scope"] = s.system ? "system" : "user";
  }
  if (s.probe) {
    const probe_result& p = *s.probe;
    json& probe = item["probe"];
    probe = {{"outcome", outcome_name(p.outcome)}, {"ms", p.elapsed_ms}};
    if (!p.reply.empty()) probe["reply"] = p.reply;
    if (!p.stderr_text.empty()) probe["stderr"] = p.stderr_text;
    if (p.outcome == probe_outcome::not_started) probe["errno"] = p.error;
  }
  put(std::string(browsers_++ == 0 ? "" : ",") + dumped(item));
}

void json_renderer::end_daemon(const std::string& endpoint, bool works) {
  json item = {{"endpoint", endpoint}, {"lines", lines_}, {"works", works}};
  put("],\"daemon\":" + dumped(item));
}

void json_renderer::general(const finding& f) {
  json entry = json_line(f);
  // A general line always has its fix, as the text line does.
  if (!entry.contains("fix")) entry["fix"] = "";
  general_.push_back(entry);
}

void json_renderer::finish(int status) {
  put(",\"general\":" + dumped(general_) + ",\"status\":" + std::to_string(status) +
      "}\n");
}
