#include "tools/register/register.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/register/confined.h"
#include "tools/register/files.h"
#include "tools/register/flatpak.h"
#include "tools/register/grant_record.h"
#include "tools/register/manifest.h"
#include "tools/register/places.h"
#include "tools/register/register_lines.h"
#include "tools/register/relay_safety.h"
#include "tools/register/trust.h"

using nlohmann::json;

void say(const options& opts, const said& line) {
  if (opts.json) {
    std::cout << json_line(line).dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    std::cout << text_line(line) << "\n";
  }
}

namespace {

// The relay copied into a Flatpak app: a few MiB, read whole to be copied.
constexpr std::size_t relay_size_limit = std::size_t{256} << 20;

// Folders made for a registration: private to the user under a home (as the
// browsers make their own), readable by every user's browser in the system.
mode_t folder_mode(const options& opts) { return opts.system ? 0755 : 0700; }

// A line about browser.
said about(const browser_info& browser, said_kind kind) {
  return said{.kind = kind, .subject = {browser.name}};
}

// Whether found holds a manifest no registration may replace (someone
// else's, or one that is not readable); says so.
bool refused(const options& opts, const browser_info& browser, const std::string& file,
             const found_manifest& found) {
  if (found.state != file_state::foreign && found.state != file_state::unreadable)
    return false;
  said line = about(browser, said_kind::manifest_refused);
  line.path = file;
  line.why = found.why;
  say(opts, line);
  return true;
}
bool refused(const options& opts, const browser_info& browser, const std::string& file,
             const untrusted_root& confine) {
  return refused(opts, browser, file, look_at(file, false, confine));
}

// A Flatpak app's folder is written by its sandbox: whether the walk down to
// each of folders meets a link there (or anything that is not a folder); says
// so.
bool walk_refused(const options& opts, const browser_info& browser, const untrusted_root& app,
                  const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    unique_fd opened;
    std::string at;
    const std::string why = walk_refusal(open_below(app, folder, opened, &at), at, app);
    if (why.empty()) continue;
    said line = about(browser, said_kind::walk_refused);
    line.why = why;
    say(opts, line);
    return true;
  }
  return false;
}

// What a browser's folders are confined to: a Flatpak app's own folder.
untrusted_root untrusted_root_of(const browser_info& browser, const browser_places& places) {
  return is_flatpak(browser) ? places.app_dir : untrusted_root();
}

// What one run has written so far, by manifest folder, so that browsers
// sharing a folder (Brave reads Chrome's) are written once.
using written_map = std::map<std::string, std::string>;

// A manifest to write: where, for which relay and ids, and the folders made
// for it beside its own (a Flatpak app's copy of the relay).
struct manifest_job {
  std::string dir;
  std::string relay;
  std::vector<std::string> ids;
  std::vector<std::string> extra_made;
  untrusted_root confine;
  said_kind would, done;  // would_write and wrote, or the refresh's
};

// Every user's browser reads a system folder: it must be root's alone, as
// the relay must, or whoever else may write it chooses what they start.
// Says so when it is not.
bool unsafe_folder(const options& opts, const browser_info& browser, const std::string& dir) {
  if (!opts.system) return false;
  const relay_exposure why = folder_safety(dir, true);
  if (!why) return false;
  said line = about(browser, said_kind::folder_refused);
  line.path = dir;
  line.why = describe(why);
  say(opts, line);
  return true;
}

// The ids the manifest will allow: those given, after those already in the
// one it replaces, which are said when they are not given again.
std::vector<std::string> merged_ids(const options& opts, const browser_info& browser,
                                    const std::string& file, const found_manifest& found,
                                    const std::vector<std::string>& given) {
  std::vector<std::string> ids = allowed_ids(found.manifest, browser.family);
  said kept = about(browser, opts.dry_run ? said_kind::would_keep_ids : said_kind::keeps_ids);
  kept.path = file;
  for (const std::string& id : ids)
    if (!listed_in(id, given)) kept.ids.push_back(id);
  for (const std::string& id : given)
    if (!listed_in(id, ids)) ids.push_back(id);
  if (!kept.ids.empty()) say(opts, kept);
  return ids;
}

