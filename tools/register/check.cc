#include "tools/register/check.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <system_error>
#include <thread>

#include "common/common.h"
#include "common/version.h"
#include "host_manifest.h"
#include "daemon/exchange.h"
#include "daemon/unix_socket.h"
#include "tools/register/confined.h"
#include "tools/register/files.h"
#include "tools/register/flatpak.h"
#include "tools/register/manifest.h"
#include "tools/register/observed.h"
#include "tools/register/places.h"
#include "tools/register/policy.h"
#include "tools/register/relay_safety.h"
#include "tools/register/trust.h"

namespace fs = std::filesystem;

std::string tool_word() {
  static const std::string word = [] {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const std::string found = find_program("corvanthel-register");
    if (error) return std::string("corvanthel-register");
    if (!found.empty() && fs::equivalent(found, self, error))
      return std::string("corvanthel-register");
    return self.string();
  }();
  return word;
}

namespace {

// "corvanthel-register register", with --system for every user's browsers.
std::vector<std::string> register_invocation(bool system) {
  std::vector<std::string> argv = {tool_word(), "register"};
  if (system) argv.push_back("--system");
  return argv;
}

// The command that registers browser again with the ids at hand.
std::vector<std::string> register_command(const options& opts,
                                          const browser_info& browser, bool system,
                                          const std::vector<std::string>& ids) {
  std::vector<std::string> argv = register_invocation(system);
  if (is_custom(browser)) {
    argv.insert(argv.end(),
                {"--dir", browser.user_dir, "--family", family_name(browser.family)});
  } else {
    argv.insert(argv.end(), {"--browser", browser.name});
  }
  const char* flag = id_option(browser.family);
  if (ids.empty()) argv.insert(argv.end(), {flag, "ID"});
  for (const std::string& id : ids) argv.insert(argv.end(), {flag, id});
  if (opts.relay) argv.insert(argv.end(), {"--relay", relay_path(opts)});
  return argv;
}

// The same, keeping the relay manifest names unless another was asked for.
std::vector<std::string> register_keeping_relay(const options& opts,
                                                const browser_info& browser, bool system,
                                                const std::vector<std::string>& ids,
                                                const nlohmann::json& manifest) {
  std::vector<std::string> argv = register_command(opts, browser, system, ids);
  const nlohmann::json named =
      manifest.is_object() ? manifest.value("path", nlohmann::json()) : nlohmann::json();
  // Named even when it is the one this command would take: a fix says
  // exactly what it writes.
  if (!opts.relay && named.is_string())
    argv.insert(argv.end(), {"--relay", named.get<std::string>()});
  return argv;
}

fix register_fix(const options& opts, const browser_info& browser, bool system,
                 const std::vector<std::string>& ids) {
  fix remedy = fix::command(register_command(opts, browser, system, ids));
  return system ? as_root(remedy) : remedy;
}

// Every manifest this command wrote, pointed at the relay this command would
// register; that relay named, since the one in the manifests may be gone.
fix refresh_fix(const options& opts, bool system) {
  std::vector<std::string> argv = register_invocation(system);
  argv.insert(argv.begin() + 2, "--refresh");
  const std::string relay = relay_path(opts);
  const bool usable = is_executable_file(relay) && !relay_safety(relay, system);
  argv.insert(argv.end(), {"--relay", usable ? relay : "NEWPATH"});
  fix remedy = fix::command(argv);
  if (system) remedy = as_root(remedy);
  if (!usable) remedy.said(" (NEWPATH: where the relay is now)");
  return remedy;
}

// A manifest someone else wrote goes before ours is written in its place.
fix replace_fix(const std::string& file, std::vector<std::string> again, bool system) {
  fix remedy = fix::command({"rm", file}).then(std::move(again));
  return system ? as_root(remedy) : remedy;
}
fix replace_fix(const std::string& file, const options& opts, const browser_info& browser,
                bool system, const std::vector<std::string>& ids) {
  return replace_fix(file, register_command(opts, browser, system, ids), system);
}

// The daemon's process, from its socket's peer credentials; -1 if none answers.
pid_t daemon_pid(const std::string& endpoint) {
  const unique_fd sock = connect_unix(endpoint.c_str(), SOCK_NONBLOCK);
  if (!sock.valid()) return -1;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid;
}

// Whether pid is stopped by a signal (state T), which a kill would only
// leave pending.
bool is_stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The state follows the name, which is in parentheses and may hold any byte.
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() &&
         stat[name_end + 2] == 'T';
}

fix stuck_daemon_fix(const std::string& endpoint) {
  pid_t pid = daemon_pid(endpoint);
  if (pid <= 0) return fix::sentence("restart the daemon");
  if (is_stopped(pid))
    return fix::sentence("resume the stopped daemon: ")
        .then({"kill", "-CONT", std::to_string(pid)});
  return fix::sentence("end the stuck daemon (an \"open\" request then starts it anew): ")
      .then({"kill", std::to_string(pid)});
}

// The command that takes a relay, or a folder above it, out of others' hands.
fix safety_fix(const relay_exposure& e, const options& opts) {
  using enum relay_exposure::kind;
  switch (e.what) {
    case writable: {
      fix remedy = fix::command({"chmod", "go-w", e.path});
      return e.system ? as_root(remedy) : remedy;
    }
    case foreign_owner:
      // Never chown: what its owner put there would then be trusted as ours.
      // A relay of one's own is registered anew (or the package reinstalled).
    default:
      return refresh_fix(opts, e.system);
  }
}

// The fix for a system-wide manifest folder others could write.
fix manifest_folder_fix(const relay_exposure& e, const options& opts) {
  if (e.what != relay_exposure::kind::foreign_owner) return safety_fix(e, opts);
  return fix::sentence("an administrator removes what uid " + std::to_string(e.uid) +
                       " may have put in " + e.path + ", and gives it back to root");
}

// The Debian architecture the stand-in package is built for.
constexpr const char* deb_architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#elif defined(__arm__)
  return "armhf";
#else
  return "ARCH";
#endif
}

