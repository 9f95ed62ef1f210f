#include "tools/register/check.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "daemon/exchange.h"
#include "tools/register/policy.h"
#include "tools/register/probe.h"

using nlohmann::json;

namespace {

constexpr char tool[] = "corvanthel-register";
constexpr char standin_package[] = "corvanthel-standin";

enum class level { ok, note, problem };

// JSON text of value; bytes that are not UTF-8 (a host's noise) become U+FFFD
// rather than an exception.
std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* level_name(level l) {
  return l == level::ok ? "ok" : l == level::note ? "note" : "problem";
}

// The report as it is made: each line goes out at once (text), or each
// browser's object once that browser is decided (JSON), so that a check cut
// short has already said what it found.
class report {
 public:
  explicit report(bool as_json) : json_(as_json) {
    if (json_) put("{\"browsers\":[");
  }

  void begin(const std::string& subject) {
    subject_ = subject;
    item_ = json::object();
    item_["lines"] = json::array();
    works_ = true;
  }
  json& item() { return item_; }

  void line(level l, const std::string& text, const std::string& fix = "") {
    if (l == level::problem) works_ = false;
    if (json_) {
      json entry = {{"level", level_name(l)}, {"text", text}};
      if (!fix.empty()) entry["fix"] = fix;
      item_["lines"].push_back(entry);
      return;
    }
    put(subject_ + ": " + level_name(l) + ": " + text +
        (fix.empty() ? "" : "; fix: " + fix) + "\n");
  }

  // Closes the browser begun last; whether it would work.
  bool end_browser() {
    if (json_) {
      item_["works"] = works_;
      put(std::string(browsers_++ == 0 ? "" : ",") + dumped(item_));
    }
    return works_;
  }

  bool end_daemon() {
    if (json_) {
      item_["works"] = works_;
      put("],\"daemon\":" + dumped(item_));
    }
    return works_;
  }

  // A finding about the whole selection rather than one browser.
  void general(level l, const std::string& text, const std::string& fix) {
    if (!json_) {
      put(std::string(level_name(l)) + ": " + text + "; fix: " + fix + "\n");
      return;
    }
    general_.push_back({{"level", level_name(l)}, {"text", text}, {"fix", fix}});
  }

  void finish(int status) {
    if (json_)
      put(",\"general\":" + dumped(general_) + ",\"status\":" + std::to_string(status) +
          "}\n");
  }

 private:
  // Straight to the descriptor, after anything the shared code left in cout:
  // nothing waits in a buffer for a check that is killed.
  static void put(const std::string& text) {
    std::cout.flush();
    (void)write_all(1, text.data(), text.size());
  }

  bool json_;
  std::string subject_;
  json item_;
  bool works_ = true;
  int browsers_ = 0;
  json general_ = json::array();
};

std::string quoted(const std::string& word) { return "\"" + word + "\""; }

std::string error_text(int error) {
  const char* name = strerrorname_np(error);
  return std::string(std::strerror(error)) + " (" +
         (name ? name : "errno " + std::to_string(error)) + ")";
}

// "corvanthel-register register", for every user's browsers as root.
std::string register_invocation(bool system) {
  return std::string(system ? "sudo " : "") + tool + " register" +
         (system ? " --system" : "");
}

// The command that registers browser again with the ids at hand.
std::string register_command(const options& opts, const browser_info& browser,
                             bool system, const std::vector<std::string>& ids) {
  std::string command =
      register_invocation(system) +
      (is_custom(opts, browser)
           ? std::string(" --dir ") + browser.user_dir + " --family " +
                 (browser.family == browser_family::chromium ? "chromium" : "firefox")
           : std::string(" --browser ") + browser.name);
  const char* flag =
      browser.family == browser_family::chromium ? " --extension-id " : " --firefox-id ";
  if (ids.empty()) command += std::string(flag) + "ID";
  for (const std::string& id : ids) command += flag + id;
  if (opts.relay) command += " --relay " + relay_path(opts);
  return command;
}

std::string refresh_command(bool system) {
  return std::string(system ? "sudo " : "") + tool + " register --refresh" +
         (system ? " --system" : "");
}

// The daemon's process, from its socket's peer credentials; -1 if none answers.
pid_t daemon_pid(const std::string& endpoint) {
  unique_fd sock;
  if (connect_nonblocking(endpoint, sock) != 0) return -1;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid;
}

std::string stuck_daemon_fix(const std::string& endpoint) {
  pid_t pid = daemon_pid(endpoint);
  return pid > 0 ? "kill " + std::to_string(pid) +
                       " (an \"open\" request then starts it anew)"
                 : "restart the daemon";
}

// The command that takes a relay, or a folder above it, out of others' hands,
// from relay_safety_problem's account of it.
std::string safety_fix(const std::string& why, bool system) {
  const std::string sudo = system ? "sudo " : "";
  for (const char* kind : {"relay ", "folder "}) {
    if (why.rfind(kind, 0) != 0) continue;
    for (const char* tail : {" is writable by ", " belongs to uid "}) {
      std::size_t end = why.find(tail);
      if (end == std::string::npos) continue;
      std::string path = why.substr(std::strlen(kind), end - std::strlen(kind));
      if (tail[1] == 'i') return sudo + "chmod go-w " + path;
      return system ? "sudo chown root:root " + path : "sudo chown \"$(id -un)\" " + path;
    }
  }
  return refresh_command(system);
}

std::string install_daemon_fix() {
  return std::string("sudo apt install ") + standin_package;
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    std::string dir = dirs.substr(from, to - from);
    if (!dir.empty() && is_executable_file(dir + "/" + program)) return true;
    from = to + 1;
  }
  return false;
}

