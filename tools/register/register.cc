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
#include "tools/register/relay_safety.h"
#include "tools/register/trust.h"

using nlohmann::json;

namespace {

// The relay copied into a Flatpak app: a few MiB, read whole to be copied.
constexpr std::size_t relay_size_limit = std::size_t{256} << 20;

// Folders made for a registration: private to the user under a home (as the
// browsers make their own), readable by every user's browser in the system.
mode_t folder_mode(const options& opts) { return opts.system ? 0755 : 0700; }

// Whether found holds a manifest no registration may replace (someone
// else's, or one that is not readable); says so.
bool refused(const browser_info& browser, const std::string& file,
             const found_manifest& found) {
  if (found.state != file_state::foreign && found.state != file_state::unreadable)
    return false;
  std::cout << browser.name << ": refused: " << file << " is " << found.why
            << "; left as it is\n";
  return true;
}
bool refused(const browser_info& browser, const std::string& file,
             const untrusted_root& confine) {
  return refused(browser, file, look_at(file, false, confine));
}

// A Flatpak app's folder is written by its sandbox: whether the walk down to
// each of folders meets a link there (or anything that is not a folder); says
// so.
bool walk_refused(const browser_info& browser, const untrusted_root& app,
                  const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    unique_fd opened;
    std::string at;
    const std::string why = walk_refusal(open_below(app, folder, opened, &at), at, app);
    if (why.empty()) continue;
    std::cout << browser.name << ": refused: " << why << "; left as it is\n";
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

// Writes the manifest for browser into dir, keeping the ids already allowed
// in the one it replaces; prints its lines. false on a problem.
bool write_manifest(const options& opts, const browser_info& browser,
                    const std::string& dir, const std::string& relay,
                    const std::vector<std::string>& given,
                    const std::vector<std::string>& extra_made, written_map& written,
                    const char* verb, const char* done_verb, const untrusted_root& confine) {
  const std::string file = manifest_file(dir);
  if (auto w = written.find(dir); w != written.end()) {
    std::cout << browser.name << ": " << file << " is " << w->second << "'s too: done\n";
    return true;
  }
  // Every user's browser reads a system folder: it must be root's alone, as
  // the relay must, or whoever else may write it chooses what they start.
  if (relay_exposure why = opts.system ? folder_safety(dir, true) : relay_exposure()) {
    std::cout << browser.name << ": refused: " << describe(why)
              << ", so others could replace what every user's browser reads; left as "
                 "it is\n";
    return false;
  }
  const found_manifest found = look_at(file, false, confine);
  if (refused(browser, file, found)) return false;
  std::vector<std::string> ids = allowed_ids(found.manifest, browser.family);
  std::string kept;
  for (const std::string& id : ids)
    if (!listed_in(id, given)) kept += (kept.empty() ? "" : ", ") + id;
  for (const std::string& id : given)
    if (!listed_in(id, ids)) ids.push_back(id);
  if (!kept.empty()) {
    std::cout << browser.name << ": " << (opts.dry_run ? "would keep" : "keeps")
              << " the ids already in " << file << ": " << kept
              << " (unregister first to drop them)\n";
  }
  const char* count = ids.size() == 1 ? " extension)\n" : " extensions)\n";
  if (opts.dry_run) {
    std::cout << browser.name << ": would " << verb << " " << file << " (relay " << relay
              << ", " << ids.size() << count;
    return true;
  }
  std::vector<std::string> made;
  std::string why = make_folders(dir, folder_mode(opts), made, confine);
  if (why.empty()) {
    json manifest = make_manifest(browser.family, relay, ids);
    why = write_atomically(dir, host_name() + ".json", manifest.dump(2) + "\n", 0644,
                           confine);
  }
  if (why.empty()) {
    made.insert(made.end(), extra_made.begin(), extra_made.end());
    why = add_to_record(dir, made, confine);
  }
  if (!why.empty()) {
    std::cout << browser.name << ": failed to write " << file << ": " << why << "\n";
    return false;
  }
  written[dir] = browser.name;
  std::cout << browser.name << ": " << done_verb << " " << file << " (relay " << relay
            << ", " << ids.size() << count;
  return true;
}

// Copies the relay into a Flatpak app's folder, where its sandbox can run
// it; fills copy and what folders it made. false (with a line) on a problem.
bool copy_relay(const options& opts, const browser_info& browser,
                const std::string& relay, const std::string& app, std::string& copy,
                std::vector<std::string>& made) {
  copy = flatpak_relay_copy(app);
  if (opts.dry_run) {
    std::cout << browser.name << ": would copy " << relay << " to " << copy << "\n";
    return true;
  }
  std::string bytes;
  std::string why = read_whole(relay, bytes, relay_size_limit);
  const std::string folder = flatpak_relay_folder(app);
  if (why.empty()) why = make_folders(folder, 0700, made, app);
  if (why.empty()) why = write_atomically(folder, "corvanthel-relay", bytes, 0755, app);
  if (!why.empty()) {
    std::cout << browser.name << ": failed to copy the relay to " << copy << ": " << why
              << "\n";
    return false;
  }
  std::cout << browser.name << ": copied " << relay << " to " << copy << "\n";
  return true;
}

// Grants the app the daemon's socket folder, and nothing else.
void grant_socket(const options& opts, const browser_info& browser) {
  const std::string command = flatpak_override_command(browser);
  std::string flatpak = find_program("flatpak");
  if (opts.dry_run || flatpak.empty()) {
    std::cout << browser.name << ": " << (opts.dry_run ? "would run" : "now run") << ": "
              << command << "\n";
    return;
  }
  std::vector<std::string> argv = flatpak_override_args(browser);
  argv.insert(argv.begin(), flatpak);
  // What flatpak's store held before, so that unregister takes back only this.
  const override_state before = look_at_override(browser.flatpak_app);
  std::cout.flush();
  int status = run_program(argv);
  if (status == 0) {
    std::cout << browser.name << ": ran: " << command << "\n";
    if (std::string why = note_grant(browser.flatpak_app, before); !why.empty())
      std::cout << browser.name << ": cannot record the grant (" << why
                << "), so unregister will leave it\n";
  } else {
    std::cout << browser.name << ": " << command << " failed; run it yourself\n";
  }
}

// The relay a registration may name, or "" (with a line) when it may not.
std::string usable_relay(const options& opts) {
  const std::string relay = relay_path(opts);
  // A manifest is JSON text: the paths it holds (the relay, or a copy under
  // HOME) must be UTF-8, or it could not be written at all.
  if (!valid_utf8(relay)) {
    std::cout << "refused: the relay's path is not valid UTF-8, which a manifest "
                 "cannot hold\n";
    return "";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && !valid_utf8(home)) {
    std::cout << "refused: HOME is not valid UTF-8, which a manifest cannot hold\n";
    return "";
  }
  if (!is_executable_file(relay)) {
    std::cout << "refused: relay " << relay
              << (exists(relay) && on_noexec_mount(relay)
                      ? " lies on a file system mounted noexec, where no program starts\n"
                      : " is not an executable file\n");
    return "";
  }
  if (const std::string folder = sandbox_folder(relay, trust_context::current());
      !folder.empty()) {
    std::cout << "refused: "
              << describe(refusal{.what = refusal::kind::sandbox_writes,
                                  .path = relay,
                                  .other = folder})
              << "\n";
    return "";
  }
  if (relay_exposure why = relay_safety(relay, opts.system)) {
    std::cout << "refused: " << describe(why) << ", so others could replace what "
              << (opts.system ? "every user's browser" : "your browser") << " starts\n";
    return "";
  }
  return relay;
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

// Takes back the socket grant register made for a Flatpak app, and only
// that; a grant made otherwise stays, and is said. false on a problem.
bool withdraw(const options& opts, const browser_info& browser) {
  const withdrawal done = withdraw_grant(browser.flatpak_app, opts.dry_run);
  const char* name = browser.name;
  switch (done.what) {
    case withdrawal::kind::failed:
      std::cout << name << ": failed to withdraw the socket grant: " << done.why << "\n";
      return false;
    case withdrawal::kind::restored:
    case withdrawal::kind::edited:
      std::cout << name << ": " << (opts.dry_run ? "would withdraw" : "withdrew")
                << " the socket grant register made in "
                << flatpak_override_file(browser.flatpak_app) << "\n";
      break;
    case withdrawal::kind::gone:
    case withdrawal::kind::none:
      break;
  }
  if (opts.dry_run) return true;
  if (socket_folder_grant(browser) == socket_grant::none) return true;
  if (grants_socket_folder_by_name(browser.flatpak_app)) {
    std::cout << name << ": a socket grant register did not make stays; to withdraw it: "
              << "flatpak override --user --nofilesystem=xdg-run/corvanthel "
              << browser.flatpak_app << "\n";
  } else {
    // Through a folder above it, or the app's own permissions: no one
    // command takes that back without taking more.
    std::cout << name << ": a socket grant register did not make stays: a grant of a "
              << "folder above the socket folder, which flatpak override --user --show "
              << browser.flatpak_app << " lists\n";
  }
  return true;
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
    const untrusted_root confine = untrusted_root_of(*browser, places);
    for (const std::string& dir : places.write_dirs) {
      if (!confine.empty() &&
          walk_refused(*browser, confine, {dir, flatpak_relay_folder(confine)})) {
        status = 1;
        continue;
      }
      found_manifest found = look_at(manifest_file(dir), false, confine);
      if (found.state != file_state::ours || written.count(dir) != 0) continue;
      std::vector<std::string> ids = allowed_ids(found.manifest, browser->family);
      if (ids.empty()) continue;
      std::string target = relay;
      std::vector<std::string> made;
      if (is_flatpak(*browser)) {
        if (!copy_relay(opts, *browser, relay, places.app_dir, target, made)) {
          status = 1;
          continue;
        }
      }
      if (!write_manifest(opts, *browser, dir, target, ids, made, written, "refresh",
                          "refreshed", confine)) {
        status = 1;
        continue;
      }
      // A grant made before it was read-only is made read-only now.
      if (is_flatpak(*browser) && socket_folder_grant(*browser) != socket_grant::read_only)
        grant_socket(opts, *browser);
      ++refreshed;
    }
  }
  if (refreshed == 0 && status == 0)
    std::cout << "nothing to refresh: no manifest written by corvanthel-register\n";
  return status;
}

}  // namespace

namespace {

// The browsers a registration is for, with their places, and the known ones
// not found here, native and Flatpak: said, not dropped.
struct registration_targets {
  std::vector<const browser_info*> browsers;
  std::vector<browser_places> where;
  std::string absent, absent_flatpaks;
};

registration_targets targets_of(const options& opts, const environment& env) {
  const bool named = !opts.browsers.empty() || opts.all;
  registration_targets t;
  for (const browser_info* browser : chosen(opts)) {
    browser_places places = resolve_places(*browser, opts.system, env);
    if (!named && !places.present) {
      std::string& list = is_flatpak(*browser) ? t.absent_flatpaks : t.absent;
      list += (list.empty() ? "" : ", ") + std::string(browser->name);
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
    std::cout << "note: no "
              << (family == browser_family::chromium ? "Chromium" : "Firefox")
              << "-family browser found here, so " << id_option(family) << " "
              << ids.front() << (ids.size() > 1 ? " and the others" : "")
              << " registered nowhere; name one with --browser\n";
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
  if (!t.absent.empty()) {
    std::cout << "skipped, not installed here (no program and no "
              << (opts.system ? "system" : "profile") << " folder): " << t.absent << "\n";
  }
  if (!t.absent_flatpaks.empty()) {
    std::cout << "skipped, not installed as a Flatpak here (no ~/.var/app/APP_ID): "
              << t.absent_flatpaks << "\n";
  }
  say_family_nowhere(opts, t);
  if (t.browsers.empty()) {
    std::cout << "problem: no browser found here"
              << (opts.system ? " (no program or system folder of one)" : " for this user")
              << "; name one with --browser (or --browser all)\n";
    return 1;
  }
  if (!any) {
    std::cout << "problem: no browser found here takes the ids given\n";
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
    std::cout << browser.name << (opts.all ? ": skipped" : ": problem")
              << ": not installed as a Flatpak here (no " << app << ")\n";
    problem = !opts.all;
    return false;
  }
  if (walk_refused(browser, app, {dirs.front(), flatpak_relay_folder(app)})) return false;
  // A manifest in the way stops the copy too.
  if (refused(browser, manifest_file(dirs.front()), app)) return false;
  if (!copy_relay(opts, browser, relay, app, target, made)) return false;
  problem = false;
  return true;
}

// Registers one browser; 0 done, 1 a problem, -1 when the whole command
// stops (its folder is missing, which is said).
int register_one(const options& opts, const environment& env, const browser_info& browser,
                 const browser_places& places, const std::string& relay,
                 written_map& written) {
  const std::vector<std::string>& ids = ids_for(opts, browser);
  if (ids.empty()) {
    std::cout << browser.name << ": skipped (no " << id_option(browser.family) << " given)\n";
    return 0;
  }
  if (places.missing == no_folder::snap_confined) {
    // Said, never written; a problem only when asked for by name.
    std::cout << browser.name << ": " << (opts.browsers.empty() ? "skipped" : "problem")
              << ": " << describe(places.missing, browser) << "; nothing written\n";
    return opts.browsers.empty() ? 0 : 1;
  }
  if (say_missing(places, browser)) return -1;
  std::string target = relay;
  std::vector<std::string> made;
  bool problem = false;
  if (is_flatpak(browser) &&
      !copy_for_flatpak(opts, browser, places, relay, target, made, problem))
    return problem ? 1 : 0;
  int status = 0;
  for (const std::string& dir : places.write_dirs) {
    if (!write_manifest(opts, browser, dir, target, ids, made, written, "write", "wrote",
                        untrusted_root_of(browser, places)))
      status = 1;
  }
  if (is_flatpak(browser)) grant_socket(opts, browser);
  // A Firefox that asks the portal starts the host's relay from the host's
  // folder: that manifest counts too.
  if (is_flatpak(browser) && asks_portal(browser, env)) {
    const std::string host =
        user_manifest_dir(*find_browser("firefox"), env.home, env.xdg_config_home);
    std::cout << browser.name << ": " << portal_pref_name
              << " is on: Firefox asks the portal, which reads the host's folder\n";
    if (!write_manifest(opts, browser, host, relay, ids, {}, written, "write", "wrote",
                        untrusted_root()))
      status = 1;
  }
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

int do_unregister(const options& opts) {
  const bool named = !opts.browsers.empty();
  int status = 0;
  int removed_any = 0;
  written_map done;
  const environment env = environment::current();
  for (const browser_info* browser : chosen(opts)) {
    const browser_places places = resolve_places(*browser, opts.system, env);
    if (places.missing == no_folder::snap_confined) continue;  // nothing written
    if (say_missing(places, *browser)) return 1;
    const untrusted_root confine = untrusted_root_of(*browser, places);
    for (const std::string& dir : places.write_dirs) {
      const std::string file = manifest_file(dir);
      if (auto d = done.find(dir); d != done.end()) {
        if (named)
          std::cout << browser->name << ": " << file << " was " << d->second
                    << "'s too\n";
        continue;
      }
      found_manifest found = look_at(file, false, confine);
      std::string copy;
      std::vector<std::string> also;
      if (is_flatpak(*browser)) {
        copy = flatpak_relay_copy(places.app_dir);
        also.push_back(flatpak_relay_folder(places.app_dir));
      }
      if (found.state == file_state::absent) {
        // The manifest gone with the app, or by hand: the grant still goes.
        if (is_flatpak(*browser) && has_grant_record(browser->flatpak_app)) {
          if (!withdraw(opts, *browser)) status = 1;
          ++removed_any;
        } else if (named) {
          std::cout << browser->name << ": nothing to remove at " << file << "\n";
        }
        continue;
      }
      if (refused(*browser, file, found)) {
        status = 1;
        continue;
      }
      // Only the copy this command made: the one its manifest names.
      const bool our_copy =
          !copy.empty() && found.manifest.value("path", json()) == copy && exists(copy);
      if (opts.dry_run) {
        std::cout << browser->name << ": would remove " << file << "\n";
        if (our_copy) std::cout << browser->name << ": would remove " << copy << "\n";
        if (is_flatpak(*browser)) withdraw(opts, *browser);
        continue;
      }
      if (std::string why = remove_file(dir, host_name() + ".json", confine);
          !why.empty()) {
        std::cout << browser->name << ": failed to remove " << file << ": " << why << "\n";
        status = 1;
        continue;
      }
      done[dir] = browser->name;
      ++removed_any;
      std::cout << browser->name << ": removed " << file << "\n";
      if (our_copy && !walk_refused(*browser, confine, {parent_of(copy)})) {
        if (remove_file(parent_of(copy), "corvanthel-relay", confine).empty()) {
          std::cout << browser->name << ": removed " << copy << "\n";
        } else {
          std::cout << browser->name << ": failed to remove " << copy << "\n";
          status = 1;
        }
      } else if (our_copy) {
        status = 1;
      }
      std::vector<std::string> folders;
      std::string why = remove_recorded(dir, also, folders, confine);
      if (!why.empty()) {
        std::cout << browser->name << ": " << why << "\n";
        status = 1;
      }
      for (const std::string& f : folders)
        std::cout << browser->name << ": removed folder " << f << "\n";
      if (is_flatpak(*browser) && !withdraw(opts, *browser)) status = 1;
    }
  }
  if (!named && removed_any == 0 && status == 0)
    std::cout << "nothing to remove: no manifest written by corvanthel-register\n";
  return status;
}