// The daemon is the corvanthel application's; the stand-in only stands in
// for it while an extension is developed. The same answer everywhere, in this
// order: the application; the stand-in started as the user, where this
// command's build tree has it or can build it; the stand-in's package, as
// root, and only as a command where root can be had (root, or sudo).
fix install_daemon_fix() {
  fix remedy = fix::sentence(std::string("install the corvanthel application (it provides ") +
                             launch_path + ")");
  const std::string tree = command_build_tree();
  const std::string standin = standin_of_build_tree();
  // Only a tree no one else may write: what is built there runs as the user.
  const bool trusted_tree = !tree.empty() && !standin.empty() && is_directory(tree) &&
                            !folder_safety(tree, false);
  bool started = false;
  if (trusted_tree && is_executable_file(standin) && !relay_safety(standin, false)) {
    const std::string built_here = built_standin();
    remedy
        .said(built_here.empty()
                  ? "; for development only, the stand-in built in " + tree + ": "
                  : std::string("; for development only, the stand-in "
                                "built here: "))
        .then({standin})
        .said(" &");
    started = true;
  } else if (trusted_tree && exists(tree + "/CMakeCache.txt") &&
             access(tree.c_str(), W_OK) == 0 && !find_program("cmake").empty()) {
    remedy
        .said("; for development only, the stand-in, built in " + tree + " and started: ")
        .then({"cmake", "--build", tree, "--target", "corvanthel"})
        .then({standin})
        .said(" &");
    started = true;
  }
  const std::string package = std::string("./build/package/corvanthel-standin_") +
                              package_version + "_" + deb_architecture() + ".deb";
  const char* lead = started ? "; or " : "; for development only, ";
  if (geteuid() != 0 && find_program("sudo").empty()) {
    return remedy.said(
        std::string(lead) +
        "an administrator installs the stand-in package, corvanthel-standin "
        "(bash packaging/build-deb.sh in the source tree builds it)");
  }
  remedy.said(
      std::string(lead) +
      "the stand-in package, in the source tree after bash packaging/build-deb.sh: ");
  return remedy.and_then(as_root(fix::command({"apt", "install", package})));
}

}  // namespace

std::vector<std::string> refused_ids(const std::vector<std::string>& hidden,
                                     const std::vector<std::string>& used,
                                     const std::vector<std::string>& asked) {
  // Sets, not scans: a manifest may list a hundred thousand ids.
  std::set<std::string> skip(used.begin(), used.end());
  const std::set<std::string> wanted(asked.begin(), asked.end());
  std::vector<std::string> refused;
  for (const std::string& id : hidden) {
    if ((!wanted.empty() && wanted.count(id) == 0) || !skip.insert(id).second) continue;
    refused.push_back(id);
  }
  return refused;
}

namespace {

finding said(level severity, finding_kind kind, const browser_info& browser) {
  return {.severity = severity, .kind = kind, .browser = browser.name};
}

// The pref line's kind: on (set, or the snap's default), off, unset.
finding_kind pref_kind(const confinement& c) {
  using enum finding_kind;
  if (c.asks_portal()) return c.pref.set ? portal_pref_on : portal_pref_snap_default;
  if (c.pref.set) return portal_pref_off;
  return c.pref.profile.empty() ? no_profile_yet : portal_pref_unset;
}

// The pref line: a problem for a snap with the portal off, whose Firefox
// cannot start a host itself.
level pref_level(const browser_info& browser, const confinement& c) {
  if (c.asks_portal()) return level::ok;
  return c.portal || !is_snap(browser) ? level::note : level::problem;
}

// What Firefox does with the portal off.
std::string pref_off_words(const browser_info& browser, const confinement& c) {
  if (c.portal) return "Firefox asks the native-messaging proxy instead";
  return is_snap(browser)
             ? "the snap's Firefox would start the host itself, which its confinement stops"
             : "Firefox starts the relay copy inside its sandbox, from the sandbox's manifest";
}

// The line that turns pref on in the profile's user.js (PROFILE/user.js when
// there is none yet).
std::string user_pref_line(const portal_pref& profile, const char* pref) {
  const std::string user_js =
      profile.profile.empty() ? "PROFILE/user.js" : profile.profile + "/user.js";
  return std::string("echo 'user_pref(\"") + pref + "\", 1);' >> " + shell_quoted(user_js);
}

}  // namespace

finding pref_finding(const browser_info& browser, const confinement& c) {
  finding f = said(pref_level(browser, c), pref_kind(c), browser);
  f.path = c.pref.file;
  f.other = c.pref.profile.empty() ? c.profiles : c.pref.profile;
  f.count = c.pref.value;
  f.detail = pref_off_words(browser, c);
  if (is_snap(browser) && !c.portal) {
    const std::string append = user_pref_line(c.pref, portal_pref_name);
    f.remedy = c.pref.profile.empty()
                   ? fix::sentence("start Firefox once to make its profile, then: " + append)
                   : fix::sentence(append);
  }
  return f;
}

namespace {

// The proxy's pref, said when it is on.
std::vector<finding> proxy_pref_line(const browser_info& browser, const confinement& c) {
  if (!c.asks_proxy()) return {};
  finding f = said(level::ok, finding_kind::proxy_pref_on, browser);
  f.path = c.proxy.file;
  f.count = c.proxy.value;
  return {f};
}

// Neither that answers is the one Firefox asks, or none answers at all.
finding bus_miss(const browser_info& browser, const bus_answer& bus, const confinement& c) {
  using enum finding_kind;
  if (bus.portal_version == 0 && bus.proxy_version == 0) {
    finding f = said(level::problem, no_portal, browser);
    f.remedy = fix::sentence(
        "install xdg-native-messaging-proxy (or, on Ubuntu, its xdg-desktop-portal, which "
        "has the WebExtensions portal) and log in again");
    return f;
  }
  // The one that answers is not the one Firefox asks.
  finding f = said(level::problem, bus_asked_other, browser);
  f.detail = bus.proxy_version != 0 ? proxy_pref_name : portal_pref_name;
  f.remedy = bus.proxy_version != 0
                 ? fix::sentence(user_pref_line(c.pref, proxy_pref_name))
                 : fix::sentence(
                       "install xdg-native-messaging-proxy and log in again (Firefox "
                       "asks the proxy)");
  return f;
}

}  // namespace

std::vector<finding> judge_bus(const browser_info& browser, const bus_answer& bus,
                               const confinement& c, const std::function<bool()>& may_talk) {
  using enum finding_kind;
  if (!bus.why_not.empty()) {
    finding f = said(level::problem, bus_unreachable, browser);
    f.detail = bus.why_not;
    f.remedy = fix::sentence("run check in your desktop session, where Firefox runs");
    return {f};
  }
  const bool portal = bus.portal_version != 0 && c.asks_portal();
  const bool proxy = bus.proxy_version != 0 && c.asks_proxy();
  if (!portal && !proxy) return {bus_miss(browser, bus, c)};
  std::vector<finding> found;
  if (portal) {
    finding f = said(level::ok, portal_answers, browser);
    f.count = bus.portal_version;
    found.push_back(f);
  }
  if (proxy) {
    finding f = said(level::ok, proxy_answers, browser);
    f.count = bus.proxy_version;
    found.push_back(f);
  }
  if (portal) found.push_back(said(level::note, portal_asks_user, browser));
  // A Flatpak asks the proxy only with the sandbox's leave to talk to it.
  if (proxy && is_flatpak(browser) && !may_talk()) {
    finding f = said(level::problem, proxy_not_granted, browser);
    f.remedy =
        fix::command({"flatpak", "override", "--user",
                      std::string("--talk-name=") + proxy_bus_name, browser.flatpak_app});
    found.push_back(f);
  }
  return found;
}