// flatpak's own account of an app's overrides, or nothing when it failed.
std::optional<std::string> flatpak_overrides(const char* app) {
  std::string command =
      std::string("flatpak override --user --show ") + app + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    text.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return text;
}

// The user's override files, where flatpak keeps them: the app's own after
// the global one.
std::string flatpak_override_files(const char* app) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string dir = data != nullptr && data[0] == '/' ? data
                    : home != nullptr && home[0] == '/'
                        ? std::string(home) + "/.local/share"
                        : "";
  if (dir.empty()) return "";
  std::string text;
  for (std::string name : {std::string("global"), std::string(app)}) {
    std::ifstream in(dir + "/flatpak/overrides/" + name);
    text += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
  }
  return text;
}

// Whether overrides (a keyfile, as flatpak shows or stores them) grant the
// daemon's socket folder; a later "!" entry takes it back.
bool grants_socket_folder(const std::string& overrides) {
  bool granted = false, context = false;
  std::size_t from = 0;
  while (from < overrides.size()) {
    std::size_t to = overrides.find('\n', from);
    if (to == std::string::npos) to = overrides.size();
    std::string line = overrides.substr(from, to - from);
    from = to + 1;
    if (!line.empty() && line[0] == '[') context = line == "[Context]";
    if (!context || line.rfind("filesystems=", 0) != 0) continue;
    std::size_t at = sizeof "filesystems=" - 1;
    while (at < line.size()) {
      std::size_t end = line.find(';', at);
      if (end == std::string::npos) end = line.size();
      std::string entry = line.substr(at, end - at);
      at = end + 1;
      const bool negated = !entry.empty() && entry[0] == '!';
      if (negated) entry.erase(0, 1);
      entry = entry.substr(0, entry.find(':'));
      if (entry == "xdg-run/corvanthel") granted = !negated;
    }
  }
  return granted;
}

struct candidate {
  std::string file;
  bool system;
};

// What one browser's check learned that the daemon's line can use.
struct browser_outcome {
  bool registered = false;
  std::string reply;  // what the daemon said through the relay, if it answered
  bool busy = false;  // the relay found the daemon stuck
};

// Where the browser looks, in the order it looks: the user's folder first.
std::vector<candidate> candidates(const options& opts, const browser_info& browser) {
  std::vector<candidate> found;
  for (const std::string& dir : manifest_dirs(opts, browser))
    found.push_back({manifest_file(dir), opts.system});
  if (opts.system || is_flatpak(browser) || is_custom(opts, browser)) return found;
  for (const char* dir : {browser.system_dir, browser.system_dir64}) {
    if (dir[0] != '\0') found.push_back({manifest_file(dir), true});
  }
  return found;
}

void check_policies(const browser_info& browser, const host_policy& policy, report& out) {
  if (policy.blocked) {
    // Another allowlist would override a new file's, or be overridden by it:
    // the entry goes into the one that counts.
    const std::string fix = !policy.allowlist_file.empty()
                                ? "an administrator adds " + quoted(host_name()) +
                                      " to NativeMessagingAllowlist in " +
                                      policy.allowlist_file
                                : "an administrator adds " + quoted(host_name()) +
                                      " to NativeMessagingAllowlist, e.g. echo "
                                      "'{\"NativeMessagingAllowlist\":[" +
                                      quoted(host_name()) + "]}' | sudo tee " +
                                      browser.policy_dir + "/corvanthel-relay.json";
    out.line(level::problem,
             "the managed policy NativeMessagingBlocklist in " + policy.blocked_file +
                 " blocks " + host_name(),
             fix);
  }
  for (const std::string& file : policy.ignored_files)
    out.line(level::note, "policy file " + file + " is not a JSON object; " +
                              browser.name + " ignores it");
}