// Writes the manifest's folders, the manifest and the record of the folders
// made; why not, "" when done.
std::string write_files(const options& opts, const browser_info& browser,
                        const manifest_job& job) {
  std::vector<std::string> made;
  std::string why = make_folders(job.dir, folder_mode(opts), made, job.confine);
  if (why.empty()) {
    json manifest = make_manifest(browser.family, job.relay, job.ids);
    why = write_atomically(job.dir, host_name() + ".json", manifest.dump(2) + "\n", 0644,
                           job.confine);
  }
  if (why.empty()) {
    made.insert(made.end(), job.extra_made.begin(), job.extra_made.end());
    why = add_to_record(job.dir, made, job.confine);
  }
  return why;
}

// Writes the manifest for browser, keeping the ids already allowed in the
// one it replaces; says what it does. false on a problem.
bool write_manifest(const options& opts, const browser_info& browser, manifest_job job,
                    written_map& written) {
  const std::string file = manifest_file(job.dir);
  if (auto w = written.find(job.dir); w != written.end()) {
    said line = about(browser, said_kind::shared_done);
    line.path = file;
    line.other = w->second;
    say(opts, line);
    return true;
  }
  if (unsafe_folder(opts, browser, job.dir)) return false;
  const found_manifest found = look_at(file, false, job.confine);
  if (refused(opts, browser, file, found)) return false;
  job.ids = merged_ids(opts, browser, file, found, job.ids);
  said line = about(browser, opts.dry_run ? job.would : job.done);
  line.path = file;
  line.other = job.relay;
  line.ids = job.ids;
  if (!opts.dry_run) {
    if (std::string why = write_files(opts, browser, job); !why.empty()) {
      said failed = about(browser, said_kind::write_failed);
      failed.path = file;
      failed.why = why;
      say(opts, failed);
      return false;
    }
    written[job.dir] = browser.name;
  }
  say(opts, line);
  return true;
}

// Copies the relay into a Flatpak app's folder, where its sandbox can run
// it; fills copy and what folders it made. false (with a line) on a problem.
bool copy_relay(const options& opts, const browser_info& browser,
                const std::string& relay, const std::string& app, std::string& copy,
                std::vector<std::string>& made) {
  copy = flatpak_relay_copy(app);
  said line = about(browser, opts.dry_run ? said_kind::would_copy : said_kind::copied);
  line.path = copy;
  line.other = relay;
  if (opts.dry_run) {
    say(opts, line);
    return true;
  }
  std::string bytes;
  std::string why = read_whole(relay, bytes, relay_size_limit);
  const std::string folder = flatpak_relay_folder(app);
  if (why.empty()) why = make_folders(folder, 0700, made, app);
  if (why.empty()) why = write_atomically(folder, "corvanthel-relay", bytes, 0755, app);
  if (!why.empty()) {
    line.kind = said_kind::copy_failed;
    line.why = why;
  }
  say(opts, line);
  return why.empty();
}

// Grants the app the daemon's socket folder, and nothing else.
void grant_socket(const options& opts, const browser_info& browser) {
  std::string flatpak = find_program("flatpak");
  said line = about(browser, opts.dry_run ? said_kind::would_grant : said_kind::grant_to_run);
  line.other = flatpak_override_command(browser);
  if (opts.dry_run || flatpak.empty()) {
    say(opts, line);
    return;
  }
  std::vector<std::string> argv = flatpak_override_args(browser);
  argv.insert(argv.begin(), flatpak);
  // What flatpak's store held before, so that unregister takes back only this.
  const override_state before = look_at_override(browser.flatpak_app);
  std::cout.flush();
  if (run_program(argv) != 0) {
    line.kind = said_kind::grant_failed;
    say(opts, line);
    return;
  }
  line.kind = said_kind::granted;
  say(opts, line);
  if (std::string why = note_grant(browser.flatpak_app, before); !why.empty()) {
    said unrecorded = about(browser, said_kind::grant_unrecorded);
    unrecorded.why = why;
    say(opts, unrecorded);
  }
}

