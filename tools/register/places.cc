#include "tools/register/places.h"

#include <sys/stat.h>

#include <cstdlib>

#include "host_manifest.h"
#include "tools/register/files.h"
#include "tools/register/host.h"

std::string tor_bundle_manifest_dir(const std::string& bundle) {
  for (const char* maker : {"TorBrowser", "MullvadBrowser"}) {
    const std::string data = bundle + "/Browser/" + maker + "/Data/Browser";
    if (is_directory(data)) return data + "/.mozilla/native-messaging-hosts";
  }
  return "";
}

namespace {

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The base a native browser's user folder lies on when a variable gives it;
// nullptr when HOME's default holds.
const char* moved_base(const browser_info& browser, const environment& env) {
  if (is_flatpak(browser)) return nullptr;
  if (browser.family == browser_family::firefox)
    return browser.data_home && absolute(env.xdg_data_home) ? env.xdg_data_home : nullptr;
  const char* own = browser.helium_config_home ? env.helium_config_home
                    : browser.chrome_config_home ? env.chrome_config_home
                                                 : nullptr;
  if (absolute(own)) return own;
  return absolute(env.xdg_config_home) ? env.xdg_config_home : nullptr;
}

// below, a folder on the browser's user base.
std::string on_user_base(const browser_info& browser, const environment& env,
                         const char* below) {
  if (const char* base = moved_base(browser, env)) return std::string(base) + "/" + below;
  if (!absolute(env.home)) return "";
  return std::string(env.home) + "/" + below_home(browser, below);
}

}  // namespace

std::string user_manifest_dir(const browser_info& browser, const environment& env) {
  return on_user_base(browser, env, browser.user_dir);
}

std::string user_manifest_dir(const browser_info& browser, const char* home,
                              const char* xdg_config_home,
                              const char* chrome_config_home) {
  return user_manifest_dir(browser, environment{home, xdg_config_home, chrome_config_home});
}

std::string profile_folder(const browser_info& browser, const environment& env) {
  if (browser.profile_dir[0] == '\0') return "";
  return on_user_base(browser, env, browser.profile_dir);
}

std::string flatpak_app_dir(const browser_info& browser, const char* home) {
  if (home == nullptr || home[0] != '/' || !is_flatpak(browser)) return "";
  return std::string(home) + "/.var/app/" + browser.flatpak_app;
}

bool snap_installed(const char* name, const char* home, bool system) {
  const std::string snap(name);
  if (is_executable_file("/snap/bin/" + snap) || is_directory("/snap/" + snap + "/current"))
    return true;
  return !system && home != nullptr && home[0] == '/' &&
         is_directory(std::string(home) + "/snap/" + snap);
}

std::string config_profiles(const browser_info& browser, const environment& env) {
  if (browser.config_profile_dir[0] == '\0') return "";
  if (env.xdg_config_home != nullptr && env.xdg_config_home[0] == '/')
    return std::string(env.xdg_config_home) + "/" + browser.config_profile_dir;
  if (env.home == nullptr || env.home[0] != '/') return "";
  return std::string(env.home) + "/.config/" + browser.config_profile_dir;
}

environment environment::current() {
  return {std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"),
          std::getenv("CHROME_CONFIG_HOME"), std::getenv("XDG_DATA_HOME"),
          std::getenv("HELIUM_CONFIG_HOME")};
}