// Says what the ping through the relay found; whether the browser would work.
void report_probe(const options& opts, const browser_info& browser,
                  const std::string& relay, const probe_result& probe, bool system,
                  bool ours, const std::string& file, const std::vector<std::string>& ids,
                  const std::string& endpoint, report& out, browser_outcome& outcome) {
  json& item = out.item();
  item["probe"] = {{"outcome", outcome_name(probe.outcome)}, {"ms", probe.elapsed_ms}};
  if (!probe.reply.empty()) item["probe"]["reply"] = probe.reply;
  if (!probe.stderr_text.empty()) item["probe"]["stderr"] = probe.stderr_text;
  const bool flatpak = is_flatpak(browser);
  const std::string ms = std::to_string(probe.elapsed_ms) + " ms";
  const std::string mend =
      ours ? refresh_command(system)
           : "rm " + file + " && " + register_command(opts, browser, system, ids);
  std::string said = probe.reply.substr(0, 200);
  switch (probe.outcome) {
    case probe_outcome::answered:
      outcome.reply = said;
      out.line(level::ok, "the relay, started as " + std::string(browser.name) +
                              " starts it, answers a ping in " + ms + ": " + said);
      if (probe.stamp != host_version) {
        out.line(
            level::note,
            relay + " is version " + probe.stamp + ", this command's is " + host_version,
            mend);
      }
      return;
    case probe_outcome::notrunning:
      if (flatpak) {
        out.line(
            level::problem,
            "the relay answers \"notrunning\": no daemon runs, and a sandboxed browser "
            "cannot start one",
            is_executable_file(launch_path)
                ? std::string("start the daemon on the host before the browser: ") +
                      launch_path + " &"
                : install_daemon_fix());
      } else if (is_executable_file(launch_path)) {
        out.line(level::ok,
                 "the relay answers in " + ms +
                     " (\"notrunning\": no daemon yet; an \"open\" request starts " +
                     launch_path + ")");
      } else {
        out.line(
            level::problem,
            "the relay answers \"notrunning\": no daemon runs, and " +
                std::string(launch_path) +
                " is missing, so none can be started (the daemon is a separate program)",
            install_daemon_fix());
      }
      return;
    case probe_outcome::busy:
      outcome.busy = true;
      out.line(level::problem,
               "the relay answers \"busy\": the daemon at " + endpoint +
                   " took the ping but did not answer",
               stuck_daemon_fix(endpoint));
      return;
    case probe_outcome::badrequest:
      out.line(
          level::problem,
          relay + " answered \"badrequest\" to a well-formed ping: it is not this relay",
          mend);
      return;
    case probe_outcome::wrong_answer:
      out.line(level::problem,
               relay + " is not the relay: it answered " + dumped(json(said)), mend);
      return;
    case probe_outcome::exited: {
      std::string why = probe.stderr_text.substr(0, probe.stderr_text.find('\n'));
      out.line(level::problem,
               relay + " ended without answering" +
                   (probe.exit_status >= 0
                        ? " (exit status " + std::to_string(probe.exit_status) + ")"
                        : "") +
                   (why.empty() ? "" : ": " + why),
               mend);
      return;
    }
    case probe_outcome::no_reply:
      out.line(level::problem,
               relay + " gave no answer within " +
                   std::to_string(probe.elapsed_ms / 1000) + " s",
               mend);
      return;
    case probe_outcome::not_started:
      item["probe"]["errno"] = probe.error;
      out.line(level::problem, relay + " did not start: " + error_text(probe.error),
               mend);
      return;
  }
}

void check_flatpak(const browser_info& browser, report& out) {
  const std::string grant = flatpak_override_command(browser);
  std::optional<std::string> shown;
  if (on_path("flatpak")) shown = flatpak_overrides(browser.flatpak_app);
  // Without flatpak here, its files say the same.
  if (!shown) shown = flatpak_override_files(browser.flatpak_app);
  if (grants_socket_folder(*shown)) {
    out.line(level::ok,
             "the sandbox may reach the daemon's socket folder (xdg-run/corvanthel)");
  } else {
    out.line(level::problem,
             "the sandbox is not granted the daemon's socket folder (xdg-run/corvanthel)",
             grant);
  }
  out.line(level::note, std::string("a sandboxed browser cannot start ") + launch_path +
                            ": the daemon must already run on the host (an \"open\" "
                            "request then finds it)");
}