// Why the relay may not be named in a manifest, "" when it may.
std::string relay_refusal(const options& opts, const std::string& relay) {
  // A manifest is JSON text: the paths it holds (the relay, or a copy under
  // HOME) must be UTF-8, or it could not be written at all.
  if (!valid_utf8(relay))
    return "the relay's path is not valid UTF-8, which a manifest cannot hold";
  if (const char* home = std::getenv("HOME"); home != nullptr && !valid_utf8(home))
    return "HOME is not valid UTF-8, which a manifest cannot hold";
  if (!is_executable_file(relay)) {
    return "relay " + relay +
           (exists(relay) && on_noexec_mount(relay)
                ? " lies on a file system mounted noexec, where no program starts"
                : " is not an executable file");
  }
  if (const std::string folder = sandbox_folder(relay, trust_context::current());
      !folder.empty()) {
    return describe(
        refusal{.what = refusal::kind::sandbox_writes, .path = relay, .other = folder});
  }
  if (relay_exposure why = relay_safety(relay, opts.system)) {
    return describe(why) + ", so others could replace what " +
           (opts.system ? "every user's browser" : "your browser") + " starts";
  }
  return "";
}

// The relay a registration may name, or "" (with a line) when it may not.
std::string usable_relay(const options& opts) {
  const std::string relay = relay_path(opts);
  const std::string why = relay_refusal(opts, relay);
  if (why.empty()) return relay;
  say(opts, said{.kind = said_kind::relay_refused, .path = relay, .why = why});
  return "";
}

// Says why a browser has no folder to write, unless said already; whether it
// has none.
bool say_missing(const browser_places& places, const browser_info& browser,
                 std::set<std::string>& said) {
  if (places.missing == no_folder::none) return false;
  const std::string why = describe(places.missing, browser);
  if (said.insert(why).second) std::cerr << "corvanthel-register: " << why << "\n";
  return true;
}
bool say_missing(const browser_places& places, const browser_info& browser) {
  std::set<std::string> said;
  return say_missing(places, browser, said);
}

// A socket grant register did not make, which stays: how to take it back.
void say_grant_stays(const options& opts, const browser_info& browser) {
  said line = about(browser, said_kind::grant_stays);
  if (grants_socket_folder_by_name(browser.flatpak_app)) {
    line.other = "flatpak override --user --nofilesystem=xdg-run/corvanthel " +
                 std::string(browser.flatpak_app);
  } else {
    // Through a folder above it, or the app's own permissions: no one
    // command takes that back without taking more.
    line.kind = said_kind::grant_stays_above;
    line.other = browser.flatpak_app;
  }
  say(opts, line);
}

// Takes back the socket grant register made for a Flatpak app, and only
// that; a grant made otherwise stays, and is said. false on a problem.
bool withdraw(const options& opts, const browser_info& browser) {
  const withdrawal done = withdraw_grant(browser.flatpak_app, opts.dry_run);
  switch (done.what) {
    case withdrawal::kind::failed: {
      said line = about(browser, said_kind::withdraw_failed);
      line.why = done.why;
      say(opts, line);
      return false;
    }
    case withdrawal::kind::restored:
    case withdrawal::kind::edited: {
      said line = about(browser, opts.dry_run ? said_kind::would_withdraw : said_kind::withdrew);
      line.path = flatpak_override_file(browser.flatpak_app);
      say(opts, line);
      break;
    }
    case withdrawal::kind::gone:
    case withdrawal::kind::none:
      break;
  }
  if (opts.dry_run) return true;
  if (socket_folder_grant(browser) != socket_grant::none) say_grant_stays(opts, browser);
  return true;
}

