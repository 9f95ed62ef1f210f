#include "tools/register/observed.h"

#include <algorithm>

#include "daemon/exchange.h"
#include "daemon/unix_socket.h"
#include "tools/register/files.h"
#include "tools/register/manifest.h"
#include "tools/register/trust.h"

namespace {

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// "NAME (ID)", or the id alone when its manifest gave no name.
std::string named(const installed_extension& e) {
  return e.name.empty() ? e.id : e.name + " (" + e.id + ")";
}

// "NAME (ID) in PROFILE, ..." and the files that said so.
std::string listed(const std::vector<installed_extension>& installed,
                   std::string& sources) {
  std::string text;
  for (const installed_extension& e : installed) {
    text += (text.empty() ? "" : ", ") + named(e) + " in " + e.profile +
            (e.enabled ? "" : " (disabled)");
    if (sources.find(e.source) == std::string::npos)
      sources += (sources.empty() ? "" : ", ") + e.source;
  }
  return text;
}

finding about(level severity, finding_kind kind, const browser_info& browser) {
  return {.severity = severity, .kind = kind, .browser = browser.name};
}

// The folder path names, made absolute against the process's working folder
// as the browser makes it; "" when it cannot be.
std::string absolute(const running_browser& process, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (process.cwd.empty()) return "";
  return path.empty() ? process.cwd : process.cwd + "/" + path;
}

// What decides where the running browser reads: "--user-data-dir=DIR",
// "CHROME_CONFIG_HOME=...", ...
std::string decided_by(const running_browser& process) {
  const browser_info& browser = *process.browser;
  if (process.profile && browser.family == browser_family::chromium)
    return "--user-data-dir=" + *process.profile;
  if (browser.family == browser_family::chromium) {
    if (browser.chrome_config_home && process.chrome_config_home)
      return "CHROME_CONFIG_HOME=" + *process.chrome_config_home;
    if (process.xdg_config_home && !process.xdg_config_home->empty())
      return "XDG_CONFIG_HOME=" + *process.xdg_config_home;
  }
  return process.home ? "HOME=" + *process.home : "HOME unset";
}

}  // namespace

std::string running_manifest_dir(const running_browser& process) {
  const browser_info& browser = *process.browser;
  if (browser.family == browser_family::firefox) {
    if (!process.home) return "";
    return user_manifest_dir(browser, process.home->c_str(), nullptr);
  }
  // Chromium: the user data folder given, else the config base its
  // environment gives: CHROME_CONFIG_HOME as it is when set (empty or
  // relative too), else XDG_CONFIG_HOME when not empty, else HOME/.config.
  if (process.profile) {
    const std::string data = absolute(process, *process.profile);
    return data.empty() ? "" : data + "/NativeMessagingHosts";
  }
  std::string base;
  if (browser.chrome_config_home && process.chrome_config_home) {
    base = absolute(process, *process.chrome_config_home);
  } else if (process.xdg_config_home && !process.xdg_config_home->empty()) {
    base = absolute(process, *process.xdg_config_home);
  } else if (process.home && !process.home->empty() && (*process.home)[0] == '/') {
    base = *process.home + "/.config";
  }
  return base.empty() ? "" : base + "/" + browser.user_dir;
}

std::string running_endpoint(const running_browser& process) {
  char path[endpoint_capacity];
  const char* runtime =
      process.xdg_runtime_dir ? process.xdg_runtime_dir->c_str() : nullptr;
  const bool fallback = runtime == nullptr || runtime[0] == '\0';
  const char* user = fallback && process.user ? process.user->c_str() : nullptr;
  return format_endpoint(runtime, user, path) ? path : "";
}