// One browser, line by line, looking at places (its candidates); whether it
// would work.
bool check_browser(const options& opts, const browser_info& browser,
                   const std::vector<candidate>& places, bool named,
                   const std::string& endpoint, report& out, browser_outcome& outcome) {
  out.begin(browser.name);
  json& item = out.item();
  item["browser"] = browser.name;
  item["family"] = browser.family == browser_family::chromium ? "chromium" : "firefox";
  if (is_flatpak(browser)) item["flatpak"] = browser.flatpak_app;

  host_policy policy;
  if (browser.family == browser_family::chromium && browser.policy_dir[0] != '\0')
    policy = read_host_policy(browser.policy_dir, host_name());

  std::vector<std::string> ids = ids_for(opts, browser);
  const candidate* used = nullptr;
  found_manifest found;
  std::vector<const candidate*> present;
  // Manifests the browser passes over: a problem only when it finds no other.
  std::vector<std::pair<std::string, std::string>> passed_over;
  for (const candidate& place : places) {
    found_manifest here = look_at(place.file, true);
    if (here.state == file_state::absent) continue;
    present.push_back(&place);
    if (used != nullptr) continue;
    if (!place.system && !policy.user_level_hosts) {
      passed_over.emplace_back(
          place.file +
              " is ignored: the managed policy NativeMessagingUserLevelHosts is false "
              "in " +
              policy.user_level_file + ", so only system-wide manifests count",
          register_command(
              opts, browser, true,
              ids.empty() ? allowed_ids(here.manifest, browser.family) : ids));
      continue;
    }
    // Firefox passes over a manifest it cannot read and looks further.
    if (browser.family == browser_family::firefox && !here.manifest.is_object()) {
      passed_over.emplace_back(
          place.file + " is " + here.why + "; " + browser.name + " passes over it",
          "rm " + place.file);
      continue;
    }
    used = &place;
    found = std::move(here);
  }
  for (const auto& [text, fix] : passed_over)
    out.line(used == nullptr ? level::problem : level::note, text, fix);
  check_policies(browser, policy, out);

  if (used == nullptr) {
    std::string where;
    for (const candidate& place : places)
      where += (where.empty() ? "" : ", ") + place.file;
    item["registered"] = false;
    if (present.empty()) {
      out.line(named ? level::problem : level::note,
               "not registered (no " +
                   (where.empty() ? std::string("manifest folder") : where) + ")",
               register_command(opts, browser, opts.system, ids));
    }
    return out.end_browser();
  }
  outcome.registered = true;
  item["registered"] = true;
  item["manifest"] = used->file;
  item["scope"] = used->system ? "system" : "user";

  for (const candidate* other : present) {
    if (other->system && !used->system) {
      out.line(level::note, "the user's " + used->file + " hides the system-wide " +
                                other->file + " (" + browser.name +
                                " reads the user's first)");
      break;
    }
  }

  if (found.state == file_state::unreadable ||
      (found.state == file_state::foreign && found.manifest.is_null())) {
    out.line(
        level::problem, used->file + " is " + found.why,
        "rm " + used->file + " && " + register_command(opts, browser, used->system, ids));
    return out.end_browser();
  }
  if (ids.empty()) ids = allowed_ids(found.manifest, browser.family);
  std::vector<std::string> problems =
      manifest_problems(found.manifest, browser.family, host_name());
  bool path_problem = false;
  for (const std::string& p : problems)
    path_problem = path_problem || p.rfind("relay ", 0) == 0;
  std::vector<std::string> allowed = allowed_ids(found.manifest, browser.family);
  for (const std::string& id : ids_for(opts, browser)) {
    bool present_id = false;
    for (const std::string& a : allowed) present_id = present_id || a == id;
    if (!present_id) problems.push_back("does not allow " + id);
  }
  const json path = found.manifest.value("path", json());
  const std::string relay = path.is_string() ? path.get<std::string>() : "";
  if (opts.relay && relay != relay_path(opts)) {
    problems.push_back("names another relay than " + relay_path(opts));
  }
  const bool ours = found.state == file_state::ours;
  const char* owner = ours ? "" : " (not written by corvanthel-register)";
  const std::string scope = used->system ? "registered system-wide: " : "";
  if (!problems.empty()) {
    std::string text = used->file + owner + ":";
    for (std::size_t i = 0; i < problems.size(); ++i)
      text += (i == 0 ? " " : "; ") + problems[i];
    std::string fix = !ours ? "rm " + used->file + " && " +
                                  register_command(opts, browser, used->system, ids)
                      : path_problem ? refresh_command(used->system)
                                     : register_command(opts, browser, used->system, ids);
    out.line(level::problem, text, fix);
    return out.end_browser();
  }
  out.line(level::ok, scope + used->file + owner + " -> " + relay + ", " +
                          std::to_string(allowed.size()) +
                          (allowed.size() == 1 ? " extension" : " extensions"));
  if (std::string unsafe = relay_safety_problem(relay, used->system); !unsafe.empty())
    out.line(level::problem, unsafe, safety_fix(unsafe, used->system));

  probe_result probe = probe_host(
      browser_argv(browser.family, relay, used->file, ids.empty() ? "" : ids.front()),
      endpoint);
  report_probe(opts, browser, relay, probe, used->system, ours, used->file, ids, endpoint,
               out, outcome);
  if (is_flatpak(browser)) check_flatpak(browser, out);
  return out.end_browser();
}

