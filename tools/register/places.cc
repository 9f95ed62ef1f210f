#include "tools/register/places.h"

#include <sys/stat.h>

#include <cstdlib>

#include "host_manifest.h"
#include "tools/register/files.h"
#include "tools/register/host.h"

std::string tor_bundle_manifest_dir(const std::string& bundle) {
  const std::string data = bundle + "/Browser/TorBrowser/Data/Browser";
  if (!is_directory(data)) return "";
  return data + "/.mozilla/native-messaging-hosts";
}

std::string user_manifest_dir(const browser_info& browser, const char* home,
                              const char* xdg_config_home,
                              const char* chrome_config_home) {
  if (browser.family == browser_family::chromium && !is_flatpak(browser)) {
    if (browser.chrome_config_home && chrome_config_home != nullptr &&
        chrome_config_home[0] == '/') {
      return std::string(chrome_config_home) + "/" + browser.user_dir;
    }
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
      return std::string(xdg_config_home) + "/" + browser.user_dir;
  }
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/" + below_home(browser, browser.user_dir);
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
          std::getenv("CHROME_CONFIG_HOME")};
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

bool program_installed(const browser_info& browser) {
  for (const char* program : browser.programs) {
    if (is_executable_file(program)) return true;
  }
  return false;
}

// Whether the browser has been used here: for a user, its profile root
// exists; with --system, its program or system folder does.
bool used(const browser_info& browser, bool system, const std::string& user_dir,
          const std::string& app_dir, const environment& env) {
  const char* home = env.home;
  if (is_custom(browser)) return true;
  if (is_flatpak(browser)) return !system && is_directory(app_dir);
  if (is_snap(browser)) return snap_installed(browser.snap_name, home, system);
  if (system && browser.system_dir[0] == '\0') return false;
  if (system) {
    return program_installed(browser) || is_directory(browser.system_dir) ||
           (browser.system_dir64[0] != '\0' && is_directory(browser.system_dir64));
  }
  if (browser.profile_dir[0] != '\0') {
    return home != nullptr && home[0] == '/' &&
           is_directory(std::string(home) + "/" + browser.profile_dir);
  }
  if (const std::string config = config_profiles(browser, env);
      !config.empty() && is_directory(config))
    return true;
  return !user_dir.empty() && is_directory(parent_of(user_dir));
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
    browser_info fallback = browser;
    fallback.user_dir = browser.fallback_user_dir;
    const std::string dir = user_manifest_dir(fallback, env.home, env.xdg_config_home,
                                              env.chrome_config_home);
    if (!dir.empty()) places.reads.push_back({manifest_file(dir), false});
  }
  if (!system && !is_flatpak(browser) && !is_custom(browser) &&
      places.missing != no_folder::snap_confined) {
    for (const char* dir : {browser.system_dir, browser.system_dir64}) {
      if (dir[0] != '\0') places.reads.push_back({manifest_file(dir), true});
    }
  }
}

}  // namespace

browser_places resolve_places(const browser_info& browser, bool system,
                              const environment& env) {
  browser_places places;
  places.app_dir = flatpak_app_dir(browser, env.home);
  const std::string user_dir =
      is_custom(browser) ? std::string()
                         : user_manifest_dir(browser, env.home, env.xdg_config_home,
                                             env.chrome_config_home);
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
