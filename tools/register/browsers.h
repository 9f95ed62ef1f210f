// The browsers corvanthel-register knows, and where each one keeps its
// native-messaging manifests.
//
// A browser is native (its program on this machine), a Flatpak app (a sandbox
// whose folder is HOME/.var/app/APP_ID), a snap (confined, its data in
// HOME/snap/NAME) or custom (a folder given with --dir).
// Its places are resolved once, from the environment at hand: the folders a
// registration writes, the manifests the browser reads in the order it reads
// them, and whether the browser is here at all. Nothing here writes or prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class browser_family { chromium, firefox };
enum class browser_kind { native, flatpak, snap, custom };

// How a folder of the table was verified: with the real browser on this
// machine, in the browser's own sources, in its maker's documentation, from
// others' reports only, or not at all.
enum class evidence { real_browser, sources, documentation, third_party, unverified };

struct browser_info {
  const char* name;  // as given to --browser
  browser_family family;
  const char* user_dir;    // below the config base (chromium) or HOME (firefox)
  const char* system_dir;  // absolute; "" for a Flatpak, which has none
  // Firefox-family builds read /usr/lib64/... instead of /usr/lib/... where
  // their distribution keeps 64-bit libraries there; "" when there is no twin.
  const char* system_dir64 = "";
  // CHROME_CONFIG_HOME, when set, replaces XDG_CONFIG_HOME as the base.
  bool chrome_config_home = false;
  // A second user folder the browser reads after user_dir, on the same base
  // (LibreWolf falls back on Firefox's); "" when there is none.
  const char* fallback_user_dir = "";
  // The profile folder below HOME that says the browser is here, where its
  // manifest folder cannot (Zen reads Firefox's); "" for the manifest
  // folder's parent.
  const char* profile_dir = "";
  // A second folder of profiles, below the XDG config base (Firefox makes a
  // fresh HOME's there), that also says it is here; "" when none.
  const char* config_profile_dir = "";
  const char* policy_dir = "";   // managed policies (Chromium family)
  const char* flatpak_app = "";  // the Flatpak app id; "" for a native browser
  const char* snap_name = "";    // the snap's name, for a snap
  // Firefox family, confined: the folder of profiles.ini below the app's
  // folder (Flatpak) or the snap's HOME/snap/NAME/common.
  const char* profiles_dir = "";
  // A snap that cannot start a host: the packages of it that can.
  const char* instead = "";
  // The browser's own program, wherever distributions put it.
  std::vector<const char*> programs = {};
  evidence user_evidence = evidence::sources;
  evidence system_evidence = evidence::sources;
  browser_kind kind = browser_kind::native;
};

inline bool is_flatpak(const browser_info& browser) {
  return browser.kind == browser_kind::flatpak;
}
inline bool is_snap(const browser_info& browser) {
  return browser.kind == browser_kind::snap;
}
inline bool is_custom(const browser_info& browser) {
  return browser.kind == browser_kind::custom;
}

// "chromium" or "firefox", as --family and the JSON report spell it.
const char* family_name(browser_family family);
// The option that gives ids of family: --extension-id or --firefox-id.
const char* id_option(browser_family family);

// The native browsers (Chromium family, then Firefox family), the snaps,
// then the Flatpak apps, whose name is their app id.
const std::vector<browser_info>& known_browsers();

// "real browser here", "browser's sources", ... as --list-browsers says.
const char* evidence_name(evidence e);

// One line of --list-browsers: name, family, user folder ("~" for HOME, the
// default config base), system folders ("none" without), and how they were
// verified, separated by tabs.
std::string list_line(const browser_info& browser);

// The browser called name, or nullptr.
const browser_info* find_browser(std::string_view name);

// The manifest folder of the Tor Browser bundle unpacked at bundle (it holds
// Browser/TorBrowser/Data/Browser, the browser's home for its manifests); ""
// when bundle is none.
std::string tor_bundle_manifest_dir(const std::string& bundle);

// A folder given with --dir: a browser of family whose user and system
// folder is dir (which must outlive it).
browser_info custom_browser(const char* dir, browser_family family);

// The folder a browser reads the user's manifests from. The Chromium family
// keeps them under CHROME_CONFIG_HOME (for the browsers that honour it) or
// XDG_CONFIG_HOME when that is an absolute path, else under HOME/.config;
// the Firefox family under HOME. A Flatpak app reads them in its own folder,
// HOME/.var/app/APP_ID, whose config/ is its XDG_CONFIG_HOME. Returns "" when
// home is unset or relative (there is then no user folder to speak of).
std::string user_manifest_dir(const browser_info& browser, const char* home,
                              const char* xdg_config_home,
                              const char* chrome_config_home = nullptr);

// The variables the places depend on, read once.
struct environment {
  const char* home = nullptr;
  const char* xdg_config_home = nullptr;
  const char* chrome_config_home = nullptr;
  static environment current();
};

// The folder of profiles a browser keeps below the XDG config base (an
// absolute XDG_CONFIG_HOME, else HOME/.config); "" when it keeps none there.
std::string config_profiles(const browser_info& browser, const environment& env);

struct manifest_place {
  std::string file;
  bool system = false;  // a system-wide folder, not the user's
};

// Why a browser has no folder to write.
// snap_confined: the snap cannot start a host at all, so nothing is written.
enum class no_folder { none, no_home, flatpak_system, no_system, snap_confined };

struct browser_places {
  // Where a registration writes and an unregistration removes: one folder,
  // but for the Firefox family with --system where both /usr/lib and a
  // distinct /usr/lib64 exist. Empty when there is none (missing says why).
  std::vector<std::string> write_dirs;
  no_folder missing = no_folder::none;
  // The manifests the browser reads, in its order: the user's first, then the
  // system-wide ones (with --system only those).
  std::vector<manifest_place> reads;
  // Installed here: its program exists, or for a user its profile root (the
  // folder that holds its user manifest folder, or its profile_dir), or with
  // --system its system folder; for a Flatpak app, HOME/.var/app/APP_ID
  // exists; for a snap, /snap/bin/NAME, /snap/NAME/current or (not with
  // --system) HOME/snap/NAME does. A --dir folder always is.
  bool present = false;
  // Used here: present, but for a user not by its program alone (a browser
  // never started has no profile yet).
  bool used = false;
  std::string app_dir;  // a Flatpak app's own folder, "" without HOME
};

browser_places resolve_places(const browser_info& browser, bool system,
                              const environment& env);

// The words of a no_folder reason, as the command says it.
std::string describe(no_folder why, const browser_info& browser);