namespace {

finding installed_finding(const browser_info& browser, const installed_extension& e) {
  finding f = about(e.enabled ? level::ok : level::note,
                    e.enabled ? finding_kind::extension_installed
                              : finding_kind::extension_disabled,
                    browser);
  f.path = e.profile;
  f.detail = named(e);
  f.source = e.source;
  return f;
}

// Whether each id asked about is installed and enabled, and where.
std::vector<finding> judge_asked(const browser_info& browser,
                                 const std::vector<installed_extension>& installed,
                                 const std::vector<std::string>& asked,
                                 const register_fixes& fixes) {
  std::vector<finding> found;
  for (const std::string& id : asked) {
    const std::size_t before = found.size();
    for (const installed_extension& e : installed)
      if (e.id == id) found.push_back(installed_finding(browser, e));
    if (found.size() > before) continue;
    // Another extension with native messaging in its place: the id may be
    // the wrong one.
    finding f = about(installed.empty() ? level::note : level::problem,
                      finding_kind::extension_not_installed, browser);
    f.detail = id;
    f.other = listed(installed, f.source);
    if (!installed.empty()) {
      f.remedy = fix::sentence(
          "check the extension's id on the browser's extensions page; if it is one of "
          "these, register it beside " +
          id + ": ");
      f.remedy.and_then(fixes.browser({id, "ID"}))
          .said(" (ID: the installed extension's id)");
    }
    found.push_back(f);
  }
  return found;
}

}  // namespace

std::vector<finding> judge_installed(const browser_info& browser,
                                     const std::vector<installed_extension>& installed,
                                     bool has_manifest,
                                     const std::vector<std::string>& allowed,
                                     const std::vector<std::string>& asked,
                                     const register_fixes& fixes) {
  if (!asked.empty()) return judge_asked(browser, installed, asked, fixes);
  std::vector<finding> found;
  if (!has_manifest || allowed.empty()) return found;
  for (const installed_extension& e : installed)
    if (holds(allowed, e.id)) found.push_back(installed_finding(browser, e));
  if (!found.empty() || installed.empty()) return found;
  finding f = about(level::problem, finding_kind::extension_not_allowed, browser);
  f.ids = allowed;
  f.detail = listed(installed, f.source);
  // Which of them talks to this host only the user knows.
  std::vector<std::string> both = allowed;
  both.push_back("ID");
  f.remedy = fix::sentence(
                 "if one of them is the extension that talks to corvanthel, "
                 "register its id beside the allowed ones: ")
                 .and_then(fixes.browser(both))
                 .said(" (ID: that extension's id)");
  found.push_back(f);
  return found;
}

std::string manifest_read(const std::string& own_file, const browser_places& places,
                          const std::function<bool(const std::string&)>& present) {
  if (present(own_file)) return own_file;
  for (const manifest_place& place : places.reads)
    if (place.system && present(place.file)) return place.file;
  return "";
}

finding running_registration(const browser_info& browser, const running_browser& process,
                             const browser_places& places, const std::string& dir,
                             const std::string& used, const std::vector<std::string>& ids,
                             const register_fixes& fixes) {
  using enum finding_kind;
  std::string systems;
  for (const manifest_place& place : places.reads)
    if (place.system) systems += (systems.empty() ? "" : ", ") + place.file;
  finding f = about(used.empty() ? level::problem : level::ok,
                    used.empty() ? running_unregistered : running_registered, browser);
  f.path = used.empty() ? manifest_file(dir) : used;
  f.other = systems;
  f.detail = decided_by(process);
  f.source = process_source(process);
  f.count = process.pid;
  // A sandbox's manifest names the relay's copy in its app folder, which no
  // --dir registration may name: the fix is its own folder.
  if (used.empty() && is_flatpak(browser))
    f.remedy = fix::sentence("quit " + std::string(browser.name) +
                             " and start it with its own profile, whose folder is "
                             "registered, not " +
                             dir);
  else if (used.empty())
    f.remedy = fixes.folder(dir, browser.family, ids);
  return f;
}

std::string answering_elsewhere(const std::string& looks,
                                const std::vector<std::string>& candidates,
                                const std::function<bool(const std::string&)>& listening) {
  for (const std::string& other : candidates)
    if (other != looks && !other.empty() && listening(other)) return other;
  return "";
}

