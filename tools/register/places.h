// Where each browser of the catalog reads and writes its manifests here,
// resolved once from the environment at hand, and whether it is here at all.
// Only looking happens here.
#pragma once

#include <string>
#include <vector>

#include "tools/register/browsers.h"

// The manifest folder of the Tor Browser or Mullvad Browser bundle unpacked
// at bundle (it holds Browser/TorBrowser/Data/Browser or
// Browser/MullvadBrowser/Data/Browser, the browser's home for its
// manifests); "" when bundle is neither.
std::string tor_bundle_manifest_dir(const std::string& bundle);

// The variables the places depend on, read once.
struct environment {
  const char* home = nullptr;
  const char* xdg_config_home = nullptr;
  const char* chrome_config_home = nullptr;
  const char* xdg_data_home = nullptr;
  const char* helium_config_home = nullptr;
  static environment current();
};

// The folder a browser reads the user's manifests from. The Chromium family
// keeps them under CHROME_CONFIG_HOME (or HELIUM_CONFIG_HOME, for the browsers
// that honour it) or XDG_CONFIG_HOME when that is an absolute path, else
// under HOME/.config; the Firefox family under HOME (torbrowser-launcher's
// bundle under XDG_DATA_HOME, else HOME/.local/share). A Flatpak app reads
// them in its own folder, HOME/.var/app/APP_ID, whose config/ is its
// XDG_CONFIG_HOME. Returns "" when home is unset or relative (there is then
// no user folder to speak of).
std::string user_manifest_dir(const browser_info& browser, const environment& env);
std::string user_manifest_dir(const browser_info& browser, const char* home,
                              const char* xdg_config_home,
                              const char* chrome_config_home = nullptr);

// The folder whose being there says the browser is here, its profile_dir made
// absolute; "" when it has none or there is no HOME to speak of.
std::string profile_folder(const browser_info& browser, const environment& env);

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

// A Flatpak app's own folder, HOME/.var/app/APP_ID; "" when home is unset or
// relative, or the browser is no Flatpak app.
std::string flatpak_app_dir(const browser_info& browser, const char* home);

// Whether the snap called name is installed: /snap/bin/NAME or
// /snap/NAME/current, or (for this user) ~/snap/NAME.
bool snap_installed(const char* name, const char* home, bool system);