// Refreshes browser's manifest in dir, when this command wrote it: 1 when it
// did, 0 when there was none to refresh, -1 on a problem.
int refresh_one(const options& opts, const browser_info& browser,
                const browser_places& places, const std::string& dir,
                const std::string& relay, written_map& written) {
  const untrusted_root confine = untrusted_root_of(browser, places);
  if (!confine.empty() &&
      walk_refused(opts, browser, confine, {dir, flatpak_relay_folder(confine)}))
    return -1;
  found_manifest found = look_at(manifest_file(dir), false, confine);
  if (found.state != file_state::ours || written.count(dir) != 0) return 0;
  std::vector<std::string> ids = allowed_ids(found.manifest, browser.family);
  if (ids.empty()) return 0;
  manifest_job job{.dir = dir, .relay = relay, .ids = ids, .extra_made = {},
                   .confine = confine, .would = said_kind::would_refresh,
                   .done = said_kind::refreshed};
  if (is_flatpak(browser) &&
      !copy_relay(opts, browser, relay, places.app_dir, job.relay, job.extra_made))
    return -1;
  if (!write_manifest(opts, browser, job, written)) return -1;
  // A grant made before it was read-only is made read-only now.
  if (is_flatpak(browser) && socket_folder_grant(browser) != socket_grant::read_only)
    grant_socket(opts, browser);
  return 1;
}

int do_refresh(const options& opts) {
  const std::string relay = usable_relay(opts);
  if (relay.empty()) return 1;
  int status = 0;
  int refreshed = 0;
  written_map written;
  const environment env = environment::current();
  std::set<std::string> said;
  for (const browser_info* browser : chosen(opts)) {
    const browser_places places = resolve_places(*browser, opts.system, env);
    if (places.missing != no_folder::snap_confined) say_missing(places, *browser, said);
    for (const std::string& dir : places.write_dirs) {
      const int one = refresh_one(opts, *browser, places, dir, relay, written);
      if (one < 0) status = 1;
      if (one > 0) ++refreshed;
    }
  }
  if (refreshed == 0 && status == 0) say(opts, {.kind = said_kind::nothing_to_refresh});
  return status;
}

}  // namespace

