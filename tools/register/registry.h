// The relay's registration as a native-messaging host: where each browser
// looks for host manifests, what the relay's manifest holds, and whether a
// manifest found on disk is one the browser will use.
//
// Everything here is pure but for manifest_problems, which looks at the file
// the manifest's "path" names. Nothing writes or removes files: that is the
// command's job (main.cc), which must never touch a manifest it did not write
// (written_by_us).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

enum class browser_family { chromium, firefox };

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
  const char* policy_dir = "";   // managed policies (Chromium family)
  const char* flatpak_app = "";  // the Flatpak app id; "" for a native browser
  // The browser's own program, wherever distributions put it.
  std::vector<const char*> programs = {};
};

// A Flatpak app rather than a native browser.
inline bool is_flatpak(const browser_info& browser) {
  return browser.flatpak_app[0] != '\0';
}

// The native browsers (Chromium family, then Firefox family), then the
// Flatpak apps, whose name is their app id.
const std::vector<browser_info>& known_browsers();

// The browser called name, or nullptr.
const browser_info* find_browser(std::string_view name);

// The relay's host name, from the manifest template.
const std::string& host_name();

// The folder a browser reads the user's manifests from. The Chromium family
// keeps them under CHROME_CONFIG_HOME (for the browsers that honour it) or
// XDG_CONFIG_HOME when that is an absolute path, else under HOME/.config;
// the Firefox family under HOME. A Flatpak app reads them in its own folder,
// HOME/.var/app/APP_ID, whose config/ is its XDG_CONFIG_HOME. Returns "" when
// home is unset or relative (there is then no user folder to speak of).
std::string user_manifest_dir(const browser_info& browser, const char* home,
                              const char* xdg_config_home,
                              const char* chrome_config_home = nullptr);

// A Flatpak app's own folder, HOME/.var/app/APP_ID; "" when home is unset or
// relative.
std::string flatpak_app_dir(const browser_info& browser, const char* home);

// Where the relay is copied for a Flatpak app: the sandbox sees the app's own
// folder but not the host's /usr. The copy, and the folder made for it.
std::string flatpak_relay_copy(const std::string& app_dir);
std::string flatpak_relay_folder(const std::string& app_dir);

// The one grant a Flatpak app needs, the daemon's socket folder: flatpak's
// arguments, and the whole command as a user would type it.
std::vector<std::string> flatpak_override_args(const browser_info& browser);
std::string flatpak_override_command(const browser_info& browser);

// The manifest file inside a manifest folder.
std::string manifest_file(const std::string& dir);

// Extension ids: 32 letters a-p for the Chromium family; for Firefox an
// email-like id or a {uuid}.
bool valid_extension_id(browser_family family, std::string_view id);

// The relay's manifest for a browser of family, with the relay at relay_path
// and ids allowed to connect.
nlohmann::json make_manifest(browser_family family, const std::string& relay_path,
                             const std::vector<std::string>& ids);

// Whether a manifest is one make_manifest wrote: its name and description are
// the template's.
bool written_by_us(const nlohmann::json& manifest);

// Why a browser of family would not use manifest as the host called stem (the
// file's name without ".json"): one short phrase per problem, empty when it
// is sound.
std::vector<std::string> manifest_problems(const nlohmann::json& manifest,
                                           browser_family family, std::string_view stem);

// The extension ids a sound manifest allows, in its order: the bare id of each
// chrome-extension origin, or the Firefox add-on ids.
std::vector<std::string> allowed_ids(const nlohmann::json& manifest,
                                     browser_family family);