// The daemon, asked directly unless a relay already reached it.
bool check_daemon(const std::string& endpoint, bool endpoint_ok,
                  const std::string& answered, bool busy, report& out) {
  out.begin("daemon");
  out.item()["endpoint"] = endpoint;
  if (!endpoint_ok) {
    out.line(level::problem, "the socket path from XDG_RUNTIME_DIR is too long",
             "set XDG_RUNTIME_DIR to a shorter folder");
    return out.end_daemon();
  }
  if (!answered.empty()) {
    out.line(level::ok, "answers at " + endpoint + " (through the relay): " + answered);
    return out.end_daemon();
  }
  // It took a ping and sat out the whole reply deadline.
  auto stuck = [&](const std::string& how) {
    out.line(level::problem,
             endpoint + " took a ping" + how + " but gave no answer in " +
                 std::to_string(reply_deadline_ms / 1000) +
                 " s (the relay answers \"busy\")",
             stuck_daemon_fix(endpoint));
    return out.end_daemon();
  };
  // A relay already waited out its reply deadline: no need to wait again.
  if (busy) return stuck(" through the relay");
  heap_bytes reply;
  std::size_t reply_length = 0;
  switch (
      attempt(endpoint.c_str(), probe_ping, sizeof probe_ping - 1, reply, reply_length)) {
    case replied:
      out.line(level::ok,
               "answers at " + endpoint + ": " +
                   std::string(reply.get(), reply_length < 200 ? reply_length : 200));
      return out.end_daemon();
    case timed_out:
      return stuck("");
    case unreachable:
      break;
  }
  if (is_executable_file(launch_path)) {
    out.line(level::ok, "not running at " + endpoint + "; an \"open\" request starts " +
                            launch_path);
    return out.end_daemon();
  }
  out.line(
      level::problem,
      "not running at " + endpoint + ", and " + launch_path +
          " is missing, so the relay cannot start it: the daemon is a separate program, "
          "not part of the relay's package (a stand-in daemon ships as package " +
          standin_package + ")",
      install_daemon_fix());
  return out.end_daemon();
}

}  // namespace

int do_check(const options& opts) {
  // A relay or daemon that closes while we write is reported, not fatal.
  signal(SIGPIPE, SIG_IGN);
  char path[endpoint_capacity];
  const bool endpoint_ok = resolve_endpoint(path);
  const std::string endpoint = endpoint_ok ? path : "";

  report out(opts.json);
  int status = 0;
  int registered = 0;
  const bool named = !opts.browsers.empty();
  std::string answered;
  bool busy = false;
  for (const browser_info* browser : chosen(opts)) {
    const std::vector<candidate> places = candidates(opts, *browser);
    if (!named && !opts.all && !is_present(opts, *browser)) {
      bool any = false;
      for (const candidate& place : places)
        any = any || look_at(place.file, true).state != file_state::absent;
      if (!any) continue;  // not installed and not registered: nothing to say
    }
    browser_outcome outcome;
    if (!check_browser(opts, *browser, places, named, endpoint, out, outcome)) status = 1;
    if (outcome.registered) ++registered;
    if (answered.empty()) answered = outcome.reply;
    busy = busy || outcome.busy;
  }
  if (!named && registered == 0) {
    out.general(level::problem,
                std::string("no browser has the relay registered") +
                    (opts.system ? " system-wide" : " for this user or system-wide"),
                register_invocation(opts.system) + " --extension-id ID");
    status = 1;
  }
  if (!check_daemon(endpoint, endpoint_ok, answered, busy, out)) status = 1;
  out.finish(status);
  return status;
}