std::optional<finding> running_endpoint_finding(const browser_info& browser,
                                                const running_browser& process,
                                                const std::string& looks,
                                                const std::string& endpoint,
                                                const std::string& answers) {
  // A daemon that answers nowhere is check's own line about the daemon.
  if (answers.empty() && looks == endpoint) return std::nullopt;
  finding f = about(answers.empty() ? level::note : level::problem,
                    finding_kind::running_endpoint_differs, browser);
  f.path = looks;
  f.other = answers.empty() ? endpoint : answers;
  f.through_relay = !answers.empty();  // a daemon answers there
  f.detail = process.xdg_runtime_dir && !process.xdg_runtime_dir->empty()
                 ? "XDG_RUNTIME_DIR=" + *process.xdg_runtime_dir
                 : "XDG_RUNTIME_DIR unset";
  f.source = process_source(process);
  f.count = process.pid;
  const bool fallback = f.other.rfind("/tmp/corvanthel-", 0) == 0;
  f.remedy = fix::sentence(
      "quit " + std::string(browser.name) + " and start it again " +
      (fallback ? std::string("without XDG_RUNTIME_DIR")
                : "with XDG_RUNTIME_DIR=" + parent_of(parent_of(f.other))) +
      " (as the desktop session starts it), so that its relays find the daemon at " +
      f.other);
  return f;
}

namespace {

bool on_disk(const std::string& file) { return exists(file); }

bool answers_at(const std::string& endpoint) {
  return listener_at(endpoint.c_str()) == listener::present;
}

// Whether the process reads a user folder check judged for it already.
bool judged_already(const browser_places& places, const std::string& file) {
  return std::any_of(places.reads.begin(), places.reads.end(),
                     [&](const manifest_place& p) { return !p.system && p.file == file; });
}

// What the profile the process was started with has installed, against the
// manifest it reads: its own folder's, else the first system-wide one.
void judge_running_profile(const browser_info& browser, const running_browser& process,
                           const browser_places& places, const std::string& dir,
                           const std::vector<std::string>& asked,
                           const register_fixes& fixes,
                           const std::vector<installed_extension>& already,
                           std::vector<finding>& found) {
  if (!process.profile || dir.empty()) return;
  const std::string own = manifest_file(dir);
  const std::string reads = manifest_read(own, places, on_disk);
  const std::string profile = absolute(process, *process.profile);
  std::vector<installed_extension> installed = browser.family == browser_family::chromium
                                                   ? chromium_extensions(profile)
                                                   : firefox_profile_extensions(profile);
  std::erase_if(installed, [&](const installed_extension& e) {
    return std::any_of(already.begin(), already.end(),
                       [&](const installed_extension& j) { return j.profile == e.profile; });
  });
  // Read through the gate, as every manifest is: a refused one allows
  // nothing here, and ids from one others may write are offered in no fix.
  const read_verdict verdict =
      reads.empty() ? read_verdict{}
                    : may_read(reads, reads != own, trust_context::current());
  // A profile seen already, or one with nothing of this kind, adds nothing
  // to what was said of the others.
  if (reads.empty() || verdict.why || installed.empty()) return;
  const std::vector<std::string> allowed =
      verdict.tainted
          ? std::vector<std::string>()
          : allowed_ids(look_at(reads, verdict.follow, verdict.confine).manifest,
                        browser.family);
  for (finding& more : judge_installed(browser, installed, true, allowed, asked, fixes))
    found.push_back(std::move(more));
}

// Where the process's relays look for the daemon, against where one answers.
void judge_running_daemon(const browser_info& browser, const running_browser& process,
                          const std::string& endpoint,
                          const std::vector<std::string>& elsewhere,
                          std::vector<finding>& found) {
  const std::string looks = running_endpoint(process);
  if (looks.empty() || answers_at(looks)) return;
  std::vector<std::string> candidates = {endpoint};
  candidates.insert(candidates.end(), elsewhere.begin(), elsewhere.end());
  const std::string answers = answering_elsewhere(looks, candidates, answers_at);
  if (auto f = running_endpoint_finding(browser, process, looks, endpoint, answers))
    found.push_back(std::move(*f));
}

}  // namespace