namespace {

// The browsers a registration is for, with their places, and the known ones
// not found here, native and Flatpak: said, not dropped.
struct registration_targets {
  std::vector<const browser_info*> browsers;
  std::vector<browser_places> where;
  std::vector<std::string> absent, absent_flatpaks;
};

registration_targets targets_of(const options& opts, const environment& env) {
  const bool named = !opts.browsers.empty() || opts.all;
  registration_targets t;
  for (const browser_info* browser : chosen(opts)) {
    browser_places places = resolve_places(*browser, opts.system, env);
    if (!named && !places.present) {
      (is_flatpak(*browser) ? t.absent_flatpaks : t.absent).push_back(browser->name);
      continue;
    }
    t.browsers.push_back(browser);
    t.where.push_back(std::move(places));
  }
  return t;
}

// A family given ids but none of its browsers here: said as a note.
void say_family_nowhere(const options& opts, const registration_targets& t) {
  for (browser_family family : {browser_family::chromium, browser_family::firefox}) {
    const std::vector<std::string>& ids =
        family == browser_family::chromium ? opts.extension_ids : opts.firefox_ids;
    bool taken = false;
    for (const browser_info* browser : t.browsers)
      taken = taken || browser->family == family;
    if (ids.empty() || taken || t.browsers.empty()) continue;
    say(opts, {.kind = said_kind::family_nowhere, .other = family_name(family), .ids = ids});
  }
}

// What is said before anything is written: the exit status when the
// registration ends there, else -1.
int before_writing(const options& opts, const registration_targets& t) {
  bool any = false;
  for (const browser_info* browser : t.browsers) {
    bool has_ids = !ids_for(opts, *browser).empty();
    if (!has_ids && !opts.browsers.empty()) {
      return usage_error(std::string(browser->name) + " needs at least one " +
                         id_option(browser->family));
    }
    any = any || has_ids;
  }
  if (opts.extension_ids.empty() && opts.firefox_ids.empty())
    return usage_error("give at least one --extension-id or --firefox-id");
  if (!t.absent.empty())
    say(opts, {.kind = said_kind::absent, .names = t.absent, .flag = opts.system});
  if (!t.absent_flatpaks.empty())
    say(opts, {.kind = said_kind::absent_flatpaks, .names = t.absent_flatpaks});
  say_family_nowhere(opts, t);
  if (t.browsers.empty()) {
    say(opts, {.kind = said_kind::no_browser_here, .flag = opts.system});
    return 1;
  }
  if (!any) {
    say(opts, {.kind = said_kind::no_browser_takes_ids});
    return 1;
  }
  return -1;
}

// A Flatpak app's copy of the relay, made in its folder (target then names
// it); false when the app is skipped, with *problem set when that is one.
bool copy_for_flatpak(const options& opts, const browser_info& browser,
                      const browser_places& places, const std::string& relay,
                      std::string& target, std::vector<std::string>& made, bool& problem) {
  const std::string& app = places.app_dir;
  const std::vector<std::string>& dirs = places.write_dirs;
  problem = true;
  if (!is_directory(app)) {
    // Named, it is a problem; among all known ones, just not here.
    said line = about(browser, said_kind::flatpak_absent);
    line.path = app;
    line.flag = !opts.all;
    say(opts, line);
    problem = !opts.all;
    return false;
  }
  if (walk_refused(opts, browser, app, {dirs.front(), flatpak_relay_folder(app)}))
    return false;
  // A manifest in the way stops the copy too.
  if (refused(opts, browser, manifest_file(dirs.front()), app)) return false;
  if (!copy_relay(opts, browser, relay, app, target, made)) return false;
  problem = false;
  return true;
}

// Whether browser is written nothing for now: no ids of its family, or a snap
// that cannot start a host; sets status (1 for a snap named).
bool skipped(const options& opts, const browser_info& browser, const browser_places& places,
             int& status) {
  status = 0;
  if (ids_for(opts, browser).empty()) {
    said line = about(browser, said_kind::no_ids);
    line.other = id_option(browser.family);
    say(opts, line);
    return true;
  }
  if (places.missing != no_folder::snap_confined) return false;
  // Said, never written; a problem only when asked for by name.
  said line = about(browser, said_kind::cannot_host);
  line.why = describe(places.missing, browser);
  line.flag = !opts.browsers.empty();
  say(opts, line);
  status = line.flag ? 1 : 0;
  return true;
}

// A Firefox that asks the portal starts the host's relay from the host's
// folder: that manifest counts too. false on a problem.
bool write_for_portal(const options& opts, const environment& env,
                      const browser_info& browser, const std::string& relay,
                      written_map& written) {
  said line = about(browser, said_kind::portal_host);
  line.other = portal_pref_name;
  say(opts, line);
  manifest_job job{
      .dir = user_manifest_dir(*find_browser("firefox"), env.home, env.xdg_config_home),
      .relay = relay, .ids = ids_for(opts, browser), .extra_made = {},
      .confine = untrusted_root(), .would = said_kind::would_write,
      .done = said_kind::wrote};
  return write_manifest(opts, browser, job, written);
}

// Registers one browser; 0 done, 1 a problem, -1 when the whole command
// stops (its folder is missing, which is said).
int register_one(const options& opts, const environment& env, const browser_info& browser,
                 const browser_places& places, const std::string& relay,
                 written_map& written) {
  if (int status = 0; skipped(opts, browser, places, status)) return status;
  if (say_missing(places, browser)) return -1;
  manifest_job job{.dir = "", .relay = relay, .ids = ids_for(opts, browser),
                   .extra_made = {}, .confine = untrusted_root_of(browser, places),
                   .would = said_kind::would_write, .done = said_kind::wrote};
  bool problem = false;
  if (is_flatpak(browser) &&
      !copy_for_flatpak(opts, browser, places, relay, job.relay, job.extra_made, problem))
    return problem ? 1 : 0;
  int status = 0;
  for (const std::string& dir : places.write_dirs) {
    job.dir = dir;
    if (!write_manifest(opts, browser, job, written)) status = 1;
  }
  if (!is_flatpak(browser)) return status;
  grant_socket(opts, browser);
  if (asks_portal(browser, env) && !write_for_portal(opts, env, browser, relay, written))
    status = 1;
  return status;
}

}  // namespace