namespace {

// What one browser's check learned that the daemon's line can use.
struct browser_outcome {
  bool registered = false;
  std::string reply;  // what the daemon said through the relay, if it answered
  bool busy = false;  // the relay found the daemon stuck
};

// The ids the manifests found here allow, by family, in the browsers' order:
// what a fix names when the check was given none.
struct known_ids {
  std::vector<std::string> chromium, firefox;
  std::vector<std::string>& of(browser_family family) {
    return family == browser_family::chromium ? chromium : firefox;
  }
  const std::vector<std::string>& of(browser_family family) const {
    return family == browser_family::chromium ? chromium : firefox;
  }
};

// Each manifest as it was read, once in a run, as the gate lets it be read:
// every verdict on a file, and the ids a fix names from it, come from the
// same bytes. One the gate refuses is never opened.
class manifest_reads {
 public:
  explicit manifest_reads(trust_context who) : who_(std::move(who)) {}
  struct read {
    read_verdict trust;
    found_manifest found;  // absent when refused
  };
  const read& of(const manifest_place& place) {
    auto [it, fresh] = seen_.try_emplace(place.file);
    if (fresh) {
      read& r = it->second;
      r.trust = may_read(place.file, place.system, who_);
      if (!r.trust.why) r.found = look_at(place.file, r.trust.follow, r.trust.confine);
      struct stat info {};
      if (who_.user == 0 && r.trust.confine.empty() &&
          r.found.state == file_state::foreign && lstat(place.file.c_str(), &info) == 0 &&
          S_ISLNK(info.st_mode))
        r.found.why = "a symbolic link, which is not followed as root";
    }
    return it->second;
  }
  const found_manifest& at(const manifest_place& place) { return of(place).found; }
  // The ids a fix may offer from it: none from a file others may write.
  std::vector<std::string> offered(const manifest_place& place, browser_family family) {
    const read& r = of(place);
    if (r.trust.why || r.trust.tainted) return {};
    return allowed_ids(r.found.manifest, family);
  }
  // The same for a manifest already read, named by its file: none when it
  // was not read.
  std::vector<std::string> offered(const std::string& file, browser_family family) const {
    const auto it = seen_.find(file);
    if (it == seen_.end() || it->second.trust.why || it->second.trust.tainted) return {};
    return allowed_ids(it->second.found.manifest, family);
  }
  const trust_context& who() const { return who_; }

 private:
  trust_context who_;
  std::map<std::string, read> seen_;
};

known_ids ids_found(const std::vector<const browser_info*>& browsers, bool system,
                    const environment& env, manifest_reads& reads) {
  known_ids known;
  std::set<std::string> seen[2];  // by family: each id once, in linear time
  for (const browser_info* browser : browsers) {
    std::vector<std::string>& ids = known.of(browser->family);
    std::set<std::string>& had =
        seen[browser->family == browser_family::chromium ? 0 : 1];
    for (const manifest_place& place : resolve_places(*browser, system, env).reads) {
      for (const std::string& id : reads.offered(place, browser->family)) {
        if (valid_extension_id(browser->family, id) && had.insert(id).second)
          ids.push_back(id);
      }
    }
  }
  return known;
}

// One browser's check, in two halves: what its files and policies say, all
// decided at once; then, when a relay is registered, what that relay answers
// when started as the browser starts it. Findings wait here until written,
// so that the report keeps its order while the relays of several browsers
// are asked at the same time.
class browser_check {
 public:
  browser_check(const options& opts, const browser_info& browser, browser_places places,
                confinement confined, bool named, const std::string& endpoint,
                const known_ids& known, manifest_reads& reads)
      : opts_(opts),
        browser_(browser),
        places_(std::move(places)),
        confined_(std::move(confined)),
        named_(named),
        endpoint_(endpoint),
        known_(known),
        reads_(reads) {}

  // Judges the manifests and policies; afterwards relay_argv() is the relay
  // to start, or empty when the verdict is already known.
  void look();
  const std::vector<std::string>& relay_argv() const { return relay_argv_; }
  // Judges what the relay answered.
  void hear(const probe_result& probe);

  // Writes the findings not yet written; end also closes the browser's part
  // of the report.
  void write(renderer& out);
  void end(renderer& out) {
    write(out);
    out.end_browser(summary_, works_);
  }

  const browser_info& browser() const { return browser_; }
  const browser_places& places() const { return places_; }
  const browser_summary& summary() const { return summary_; }
  // Findings learnt elsewhere, after look's.
  void also(const std::vector<finding>& found) { say_all(found); }
  bool works() const { return works_; }
  const browser_outcome& outcome() const { return outcome_; }

 private:
  void say(finding f) {
    if (f.severity == level::problem) works_ = false;
    found_.push_back(std::move(f));
  }
  void say_all(const std::vector<finding>& found) {
    for (const finding& f : found) say(f);
  }
  // What the Flatpak app's grants let through.
  void say_sandbox() {
    const sandbox_grants grants = grants_of(browser_);
    say_all(judge_sandbox(browser_, grants.socket, grants.home,
                          grants.persisted ? "" : places_.app_dir + "/" + browser_.persist));
  }
  // The steps of look, in its order. Each say_ step says what it finds; one
  // that returns true has said the verdict, and look ends there.
  bool say_snap_cannot_host();
  void say_confinement();
  // Which manifest the browser uses (used_), and those it passes over;
  // false when a folder it reads was refused, which is said.
  bool choose_manifest();
  // Why the browser passes over the manifest at place, or none.
  std::optional<finding> passes_over(const manifest_place& place, const found_manifest& here);
  void say_passed_over();
  void say_not_registered();
  void say_hides_user();
  void say_hides_system();
  bool say_unreadable();
  // Why the browser would not use the manifest it reads; sets what
  // say_registered and decide_start need of it.
  std::vector<manifest_problem> defects();
  bool say_defects();
  void say_registered();
  // What is started in the browser's place, or why nothing is.
  void decide_start();
  fix refusal_fix(const refusal& why) const;
  // The fix when the relay started is not this command's.
  fix mend() const;

  // The ids a fix names: those at hand, else those found here.
  const std::vector<std::string>& known(const std::vector<std::string>& ids) const {
    return ids.empty() ? known_.of(browser_.family) : ids;
  }