std::vector<finding> judge_running(
    const browser_info& browser, const std::vector<running_browser>& processes,
    const browser_places& places, const std::vector<std::string>& asked,
    const std::vector<std::string>& known, const std::string& endpoint,
    const std::vector<std::string>& elsewhere, const register_fixes& fixes,
    const std::vector<installed_extension>& already) {
  std::vector<finding> found;
  for (const running_browser& process : processes) {
    if (process.browser != &browser) continue;
    const std::string dir = running_manifest_dir(process);
    // The user's folder first, then the system-wide ones, as it reads them.
    if (!dir.empty() && !judged_already(places, manifest_file(dir)))
      found.push_back(running_registration(
          browser, process, places, dir, manifest_read(manifest_file(dir), places, on_disk),
          asked.empty() ? known : asked, fixes));
    judge_running_profile(browser, process, places, dir, asked, fixes, already, found);
    judge_running_daemon(browser, process, endpoint, elsewhere, found);
  }
  return found;
}

std::vector<finding> judge_config_home(const browser_info& browser,
                                       const environment& env) {
  std::vector<finding> found;
  if (browser.family != browser_family::chromium || browser.kind != browser_kind::native)
    return found;
  std::string said, below;
  if (browser.chrome_config_home && env.chrome_config_home != nullptr &&
      env.chrome_config_home[0] != '/') {
    said =
        env.chrome_config_home[0] == '\0'
            ? std::string("CHROME_CONFIG_HOME is set but empty")
            : std::string("CHROME_CONFIG_HOME is the relative ") + env.chrome_config_home;
    below = std::string(env.chrome_config_home) + (env.chrome_config_home[0] ? "/" : "");
  } else if (!(browser.chrome_config_home && env.chrome_config_home != nullptr) &&
             env.xdg_config_home != nullptr && env.xdg_config_home[0] != '\0' &&
             env.xdg_config_home[0] != '/') {
    said = std::string("XDG_CONFIG_HOME is the relative ") + env.xdg_config_home;
    below = std::string(env.xdg_config_home) + "/";
  }
  if (said.empty()) return found;
  finding f = about(level::problem, finding_kind::config_home_relative, browser);
  f.detail = said;
  f.path = below + browser.user_dir;
  f.other =
      user_manifest_dir(browser, env.home, env.xdg_config_home, env.chrome_config_home);
  f.source = "this environment";
  const std::string name = said.substr(0, said.find(' '));
  f.remedy =
      fix::sentence("unset " + name + " or set it to an absolute folder, then start " +
                    browser.name + " again from that environment");
  found.push_back(f);
  return found;
}

std::vector<finding> judge_system_dir(const browser_info& browser,
                                      const std::vector<running_browser>& processes,
                                      bool nixos, bool system) {
  std::vector<finding> found;
  if (browser.family != browser_family::firefox || browser.kind != browser_kind::native ||
      browser.system_dir[0] == '\0')
    return found;
  finding f = about(system ? level::problem : level::note,
                    finding_kind::system_dir_elsewhere, browser);
  if (system)
    f.remedy = fix::sentence(std::string("register ") + browser.name +
                             " for each user, without --system");
  f.other = browser.system_dir;
  f.detail = "/etc/NIXOS is here";
  f.source = "/etc/NIXOS";
  for (const running_browser& process : processes) {
    if (process.browser != &browser || !process.moz_system_dir) continue;
    f.path = *process.moz_system_dir + "/native-messaging-hosts";
    f.detail = "MOZ_SYSTEM_DIR=" + *process.moz_system_dir;
    f.source = process_source(process);
    break;
  }
  if (nixos || !f.path.empty()) found.push_back(f);
  return found;
}