int do_register(const options& opts) {
  if (opts.refresh) return do_refresh(opts);
  const environment env = environment::current();
  const registration_targets t = targets_of(opts, env);
  if (const int status = before_writing(opts, t); status >= 0) return status;
  const std::string relay = usable_relay(opts);
  if (relay.empty()) return 1;
  int status = 0;
  written_map written;
  for (std::size_t i = 0; i < t.browsers.size(); ++i) {
    const int one = register_one(opts, env, *t.browsers[i], t.where[i], relay, written);
    if (one < 0) return 1;
    if (one > 0) status = 1;
  }
  return status;
}

namespace {

// Whether browser is here by signs of its own, not through a folder another
// browser shares: its program, or (for a user) its own profile folder; a
// Flatpak app, a snap or a --dir folder by its own place.
bool here_by_itself(const browser_info& browser, const browser_places& places,
                    const environment& env, bool system) {
  if (browser.kind != browser_kind::native) return places.present;
  for (const char* program : browser.programs)
    if (is_executable_file(program)) return true;
  if (system) return false;
  const std::string profiles = config_profiles(browser, env);
  if (!profiles.empty() && is_directory(profiles)) return true;
  return browser.profile_dir[0] != '\0' && places.used;
}

// One unregistration: which browsers each folder is named for, and what it
// has done so far.
struct unregistration {
  const options& opts;
  environment env = environment::current();
  bool named = !opts.browsers.empty();
  // The browsers a folder's lines name: of those chosen that read it, the
  // ones here by themselves, else all of them.
  std::map<std::string, std::vector<std::string>> subject = {};
  // The folders whose manifest is removed (or would be), and for whom.
  std::map<std::string, std::vector<std::string>> done = {};
  int status = 0;
  int removed = 0;
};

void name_folders(unregistration& u) {
  std::map<std::string, std::vector<std::string>> all, here;
  for (const browser_info* browser : chosen(u.opts)) {
    const browser_places places = resolve_places(*browser, u.opts.system, u.env);
    const bool by_itself = here_by_itself(*browser, places, u.env, u.opts.system);
    for (const std::string& dir : places.write_dirs) {
      all[dir].push_back(browser->name);
      if (by_itself) here[dir].push_back(browser->name);
    }
  }
  for (auto& [dir, names] : all) u.subject[dir] = here[dir].empty() ? names : here[dir];
}

// A line of the folder dir's unregistration.
said of_folder(const unregistration& u, const std::string& dir, said_kind kind,
               const std::string& path) {
  return said{.kind = kind, .subject = u.subject.at(dir), .path = path};
}

// A manifest not there: the grant register made for a Flatpak app still goes
// (the manifest went with the app, or by hand).
void nothing_there(unregistration& u, const browser_info& browser, const std::string& file) {
  if (is_flatpak(browser) && has_grant_record(browser.flatpak_app)) {
    if (!withdraw(u.opts, browser)) u.status = 1;
    ++u.removed;
  } else if (u.named) {
    said line = about(browser, said_kind::nothing_at);
    line.path = file;
    say(u.opts, line);
  }
}

// Removes a Flatpak app's copy of the relay, when the manifest named it.
void remove_copy(unregistration& u, const browser_info& browser, const std::string& dir,
                 const std::string& copy, const untrusted_root& confine) {
  if (walk_refused(u.opts, browser, confine, {parent_of(copy)})) {
    u.status = 1;
    return;
  }
  const bool gone = remove_file(parent_of(copy), "corvanthel-relay", confine).empty();
  say(u.opts, of_folder(u, dir, gone ? said_kind::removed_copy : said_kind::copy_remove_failed,
                        copy));
  if (!gone) u.status = 1;
}

// Removes the folders register made for dir's manifest, now empty.
void remove_folders(unregistration& u, const browser_info& browser, const std::string& dir,
                    const browser_places& places, const untrusted_root& confine) {
  std::vector<std::string> also;
  if (is_flatpak(browser)) also.push_back(flatpak_relay_folder(places.app_dir));
  std::vector<std::string> folders;
  if (std::string why = remove_recorded(dir, also, folders, confine); !why.empty()) {
    said line = of_folder(u, dir, said_kind::record_unusable, "");
    line.why = why;
    say(u.opts, line);
    u.status = 1;
  }
  for (const std::string& f : folders)
    say(u.opts, of_folder(u, dir, said_kind::removed_folder, f));
}

// Says what removing the manifest in dir would remove.
void say_would_remove(unregistration& u, const browser_info& browser, const std::string& dir,
                      bool our_copy, const std::string& copy) {
  said line = of_folder(u, dir, said_kind::would_remove, manifest_file(dir));
  line.names = line.subject;
  say(u.opts, line);
  if (our_copy) say(u.opts, of_folder(u, dir, said_kind::would_remove_copy, copy));
  if (is_flatpak(browser)) withdraw(u.opts, browser);
}

// Removes the manifest in dir, and what register made with it.
void remove_manifest(unregistration& u, const browser_info& browser, const std::string& dir,
                     const browser_places& places, bool our_copy, const std::string& copy) {
  const untrusted_root confine = untrusted_root_of(browser, places);
  const std::string file = manifest_file(dir);
  if (std::string why = remove_file(dir, host_name() + ".json", confine); !why.empty()) {
    said line = of_folder(u, dir, said_kind::remove_failed, file);
    line.why = why;
    say(u.opts, line);
    u.status = 1;
    return;
  }
  u.done[dir] = u.subject.at(dir);
  ++u.removed;
  said line = of_folder(u, dir, said_kind::removed, file);
  line.names = line.subject;
  say(u.opts, line);
  if (our_copy) remove_copy(u, browser, dir, copy, confine);
  remove_folders(u, browser, dir, places, confine);
  if (is_flatpak(browser) && !withdraw(u.opts, browser)) u.status = 1;
}

// Unregisters browser's manifest in dir, unless that was done for another
// browser that reads it.
void unregister_folder(unregistration& u, const browser_info& browser,
                       const browser_places& places, const std::string& dir) {
  const std::string file = manifest_file(dir);
  if (auto d = u.done.find(dir); d != u.done.end()) {
    if (u.named && !listed_in(std::string(browser.name), d->second)) {
      said line = about(browser, said_kind::removed_already);
      line.path = file;
      line.names = d->second;
      say(u.opts, line);
    }
    return;
  }
  const found_manifest found = look_at(file, false, untrusted_root_of(browser, places));
  if (found.state == file_state::absent) return nothing_there(u, browser, file);
  if (refused(u.opts, browser, file, found)) {
    u.status = 1;
    return;
  }
  // Only the copy this command made: the one its manifest names.
  const std::string copy = is_flatpak(browser) ? flatpak_relay_copy(places.app_dir) : "";
  const bool our_copy =
      !copy.empty() && found.manifest.value("path", json()) == copy && exists(copy);
  if (!u.opts.dry_run) return remove_manifest(u, browser, dir, places, our_copy, copy);
  u.done[dir] = u.subject.at(dir);
  ++u.removed;
  say_would_remove(u, browser, dir, our_copy, copy);
}

}  // namespace

int do_unregister(const options& opts) {
  unregistration u{.opts = opts};
  name_folders(u);
  for (const browser_info* browser : chosen(opts)) {
    const browser_places places = resolve_places(*browser, opts.system, u.env);
    if (places.missing == no_folder::snap_confined) continue;  // nothing written
    if (say_missing(places, *browser)) return 1;
    for (const std::string& dir : places.write_dirs) unregister_folder(u, *browser, places, dir);
  }
  if (!u.named && u.removed == 0 && u.status == 0)
    say(opts, {.kind = said_kind::nothing_to_remove});
  return u.status;
}