  const options& opts_;
  const browser_info& browser_;
  const browser_places places_;
  const confinement confined_;
  bool named_;
  const std::string& endpoint_;
  const known_ids& known_;
  manifest_reads& reads_;
  browser_summary summary_;
  browser_outcome outcome_;
  bool works_ = true;
  std::vector<finding> found_;
  std::size_t written_ = 0;
  // What look's steps learn, in their order.
  host_policy policy_;
  std::vector<std::string> ids_;  // asked for, else (once used) those it allows
  std::vector<const manifest_place*> present_;
  // Manifests the browser passes over: a problem only when it finds no other.
  std::vector<finding> skipped_;
  const manifest_place* used_ = nullptr;
  found_manifest manifest_;  // as read
  std::vector<std::string> allowed_;  // the ids the used manifest allows
  std::vector<std::string> refused_;  // those a hidden one allows, refused
  std::string relay_named_;           // the used manifest's "path"
  bool ours_ = false;
  // For hear: what look learned of the registration.
  std::vector<std::string> relay_argv_;
  std::string relay_;
  fix mend_;
};

void browser_check::write(renderer& out) {
  for (; written_ < found_.size(); ++written_) out.line(found_[written_]);
}

void browser_check::look() {
  summary_.name = browser_.name;
  summary_.family = browser_.family;
  summary_.flatpak_app = browser_.flatpak_app;
  if (say_snap_cannot_host()) return;
  say_confinement();
  if (browser_.family == browser_family::chromium && browser_.policy_dir[0] != '\0')
    policy_ = read_host_policy(browser_.policy_dir, host_name());
  ids_ = ids_for(opts_, browser_);
  if (!choose_manifest()) return;
  say_passed_over();
  say_all(judge_policy(browser_, policy_));
  if (used_ == nullptr) {
    say_not_registered();
    return;
  }
  outcome_.registered = true;
  summary_.registered = true;
  summary_.manifest = used_->file;
  summary_.system = used_->system;
  allowed_ = allowed_ids(manifest_.manifest, browser_.family);
  say_hides_user();
  say_hides_system();
  if (say_unreadable() || say_defects()) return;
  say_registered();
  decide_start();
}

bool browser_check::say_snap_cannot_host() {
  if (places_.missing != no_folder::snap_confined) return false;
  finding f = said(level::problem, finding_kind::snap_cannot_host, browser_);
  f.detail = describe(places_.missing, browser_);
  f.remedy = fix::sentence(std::string("install ") + browser_.instead + ", then register it");
  say(f);
  return true;
}

void browser_check::say_confinement() {
  if (!confined_.applies) return;
  say(pref_finding(browser_, confined_));
  say_all(proxy_pref_line(browser_, confined_));
  if (confined_.portal)
    say_all(judge_bus(browser_, ask_session_bus(), confined_,
                      [&] { return may_talk_to(browser_, proxy_bus_name); }));
}

bool browser_check::choose_manifest() {
  for (const manifest_place& place : places_.reads) {
    // A folder others may write is said before anything in it is read, and
    // nothing the browser would read after it can be vouched for.
    if (const refusal& why = reads_.of(place).trust.why; why && used_ == nullptr) {
      for (finding& f : skipped_) say(f);
      say_all(judge_policy(browser_, policy_));
      finding f = said(level::problem, finding_kind::relay_unsafe, browser_);
      f.exposure = why.exposure;
      f.remedy = manifest_folder_fix(why.exposure, opts_);
      say(f);
      return false;
    }
    const found_manifest& here = reads_.at(place);
    if (here.state == file_state::absent) continue;
    present_.push_back(&place);
    if (used_ != nullptr) continue;
    if (std::optional<finding> skipped = passes_over(place, here)) {
      skipped_.push_back(std::move(*skipped));
      continue;
    }
    used_ = &place;
    manifest_ = here;
  }
  return true;
}

std::optional<finding> browser_check::passes_over(const manifest_place& place,
                                                  const found_manifest& here) {
  using enum finding_kind;
  if (!place.system && !policy_.user_level_hosts) {
    finding f = said(level::note, user_level_ignored, browser_);
    f.path = place.file;
    f.other = policy_.user_level_file;
    f.ids = allowed_ids(here.manifest, browser_.family);
    const std::vector<std::string> offered = reads_.offered(place, browser_.family);
    f.remedy = register_fix(opts_, browser_, true, known(ids_.empty() ? offered : ids_));
    return f;
  }
  if (browser_.family != browser_family::firefox) return std::nullopt;
  // Firefox passes over a manifest it cannot read and looks further.
  if (!here.manifest.is_object()) {
    finding f = said(level::note, passed_over, browser_);
    f.path = place.file;
    f.detail = here.why;
    f.remedy = fix::command({"rm", place.file});
    return f;
  }
  // It also passes over one that does not allow the add-on asked about.
  const std::vector<std::string> lets_in = allowed_ids(here.manifest, browser_.family);
  bool any = ids_.empty();
  for (const std::string& id : ids_) any = any || listed_in(id, lets_in);
  if (any) return std::nullopt;
  finding f = said(level::note, passed_over, browser_);
  f.path = place.file;
  f.detail = "for other add-ons (it does not allow " + ids_.front() +
             (ids_.size() > 1 ? " or the others asked about)" : ")");
  std::vector<std::string> both = reads_.offered(place, browser_.family);
  both.insert(both.end(), ids_.begin(), ids_.end());
  f.remedy = here.state == file_state::ours
                 ? register_fix(opts_, browser_, place.system, both)
                 : replace_fix(place.file, opts_, browser_, place.system, both);
  return f;
}

void browser_check::say_passed_over() {
  for (finding& f : skipped_) {
    if (used_ == nullptr) f.severity = level::problem;
    // The ignored user's manifest lets in ids the system-wide one used does
    // not: the browser refuses those extensions.
    if (f.kind == finding_kind::user_level_ignored) {
      const std::vector<std::string> used_ids =
          used_ == nullptr ? std::vector<std::string>()
                           : allowed_ids(manifest_.manifest, browser_.family);
      f.ids = used_ == nullptr ? std::vector<std::string>()
                               : refused_ids(f.ids, used_ids, ids_for(opts_, browser_));
      if (!f.ids.empty()) {
        f.severity = level::problem;
        std::vector<std::string> both = used_ids;
        both.insert(both.end(), f.ids.begin(), f.ids.end());
        f.remedy = as_root(fix::command(
            register_keeping_relay(opts_, browser_, true, both, manifest_.manifest)));
      }
    }
    say(f);
  }
}

void browser_check::say_not_registered() {
  if (!present_.empty()) return;
  // Named, or its profile is here: a browser the extension cannot reach.
  // One installed but never started is noted.
  finding f = said(named_ || places_.used ? level::problem : level::note,
                   finding_kind::not_registered, browser_);
  for (const manifest_place& place : places_.reads)
    f.detail += (f.detail.empty() ? "" : ", ") + place.file;
  f.remedy = register_fix(opts_, browser_, opts_.system, known(ids_));
  say(f);
}

void browser_check::say_hides_user() {
  // A stale manifest read first (LibreWolf's own) hides a sound one.
  for (const manifest_place* other : present_) {
    if (other > used_ && !other->system && !used_->system) {
      finding f = said(level::note, finding_kind::hides_user, browser_);
      f.path = used_->file;
      f.other = other->file;
      say(f);
      return;
    }
  }
}

void browser_check::say_hides_system() {
  if (used_->system) return;
  for (const manifest_place* other : present_) {
    if (!other->system) continue;
    finding f = said(level::note, finding_kind::hides_system, browser_);
    f.path = used_->file;
    f.other = other->file;
    // Firefox passes over a manifest that does not allow the add-on and
    // reads the next; the Chromium family stops at the first it finds.
    // Ids the hidden manifest allows and the used one does not:
    if (browser_.family == browser_family::chromium) {
      refused_ = refused_ids(reads_.offered(*other, browser_.family), allowed_,
                             ids_for(opts_, browser_));
    }
    if (!refused_.empty()) {
      f.severity = level::problem;
      f.ids = refused_;
      // The user's ids and the refused ones, so that both keep working.
      std::vector<std::string> both = reads_.offered(*used_, browser_.family);
      both.insert(both.end(), refused_.begin(), refused_.end());
      const std::vector<std::string> again =
          register_keeping_relay(opts_, browser_, false, both, manifest_.manifest);
      f.remedy = manifest_.state == file_state::ours ? fix::command(again)
                                                  : replace_fix(used_->file, again, false);
    }
    say(f);
    return;
  }
}

bool browser_check::say_unreadable() {
  if (manifest_.state != file_state::unreadable &&
      !(manifest_.state == file_state::foreign && manifest_.manifest.is_null()))
    return false;
  finding f = said(level::problem, finding_kind::manifest_unreadable, browser_);
  f.path = used_->file;
  f.detail = manifest_.why;
  f.remedy = replace_fix(used_->file, opts_, browser_, used_->system, known(ids_));
  say(f);
  return true;
}

std::vector<manifest_problem> browser_check::defects() {
  if (ids_.empty()) ids_ = reads_.offered(*used_, browser_.family);
  std::vector<manifest_problem> problems =
      manifest_problems(manifest_.manifest, browser_.family, host_name());
  for (const std::string& id : ids_for(opts_, browser_)) {
    if (!listed_in(id, allowed_) && !listed_in(id, refused_))
      problems.push_back({manifest_problem::kind::does_not_allow, id});
  }
  // A manifest that is no object has no "path" (and value() would throw).
  const nlohmann::json path = manifest_.manifest.is_object()
                                  ? manifest_.manifest.value("path", nlohmann::json())
                                  : nlohmann::json();
  relay_named_ = path.is_string() ? path.get<std::string>() : "";
  // A Flatpak app's manifest names the copy made of the relay asked for.
  const std::string expected =
      is_flatpak(browser_) ? flatpak_relay_copy(places_.app_dir) : relay_path(opts_);
  if (opts_.relay && relay_named_ != expected)
    problems.push_back({manifest_problem::kind::other_relay, expected});
  ours_ = manifest_.state == file_state::ours;
  return problems;
}

bool browser_check::say_defects() {
  const std::vector<manifest_problem> problems = defects();
  if (problems.empty()) return false;
  bool path_problem = false;
  for (const manifest_problem& p : problems) path_problem = path_problem || p.about_relay();
  finding f = said(level::problem, finding_kind::manifest_defects, browser_);
  f.path = used_->file;
  f.foreign = !ours_;
  for (std::size_t i = 0; i < problems.size(); ++i)
    f.detail += (i == 0 ? "" : "; ") + describe(problems[i]);
  f.remedy = !ours_       ? replace_fix(used_->file, opts_, browser_, used_->system, known(ids_))
             : path_problem ? refresh_fix(opts_, used_->system)
                            : register_fix(opts_, browser_, used_->system, known(ids_));
  say(f);
  return true;
}

void browser_check::say_registered() {
  finding line = said(level::ok, finding_kind::registered, browser_);
  line.path = used_->file;
  line.other = relay_named_;
  line.ids = allowed_;
  line.system = used_->system;
  line.foreign = !ours_;
  say(line);
}

fix browser_check::mend() const {
  return ours_ ? refresh_fix(opts_, used_->system)
               : replace_fix(used_->file, opts_, browser_, used_->system, known(ids_));
}

fix browser_check::refusal_fix(const refusal& why) const {
  using enum refusal::kind;
  if (why.what == others_can_change && !why.manifest) return safety_fix(why.exposure, opts_);
  if (why.manifest && why.what == others_can_change) {
    return why.exposure.what == relay_exposure::kind::foreign_owner
               ? fix::sentence("run this as uid " + std::to_string(why.exposure.uid) +
                               ", who may change it")
               : safety_fix(why.exposure, opts_);
  }
  if (why.manifest) return fix::sentence("register the browser in a folder no sandbox can write");
  return mend();
}

void browser_check::decide_start() {
  // What is started to learn what the browser gets: only what the gate
  // lets through. For a Flatpak app that starts its hosts in its sandbox,
  // that is the relay its copy was made from, and only when the copy holds
  // its bytes.
  const bool in_sandbox = is_flatpak(browser_) && !confined_.portal;
  const start_verdict verdict =
      may_start({.program = relay_named_,
                 .manifest = used_->file,
                 .system = used_->system,
                 .flatpak_app_dir = in_sandbox ? places_.app_dir : std::string(),
                 .trusted_relay = in_sandbox ? relay_path(opts_) : std::string()},
                reads_.who());
  if (const refusal& why = verdict.why) {
    finding f = said(level::problem, finding_kind::not_started, browser_);
    f.refused = why;
    if (why.what == refusal::kind::others_can_change && !why.manifest) {
      // Whoever could replace it would run code as this user.
      f.kind = finding_kind::relay_unsafe;
      f.exposure = why.exposure;
    }
    f.remedy = refusal_fix(why);
    say(f);
    // Said after the probe, or here when nothing is started.
    if (is_flatpak(browser_)) say_sandbox();
    return;
  }
  relay_argv_ = browser_argv(browser_.family, verdict.runs, used_->file,
                             ids_.empty() ? "" : ids_.front());
  relay_ = verdict.runs;
  mend_ = mend();
}

void browser_check::hear(const probe_result& probe) {
  summary_.probe = probe;
  say_all(judge_probe(browser_, relay_, probe, mend_, endpoint_, !confined_.portal));
  if (probe.outcome == probe_outcome::answered)
    outcome_.reply = probe.reply.substr(0, 200);
  if (probe.outcome == probe_outcome::busy) outcome_.busy = true;
  if (is_flatpak(browser_) && !confined_.portal) say_sandbox();
}

// Where a daemon listens when started without XDG_RUNTIME_DIR, or with a login
// session's, other than endpoint.
std::vector<std::string> other_endpoints(const std::string& endpoint) {
  std::vector<std::string> others;
  char path[endpoint_capacity];
  const std::string session = "/run/user/" + std::to_string(geteuid());
  if (format_endpoint(session.c_str(), nullptr, path) && path != endpoint)
    others.push_back(path);
  if (format_endpoint(nullptr, std::getenv("USER"), path) && path != endpoint)
    others.push_back(path);
  return others;
}

// What the browser itself has installed and runs with, after what its
// folders say.
std::vector<finding> observe(const options& opts, const browser_check& check,
                             const environment& env, manifest_reads& reads,
                             const std::vector<running_browser>& running,
                             const std::string& endpoint, const known_ids& known) {
  const browser_info& browser = check.browser();
  const browser_summary& summary = check.summary();
  register_fixes fixes;
  fixes.browser = [&](const std::vector<std::string>& ids) {
    return register_fix(opts, browser, summary.registered && summary.system, ids);
  };
  fixes.folder = [&](const std::string& dir, browser_family family,
                     const std::vector<std::string>& ids) {
    return register_fix(opts, custom_browser(dir.c_str(), family), false, ids);
  };
  // On NixOS, said with --system too: that is where it misleads.
  std::vector<finding> found =
      judge_system_dir(browser, running, access("/etc/NIXOS", F_OK) == 0, opts.system);
  if (opts.system || check.places().missing == no_folder::snap_confined) return found;
  for (finding& f : judge_config_home(browser, env)) found.push_back(std::move(f));
  const std::vector<std::string> allowed =
      summary.registered
          ? reads.offered(summary.manifest, browser.family)
          : std::vector<std::string>();
  const std::vector<std::string>& asked = ids_for(opts, browser);
  const std::vector<installed_extension> installed = installed_extensions(browser, env);
  for (finding& f :
       judge_installed(browser, installed, summary.registered, allowed, asked, fixes))
    found.push_back(std::move(f));
  for (finding& f :
       judge_running(browser, running, check.places(), asked, known.of(browser.family),
                     endpoint, other_endpoints(endpoint), fixes, installed))
    found.push_back(std::move(f));
  return found;
}

// Whether a daemon could listen at endpoint ("" when it did not resolve): the
// relay connects only to a path that fits a socket address.
bool reachable(const std::string& endpoint) {
  return !endpoint.empty() && endpoint.size() < socket_path_capacity;
}

// A second daemon, at another endpoint than the one that answers: browsers
// started with another environment reach it, and each keeps its own state.
// Whether one was found (and said).
bool another_daemon(const std::string& endpoint, renderer& out) {
  for (const std::string& other : other_endpoints(endpoint)) {
    if (listener_at(other.c_str()) != listener::present) continue;
    const pid_t here = daemon_pid(endpoint), there = daemon_pid(other);
    finding f{.severity = level::problem,
              .kind = finding_kind::two_daemons,
              .path = endpoint,
              .other = other,
              .detail = std::to_string(there),
              .count = here};
    // The one a session's browsers do not reach goes: the /tmp one when
    // there is one.
    const bool end_other = other.rfind("/tmp/corvanthel-", 0) == 0 ||
                           endpoint.rfind("/tmp/corvanthel-", 0) != 0;
    const pid_t ending = end_other ? there : here;
    f.remedy =
        ending > 0
            ? fix::sentence("end the daemon at " + (end_other ? other : endpoint) + ": ")
                  .then({"kill", std::to_string(ending)})
            : fix::sentence(
                  "end one of them, then start the browsers and "
                  "the daemon with the same XDG_RUNTIME_DIR");
    out.line(f);
    return true;
  }
  return false;
}

// The daemon, asked directly unless a relay already reached it.
bool check_daemon(const std::string& endpoint, bool endpoint_ok,
                  const std::string& answered, bool busy, renderer& out) {
  using enum finding_kind;
  out.begin("daemon");
  bool works = true;
  auto say = [&](level severity, finding_kind kind, const std::string& detail = "",
                 fix remedy = {}) {
    finding f{.severity = severity, .kind = kind, .other = endpoint, .detail = detail};
    f.remedy = std::move(remedy);
    if (severity == level::problem) works = false;
    out.line(f);
    if ((kind == daemon_answers || kind == daemon_answers_through_relay) &&
        another_daemon(endpoint, out))
      works = false;
    out.end_daemon(endpoint, works);
    return works;
  };
  if (!endpoint_ok || !reachable(endpoint)) {
    return say(level::problem, endpoint_too_long, "",
               fix::sentence("set XDG_RUNTIME_DIR to a shorter folder"));
  }
  if (!answered.empty()) return say(level::ok, daemon_answers_through_relay, answered);
  // It took a ping and sat out the whole reply deadline.
  auto stuck = [&](bool through_relay) {
    finding f{.severity = level::problem,
              .kind = daemon_stuck,
              .other = endpoint,
              .count = reply_deadline_ms / 1000,
              .through_relay = through_relay};
    f.remedy = stuck_daemon_fix(endpoint);
    out.line(f);
    out.end_daemon(endpoint, false);
    return false;
  };
  // A relay already waited out its reply deadline: no need to wait again.
  if (busy) return stuck(true);
  heap_bytes reply;
  std::size_t reply_length = 0;
  switch (
      attempt(endpoint.c_str(), probe_ping, sizeof probe_ping - 1, reply, reply_length)) {
    case replied:
      return say(level::ok, daemon_answers,
                 std::string(reply.get(), reply_length < 200 ? reply_length : 200));
    case timed_out:
      return stuck(false);
    case unreachable:
      break;
  }
  // Someone else made the shared folder first: no daemon of this user's
  // can listen there, and none is to be installed for it.
  if (const relay_exposure squat = squatted_folder(endpoint)) {
    finding f{.severity = level::problem,
              .kind = daemon_folder_squatted,
              .path = squat.path,
              .other = endpoint,
              .count = squat.uid};
    f.remedy = fix::sentence(
        "start the browser and the daemon with XDG_RUNTIME_DIR set to your login "
        "session's folder (/run/user/" +
        std::to_string(geteuid()) + "), or have an administrator remove " + squat.path);
    out.line(f);
    out.end_daemon(endpoint, false);
    return false;
  }
  // A daemon started with another environment listens where this one's
  // relay never looks.
  for (const std::string& other : other_endpoints(endpoint)) {
    if (listener_at(other.c_str()) != listener::present) continue;
    finding f{.severity = level::note, .kind = daemon_elsewhere, .path = endpoint,
              .other = other};
    f.remedy = fix::sentence("start the browser and the daemon with the same XDG_RUNTIME_DIR");
    out.line(f);
    break;
  }
  if (is_executable_file(launch_path)) return say(level::ok, daemon_launchable);
  return say(level::problem, daemon_missing, "", install_daemon_fix());
}

// How many relays are asked at once: one a browser, well within any limit
// on processes and descriptors.
constexpr std::ptrdiff_t probes_at_once = 32;

// A relay still silent this long after it was started is waiting on a daemon
// that took its ping: its "notrunning" comes after about half a second.
constexpr int quiet_ms = 1000;

// The probe's result, once it is there. A user at a terminal is told once,
// on standard error, when the wait is the daemon's.
probe_result answer(std::future<probe_result>& probe, std::int64_t started,
                    const std::string& endpoint, bool& told) {
  if (!told && isatty(2) == 1) {
    const std::int64_t left = std::max<std::int64_t>(0, started + quiet_ms - now_ms());
    if (probe.wait_for(std::chrono::milliseconds(left)) == std::future_status::timeout &&
        listener_at(endpoint.c_str()) == listener::present) {
      const std::string line =
          "corvanthel-register: waiting for the daemon's answer (up to " +
          std::to_string(reply_deadline_ms / 1000) + " s)...\n";
      (void)write_all(2, line.data(), line.size());
      told = true;
    }
  }
  return probe.get();
}

}  // namespace