namespace {

// The system folders of a Firefox-family browser: the one the build named,
// else both where /usr/lib and a distinct /usr/lib64 exist; /usr/lib alone
// otherwise.
std::vector<std::string> system_dirs(const browser_info& browser) {
  if (browser.system_dir64[0] == '\0') return {browser.system_dir};
  if (std::string_view(mozilla_lib) == "lib") return {browser.system_dir};
  if (std::string_view(mozilla_lib) == "lib64") return {browser.system_dir64};
  std::vector<std::string> dirs;
  struct stat lib {
  }, lib64{};
  const bool has_lib = stat("/usr/lib", &lib) == 0 && S_ISDIR(lib.st_mode);
  const bool has_lib64 =
      stat("/usr/lib64", &lib64) == 0 && S_ISDIR(lib64.st_mode) &&
      !(has_lib && lib.st_ino == lib64.st_ino && lib.st_dev == lib64.st_dev);
  if (has_lib || !has_lib64) dirs.push_back(browser.system_dir);
  if (has_lib64) dirs.push_back(browser.system_dir64);
  return dirs;
}

// The system folders a browser may read: for the Firefox family the one the
// build named, else both (which one a browser reads is its own build's
// choice).
std::vector<const char*> read_system_dirs(const browser_info& browser) {
  if (browser.system_dir64[0] == '\0' || std::string_view(mozilla_lib) == "lib")
    return {browser.system_dir};
  if (std::string_view(mozilla_lib) == "lib64") return {browser.system_dir64};
  return {browser.system_dir, browser.system_dir64};
}

bool program_installed(const browser_info& browser) {
  for (const char* program : browser.programs) {
    if (is_executable_file(program)) return true;
  }
  return false;
}

// Whether the native browser is here for every user: its program or one of
// its own system folders.
bool used_system_wide(const browser_info& browser) {
  if (browser.system_dir[0] == '\0') return false;
  if (program_installed(browser) || is_directory(browser.system_dir)) return true;
  return browser.system_dir64[0] != '\0' && is_directory(browser.system_dir64);
}

// Whether the native browser has been used by this user: its profile folder,
// a profile under the config base, or the folder above its manifests.
bool used_by_user(const browser_info& browser, const std::string& user_dir,
                  const environment& env) {
  if (browser.profile_dir[0] != '\0') {
    const std::string profiles = profile_folder(browser, env);
    return !profiles.empty() && is_directory(profiles);
  }
  if (const std::string config = config_profiles(browser, env);
      !config.empty() && is_directory(config))
    return true;
  return !user_dir.empty() && is_directory(parent_of(user_dir));
}

// Whether the browser has been used here: for a user, its profile root
// exists; with --system, its program or system folder does.
bool used(const browser_info& browser, bool system, const std::string& user_dir,
          const std::string& app_dir, const environment& env) {
  if (is_custom(browser)) return true;
  if (is_flatpak(browser)) return !system && is_directory(app_dir);
  if (is_snap(browser)) return snap_installed(browser.snap_name, env.home, system);
  return system ? used_system_wide(browser) : used_by_user(browser, user_dir, env);
}

// Where a registration writes, or why nowhere.
void write_places(const browser_info& browser, bool system, const std::string& user_dir,
                  browser_places& places) {
  if (is_custom(browser)) {
    places.write_dirs = {browser.system_dir};
  } else if (is_snap(browser) && browser.instead[0] != '\0') {
    places.missing = no_folder::snap_confined;
  } else if (system && is_flatpak(browser)) {
    places.missing = no_folder::flatpak_system;
  } else if (system && browser.system_dir[0] == '\0') {
    places.missing = no_folder::no_system;
  } else if (system) {
    places.write_dirs = system_dirs(browser);
  } else if (user_dir.empty()) {
    places.missing = no_folder::no_home;
  } else {
    places.write_dirs = {user_dir};
  }
}

// The manifests the browser reads, in its order.
void read_places(const browser_info& browser, bool system, const std::string& user_dir,
                 const environment& env, browser_places& places) {
  for (const std::string& dir : places.write_dirs)
    places.reads.push_back({manifest_file(dir), system});
  if (!system && !user_dir.empty() && browser.fallback_user_dir[0] != '\0') {
    // Helium's second folder is Chrome's, found as Chrome finds it.
    browser_info fallback = browser;
    fallback.user_dir = browser.fallback_user_dir;
    fallback.chrome_config_home = browser.chrome_config_home || browser.helium_config_home;
    fallback.helium_config_home = false;
    const std::string dir = user_manifest_dir(fallback, env);
    if (!dir.empty()) places.reads.push_back({manifest_file(dir), false});
  }
  if (!system && !is_flatpak(browser) && !is_custom(browser) &&
      places.missing != no_folder::snap_confined) {
    for (const char* dir : read_system_dirs(browser)) {
      if (dir[0] != '\0') places.reads.push_back({manifest_file(dir), true});
    }
  }
  // Read after the browser's own, with --system too, but never written.
  if (!is_custom(browser) && browser.fallback_system_dir[0] != '\0')
    places.reads.push_back({manifest_file(browser.fallback_system_dir), true});
}

}  // namespace

browser_places resolve_places(const browser_info& browser, bool system,
                              const environment& env) {
  browser_places places;
  places.app_dir = flatpak_app_dir(browser, env.home);
  const std::string user_dir =
      is_custom(browser) ? std::string() : user_manifest_dir(browser, env);
  write_places(browser, system, user_dir, places);
  read_places(browser, system, user_dir, env, places);
  places.used = used(browser, system, user_dir, places.app_dir, env);
  // A native browser installed but never started has made no folder yet; its
  // manifest is read once it does.
  places.present =
      places.used || (browser.kind == browser_kind::native && program_installed(browser));
  return places;
}

std::string describe(no_folder why, const browser_info& browser) {
  switch (why) {
    case no_folder::none:
      return "";
    case no_folder::no_home:
      return "HOME is not set to an absolute path";
    case no_folder::flatpak_system:
      return std::string(browser.name) + " is a Flatpak app: it has no system-wide folder";
    case no_folder::no_system:
      return std::string(browser.name) + " reads no system-wide folder";
    case no_folder::snap_confined:
      return std::string("native messaging cannot work in the ") + browser.snap_name +
             " snap: its strict confinement stops it from starting any host, and no "
             "portal serves it; use " + browser.instead + " instead";
  }
  return "";
}
