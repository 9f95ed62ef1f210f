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
// machine, in the browser's own sources, in its maker's documentation, in the
// Flatpak app's packaging manifest (what it persists and is granted), by
// snapd's confinement of the snap, from others' reports only, or not at all.
enum class evidence {
  real_browser,
  sources,
  documentation,
  packaging,
  confinement,
  third_party,
  unverified
};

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
  // HELIUM_CONFIG_HOME does so for Helium's own folder (not Chrome's, which it
  // reads after it as Chrome finds it).
  bool helium_config_home = false;
  // Firefox family: user_dir lies below XDG_DATA_HOME (absolute), else below
  // HOME/.local/share, not below HOME (torbrowser-launcher's bundle).
  bool data_home = false;
  // A second user folder the browser reads after user_dir, on the same base
  // (LibreWolf falls back on Firefox's); "" when there is none. Where the
  // browser honours HELIUM_CONFIG_HOME, it is Chrome's, on Chrome's base.
  const char* fallback_user_dir = "";
  // A system folder the browser reads after its own, never written for it
  // (LibreWolf reads Firefox's, Helium Chrome's); "" when there is none.
  const char* fallback_system_dir = "";
  // A Flatpak app that keeps only some folders of its home: the one below its
  // app folder that holds user_dir, which the sandbox sees only once the
  // user persists it (flatpak override --persist); "" when it is kept.
  const char* persist = "";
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
  // The browser's own program, wherever distributions put it; a "*" stands
  // for one folder's name.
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

// Where below HOME the browser keeps folder when no variable moves it
// (".config/chromium/NativeMessagingHosts", ".local/share/torbrowser/...").
std::string below_home(const browser_info& browser, const char* folder);

// The command that persists a Flatpak app's folder holding its manifests
// ("flatpak override --user --persist=.mozilla APP_ID"); "" when the app keeps
// that folder.
std::string persist_command(const browser_info& browser);

// A folder given with --dir: a browser of family whose user and system
// folder is dir (which must outlive it).
browser_info custom_browser(const char* dir, browser_family family);