std::vector<finding> judge_probe(const browser_info& browser, const std::string& relay,
                                 const probe_result& probe, const fix& mend,
                                 const std::string& endpoint, bool sandboxed) {
  using enum finding_kind;
  auto with = [&](level severity, finding_kind kind, fix remedy = {}) {
    finding f = said(severity, kind, browser);
    f.path = relay;
    f.other = endpoint;
    f.count = probe.elapsed_ms;
    f.remedy = std::move(remedy);
    return f;
  };
  const std::string reply = probe.reply.substr(0, 200);
  switch (probe.outcome) {
    case probe_outcome::answered: {
      finding answered = with(level::ok, probe_answered);
      answered.detail = reply;
      if (probe.stamp == host_version) return {answered};
      finding version = with(level::note, version_differs, mend);
      version.detail = probe.stamp;
      return {answered, version};
    }
    case probe_outcome::notrunning:
      // The daemon's line says why, and how to mend it.
      if (!reachable(endpoint)) return {with(level::note, notrunning_unreachable)};
      if (is_flatpak(browser) && sandboxed) {
        return {with(level::problem, notrunning_sandboxed,
                     is_executable_file(launch_path)
                         ? fix::sentence("start the daemon on the host before the browser: ")
                               .then({launch_path})
                               .said(" &")
                         : install_daemon_fix())};
      }
      if (is_executable_file(launch_path)) return {with(level::ok, notrunning_launchable)};
      return {with(level::problem, notrunning_no_daemon, install_daemon_fix())};
    case probe_outcome::busy:
      return {with(level::problem, relay_busy, stuck_daemon_fix(endpoint))};
    case probe_outcome::badrequest:
      return {with(level::problem, relay_badrequest, mend)};
    case probe_outcome::wrong_answer: {
      finding f = with(level::problem, relay_wrong_answer, mend);
      f.detail = reply;
      return {f};
    }
    case probe_outcome::exited: {
      finding f = with(level::problem, relay_exited, mend);
      f.count = probe.exit_status;
      f.detail = probe.stderr_text.substr(0, probe.stderr_text.find('\n'));
      return {f};
    }
    case probe_outcome::no_reply: {
      finding f = with(level::problem, relay_no_reply, mend);
      f.count = probe.elapsed_ms / 1000;
      return {f};
    }
    case probe_outcome::not_started: {
      finding f = with(level::problem, relay_not_started, mend);
      f.count = probe.error;
      return {f};
    }
  }
  return {};
}

std::vector<finding> judge_sandbox(const browser_info& browser, socket_grant grant,
                                   bool home, const std::string& unkept) {
  using enum finding_kind;
  std::vector<finding> found;
  if (!unkept.empty()) {
    finding f = said(level::problem, sandbox_not_persisted, browser);
    f.path = unkept;
    f.detail = browser.persist;
    f.remedy = fix::command({"flatpak", "override", "--user",
                             std::string("--persist=") + browser.persist, browser.flatpak_app});
    found.push_back(f);
  }
  if (grant == socket_grant::read_only) {
    found.push_back(said(level::ok, sandbox_granted, browser));
  } else {
    finding f = said(level::problem,
                     grant == socket_grant::none ? sandbox_not_granted
                                                 : sandbox_granted_read_write,
                     browser);
    f.remedy = fix::command({"flatpak"});
    for (const std::string& arg : flatpak_override_args(browser))
      f.remedy.steps.back().argv.push_back(arg);
    found.push_back(f);
  }
  found.push_back(said(level::note, sandbox_cannot_launch, browser));
  if (home) found.push_back(said(level::note, sandbox_has_home, browser));
  return found;
}

namespace {

// A browser chosen for the check, from its look to its report.
struct chosen_browser {
  std::string complaint;                 // why it has no folder, for standard error
  std::unique_ptr<browser_check> check;  // none when there is nothing to say of it
  std::future<probe_result> probe;
  bool here = false;  // no thread could be had: probed when its turn comes
};

// Whether a Firefox-family browser is confined, and what its profile says.
confinement confinement_of(const browser_info& browser, const options& opts,
                           const environment& env) {
  confinement confined;
  confined.profiles = opts.system ? "" : profiles_root(browser, env.home);
  if (!confined.profiles.empty()) {
    confined.applies = true;
    confined.pref = read_portal_pref(confined.profiles);
    confined.proxy = read_portal_pref(confined.profiles, proxy_pref_name);
    // The snap's own build makes the pref's default 2: the portal, in a snap.
    if (is_snap(browser) && !confined.pref.set) confined.pref.value = 2;
    confined.portal = confined.asks_portal() || confined.asks_proxy();
  }
  return confined;
}

// Whether a browser not named has anything to say: it is here, or a manifest
// it would read is (and not only by another browser's folders).
// A manifest in a folder that more than one known browser reads (readers)
// says nothing of this one.
bool worth_saying(const options& opts, const browser_info& browser,
                  const browser_places& places, manifest_reads& reads,
                  std::map<std::string, int>& readers) {
  if (!opts.browsers.empty() || opts.all || places.present) return true;
  bool any = false;
  for (const manifest_place& place : places.reads)
    any = any || (reads.at(place).state != file_state::absent && readers[place.file] <= 1);
  // Found by its own folders only: the manifest is another browser's.
  return any && browser.profile_dir[0] == '\0' && !is_snap(browser);
}

// Each chosen browser, looked at: its files, policies and confinement judged.
std::vector<chosen_browser> look_at_chosen(const options& opts, const environment& env,
                                           const std::string& endpoint,
                                           const known_ids& known, manifest_reads& reads) {
  std::vector<chosen_browser> browsers;
  // The browsers this user runs now; with --system, no one user's.
  const std::vector<running_browser> running =
      opts.system ? std::vector<running_browser>() : running_browsers(env.home);
  std::set<std::string> said_missing;  // each reason once, not once a browser
  // How many known browsers read each manifest: one found in a folder
  // another browser shares says nothing of this one.
  std::map<std::string, int> readers;
  for (const browser_info& browser : known_browsers()) {
    std::set<std::string> files;
    for (const manifest_place& place : resolve_places(browser, opts.system, env).reads)
      if (files.insert(place.file).second) ++readers[place.file];
  }
  for (const browser_info* browser : chosen(opts)) {
    chosen_browser& b = browsers.emplace_back();
    browser_places places = resolve_places(*browser, opts.system, env);
    if (places.missing != no_folder::none && places.missing != no_folder::snap_confined &&
        said_missing.insert(describe(places.missing, *browser)).second)
      b.complaint = "corvanthel-register: " + describe(places.missing, *browser) + "\n";
    confinement confined = confinement_of(*browser, opts, env);
    // Asking the portal, a Flatpak Firefox uses the host's manifests.
    if (confined.portal && is_flatpak(*browser)) {
      browser_places host = resolve_places(*find_browser("firefox"), false, env);
      host.present = places.present;
      host.app_dir = places.app_dir;
      places = std::move(host);
    }
    if (!worth_saying(opts, *browser, places, reads, readers)) continue;
    b.check = std::make_unique<browser_check>(opts, *browser, std::move(places),
                                              std::move(confined), !opts.browsers.empty(),
                                              endpoint, known, reads);
    b.check->look();
    b.check->also(observe(opts, *b.check, env, reads, running, endpoint, known));
  }
  return browsers;
}

// Every relay is started at once, each in a thread of its own that ends
// with its probe (which always ends its relay within the probe's bound).
// Should no thread be had, the probe runs when its browser's turn comes,
// with the argv the browser's check still holds.
void start_probes(std::vector<chosen_browser>& browsers, const std::string& endpoint,
                  std::counting_semaphore<probes_at_once>& slots,
                  std::vector<std::jthread>& probing) {
  probing.reserve(browsers.size());
  for (chosen_browser& b : browsers) {
    if (!b.check || b.check->relay_argv().empty()) continue;
    std::promise<probe_result> promise;
    b.probe = promise.get_future();
    try {
      probing.emplace_back([&slots, &endpoint, argv = b.check->relay_argv(),
                            promise = std::move(promise)]() mutable {
        slots.acquire();
        promise.set_value(probe_host(argv, endpoint));
        slots.release();
      });
    } catch (const std::system_error&) {
      b.probe = {};
      b.here = true;
    }
  }
}

// What the browsers' reports add up to, for the lines after them.
struct browsers_said {
  bool works = true;
  int registered = 0;
  std::string answered;  // a daemon's reply through a relay
  bool busy = false;
};

// The report in its order: each browser's lines as soon as it and every
// browser before it are judged.
browsers_said report_browsers(std::vector<chosen_browser>& browsers,
                              const std::string& endpoint, renderer& out) {
  browsers_said said;
  const std::int64_t started = now_ms();
  bool told = false;
  for (chosen_browser& b : browsers) {
    if (!b.complaint.empty()) std::cerr << b.complaint << std::flush;
    if (!b.check) continue;
    out.begin(b.check->browser().name);
    b.check->write(out);
    if (b.probe.valid()) b.check->hear(answer(b.probe, started, endpoint, told));
    if (b.here) b.check->hear(probe_host(b.check->relay_argv(), endpoint));
    b.check->end(out);
    said.works = said.works && b.check->works();
    const browser_outcome& outcome = b.check->outcome();
    if (outcome.registered) ++said.registered;
    if (said.answered.empty()) said.answered = outcome.reply;
    said.busy = said.busy || outcome.busy;
  }
  return said;
}

// No browser has the relay: the registration with the ids found, or ID.
finding none_registered(const options& opts, const known_ids& known) {
  finding f{.severity = level::problem,
            .kind = finding_kind::none_registered,
            .system = opts.system};
  std::vector<std::string> argv = register_invocation(opts.system);
  for (const std::string& id : known.chromium) argv.insert(argv.end(), {"--extension-id", id});
  for (const std::string& id : known.firefox) argv.insert(argv.end(), {"--firefox-id", id});
  if (known.chromium.empty() && known.firefox.empty())
    argv.insert(argv.end(), {"--extension-id", "ID"});
  f.remedy = fix::command(argv);
  if (opts.system) f.remedy = as_root(f.remedy);
  return f;
}

// Each finding, kept as it goes to the renderer.
class keeping_renderer : public renderer {
 public:
  keeping_renderer(renderer& out, std::vector<finding>& kept) : out_(out), kept_(kept) {}
  void begin(const std::string& subject) override { out_.begin(subject); }
  void line(const finding& f) override {
    kept_.push_back(f);
    out_.line(f);
  }
  void end_browser(const browser_summary& summary, bool works) override {
    out_.end_browser(summary, works);
  }
  void end_daemon(const std::string& endpoint, bool works) override {
    out_.end_daemon(endpoint, works);
  }
  void general(const finding& f) override {
    kept_.push_back(f);
    out_.general(f);
  }
  void finish(int status) override { out_.finish(status); }

 private:
  renderer& out_;
  std::vector<finding>& kept_;
};

}  // namespace

int do_check(const options& opts) { return run_check(opts, nullptr); }

int run_check(const options& opts, std::vector<finding>* found) {
  // A relay or daemon that closes while we write is reported, not fatal.
  signal(SIGPIPE, SIG_IGN);
  char path[endpoint_capacity];
  const bool endpoint_ok = resolve_endpoint(path);
  const std::string endpoint = endpoint_ok ? path : "";
  std::unique_ptr<renderer> shown;
  if (opts.json) {
    shown = std::make_unique<json_renderer>();
  } else {
    shown = std::make_unique<text_renderer>();
  }
  std::vector<finding> unkept;
  keeping_renderer kept(*shown, found != nullptr ? *found : unkept);
  renderer* out = found != nullptr ? static_cast<renderer*>(&kept) : shown.get();
  const environment env = environment::current();
  std::vector<const browser_info*> everywhere;
  for (const browser_info& browser : known_browsers()) everywhere.push_back(&browser);
  for (const browser_info* browser : opts.browsers)
    if (is_custom(*browser)) everywhere.push_back(browser);
  manifest_reads reads(trust_context::current());
  const known_ids known = ids_found(everywhere, opts.system, env, reads);

  // Declared before the threads that use it, which end (joined) first.
  std::counting_semaphore<probes_at_once> slots(probes_at_once);
  std::vector<std::jthread> probing;
  std::vector<chosen_browser> browsers = look_at_chosen(opts, env, endpoint, known, reads);
  start_probes(browsers, endpoint, slots, probing);
  const browsers_said said = report_browsers(browsers, endpoint, *out);
  int status = said.works ? 0 : 1;
  if (opts.browsers.empty() && said.registered == 0) {
    out->general(none_registered(opts, known));
    status = 1;
  }
  if (!check_daemon(endpoint, endpoint_ok, said.answered, said.busy, *out)) status = 1;
  out->finish(status);
  return status;
}
