#include "tools/register/command.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/version.h"
#include "host_manifest.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char usage_text[] =
    "usage: corvanthel-register register   [--system] [--browser NAME]... [--dir DIR "
    "--family F]\n"
    "                                      --extension-id ID... [--firefox-id ID]... "
    "[--relay PATH]\n"
    "                                      [--dry-run]\n"
    "       corvanthel-register register --refresh [--system] [--browser NAME]... "
    "[--relay PATH]\n"
    "       corvanthel-register unregister [--system] [--browser NAME]... [--dir DIR "
    "--family F]\n"
    "                                      [--dry-run]\n"
    "       corvanthel-register check      [--system] [--browser NAME]... [--json]\n"
    "       corvanthel-register --help | --version\n";

constexpr char help_text[] =
    "\n"
    "Registers corvanthel-relay as the browsers' native-messaging host\n"
    "org.corvanthel.relay, removes that registration, or checks it.\n"
    "\n"
    "  register      write the relay's manifest for each browser found here\n"
    "                (listed as it goes), for the ids of its kind\n"
    "  --refresh     rewrite every manifest this command wrote with the current\n"
    "                relay, keeping the ids in each (and refresh Flatpak copies)\n"
    "  unregister    remove the manifests this command wrote, the relay copies it\n"
    "                made for Flatpak apps, and the folders it made, once empty\n"
    "  check         say, browser by browser, whether the relay would work there\n"
    "                (manifest, policies, a ping through the relay as the browser\n"
    "                starts it), and the command that fixes each problem\n"
    "  --system      every user's folders instead of this user's (as root); the\n"
    "                relay and the folders above it must then belong to root\n"
    "  --browser B   only browser B (repeatable); \"all\" for every known one\n"
    "                Chromium family: chrome chrome-beta chrome-dev chrome-canary\n"
    "                  chromium brave brave-beta brave-nightly edge edge-beta\n"
    "                  edge-dev vivaldi\n"
    "                Firefox family: firefox librewolf waterfox floorp\n"
    "                  (Thunderbird reads Firefox's folders: register firefox)\n"
    "                Flatpak apps, by app id: org.chromium.Chromium\n"
    "                  com.google.Chrome com.google.ChromeDev com.brave.Browser\n"
    "                  com.microsoft.Edge com.vivaldi.Vivaldi\n"
    "                  io.github.ungoogled_software.ungoogled_chromium\n"
    "                  org.mozilla.firefox io.gitlab.librewolf-community\n"
    "                  net.waterfox.waterfox one.ablaze.floorp\n"
    "                A Flatpak app gets a copy of the relay in ~/.var/app/APP_ID\n"
    "                and the grant of the daemon's socket folder only:\n"
    "                  flatpak override --user --filesystem=xdg-run/corvanthel APP_ID\n"
    "                The sandbox cannot start the daemon: it must already run.\n"
    "  --dir DIR --family chromium|firefox\n"
    "                another browser's manifest folder (repeatable --dir)\n"
    "  --extension-id ID  a Chromium-family extension id (32 letters a-p)\n"
    "  --firefox-id ID    a Firefox add-on id (name@domain or {uuid})\n"
    "  --relay PATH  the relay (default: corvanthel-relay beside this command)\n"
    "  --dry-run     say what would be done; change nothing\n"
    "  --json        check's report as one JSON object\n"
    "\n"
    "Only manifests this command wrote are ever rewritten or removed, never\n"
    "through a symbolic link.\n"
    "\n"
    "Exit status: 0 done (check: every selected browser would work), 1 a problem\n"
    "(each is said on its own line), 2 a usage error.\n";

const char* env(const char* name) { return std::getenv(name); }

// "/a/b/c" -> "/a/b"; "/a" -> "/".
std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Why the file or folder at path, by its lstat, could be changed by someone
// other than its rightful owner; "" when it cannot.
std::string exposure(const std::string& path, const struct stat& info, bool system) {
  const bool folder = S_ISDIR(info.st_mode);
  const char* what = folder ? "folder " : "relay ";
  if (system && info.st_uid != 0) {
    return std::string(what) + path + " belongs to uid " + std::to_string(info.st_uid) +
           ", not root";
  }
  if (!system && info.st_uid != 0 && info.st_uid != geteuid()) {
    return std::string(what) + path + " belongs to uid " + std::to_string(info.st_uid) +
           ", not to you or root";
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // In a sticky folder others may add names but not replace ours.
    if (!system && folder && (info.st_mode & S_ISVTX) != 0) return "";
    return std::string(what) + path + " is writable by " +
           ((info.st_mode & S_IWOTH) != 0 ? "others" : "its group");
  }
  return "";
}

// exposure() for path and every folder above it, by lstat (path holds no
// symbolic links).
std::string chain_exposure(const std::string& path, bool system) {
  std::string at = path;
  for (;;) {
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0)
      return at + " cannot be examined: " + std::strerror(errno);
    std::string why = exposure(at, info, system);
    if (!why.empty()) return why;
    if (at == "/") return "";
    at = parent_of(at);
  }
}

}  // namespace

int usage_error(const std::string& message) {
  std::cerr << "corvanthel-register: " << message << "\n" << usage_text;
  return 2;
}

int parse(int argc, char** argv, options& opts) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << usage_text << help_text;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "corvanthel-register " << host_version << "\n";
      return 0;
    }
  }
  if (argc < 2) return usage_error("no command given");
  opts.command = argv[1];
  if (opts.command != "register" && opts.command != "unregister" &&
      opts.command != "check") {
    return usage_error("unknown command \"" + opts.command + "\"");
  }
  std::vector<std::string> dirs;
  std::optional<browser_family> family;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (std::size_t eq = arg.find('=');
        arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    bool* flag = arg == "--system"    ? &opts.system
                 : arg == "--refresh" ? &opts.refresh
                 : arg == "--dry-run" ? &opts.dry_run
                 : arg == "--json"    ? &opts.json
                                      : nullptr;
    if (flag != nullptr && !has_value) {
      *flag = true;
      continue;
    }
    if (arg != "--browser" && arg != "--extension-id" && arg != "--firefox-id" &&
        arg != "--relay" && arg != "--dir" && arg != "--family") {
      return usage_error("unknown option \"" + std::string(argv[i]) + "\"");
    }
    if (!has_value) {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--browser") {
      if (value == "all") {
        opts.all = true;
        continue;
      }
      const browser_info* browser = find_browser(value);
      if (browser == nullptr) return usage_error("unknown browser \"" + value + "\"");
      bool seen = false;
      for (const browser_info* b : opts.browsers) seen = seen || b == browser;
      if (!seen) opts.browsers.push_back(browser);
    } else if (arg == "--extension-id") {
      if (!valid_extension_id(browser_family::chromium, value)) {
        return usage_error("bad extension id \"" + value + "\": 32 letters a-p expected");
      }
      opts.extension_ids.push_back(value);
    } else if (arg == "--firefox-id") {
      if (!valid_extension_id(browser_family::firefox, value)) {
        return usage_error("bad Firefox add-on id \"" + value +
                           "\": name@domain or {uuid} expected");
      }
      opts.firefox_ids.push_back(value);
    } else if (arg == "--dir") {
      if (value.empty() || value[0] != '/')
        return usage_error("--dir needs an absolute path");
      dirs.push_back(fs::path(value).lexically_normal().string());
      if (dirs.back().size() > 1 && dirs.back().back() == '/') dirs.back().pop_back();
    } else if (arg == "--family") {
      if (value == "chromium") {
        family = browser_family::chromium;
      } else if (value == "firefox") {
        family = browser_family::firefox;
      } else {
        return usage_error("--family is chromium or firefox");
      }
    } else {
      if (value.empty()) return usage_error("--relay needs a path");
      opts.relay = value;
    }
  }
  if (!dirs.empty() && !family)
    return usage_error("--dir needs --family chromium|firefox");
  if (dirs.empty() && family) return usage_error("--family goes with --dir");
  if (opts.all && !opts.browsers.empty())
    return usage_error("--browser all names every browser already");
  if (opts.refresh && opts.command != "register")
    return usage_error("--refresh goes with register");
  if (opts.refresh && (!opts.extension_ids.empty() || !opts.firefox_ids.empty()))
    return usage_error("--refresh keeps the ids already in each manifest");
  if (opts.dry_run && opts.command == "check")
    return usage_error("check changes nothing: --dry-run is for register and unregister");
  if (opts.json && opts.command != "check") return usage_error("--json goes with check");
  if (opts.system) {
    for (const browser_info* b : opts.browsers) {
      if (is_flatpak(*b)) {
        return usage_error(std::string(b->name) +
                           " is a Flatpak app: it has no system-wide folder");
      }
    }
  }
  for (const std::string& dir : dirs) {
    opts.custom_text.push_back(dir);
    const char* text = opts.custom_text.back().c_str();
    opts.custom.push_back(browser_info{
        .name = text, .family = *family, .user_dir = text, .system_dir = text});
    opts.browsers.push_back(&opts.custom.back());
  }
  return -1;
}

const std::vector<std::string>& ids_for(const options& opts,
                                        const browser_info& browser) {
  return browser.family == browser_family::chromium ? opts.extension_ids
                                                    : opts.firefox_ids;
}

bool is_custom(const options& opts, const browser_info& browser) {
  for (const browser_info& b : opts.custom) {
    if (&b == &browser) return true;
  }
  return false;
}

std::vector<std::string> manifest_dirs(const options& opts, const browser_info& browser) {
  if (is_custom(opts, browser)) return {browser.system_dir};
  if (opts.system) {
    if (is_flatpak(browser)) {
      std::cerr << "corvanthel-register: " << browser.name
                << " is a Flatpak app: it has no system-wide folder\n";
      return {};
    }
    std::vector<std::string> dirs;
    if (browser.system_dir64[0] == '\0') return {browser.system_dir};
    // Both where both exist as distinct folders; /usr/lib alone otherwise.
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
  std::string dir = user_manifest_dir(browser, env("HOME"), env("XDG_CONFIG_HOME"),
                                      env("CHROME_CONFIG_HOME"));
  if (dir.empty()) {
    std::cerr << "corvanthel-register: HOME is not set to an absolute path\n";
    return {};
  }
  return {dir};
}

std::string manifest_dir(const options& opts, const browser_info& browser) {
  std::vector<std::string> dirs = manifest_dirs(opts, browser);
  return dirs.empty() ? std::string() : dirs.front();
}

bool is_present(const options& opts, const browser_info& browser) {
  if (is_custom(opts, browser)) return true;
  if (is_flatpak(browser))
    return !opts.system && is_directory(flatpak_app_dir(browser, env("HOME")));
  if (opts.system) {
    for (const char* program : browser.programs) {
      if (is_executable_file(program)) return true;
    }
    return is_directory(browser.system_dir) ||
           (browser.system_dir64[0] != '\0' && is_directory(browser.system_dir64));
  }
  std::string dir = user_manifest_dir(browser, env("HOME"), env("XDG_CONFIG_HOME"),
                                      env("CHROME_CONFIG_HOME"));
  return !dir.empty() && is_directory(parent_of(dir));
}

found_manifest look_at(const std::string& file, bool follow) {
  found_manifest found;
  std::error_code error;
  fs::file_status status =
      follow ? fs::status(file, error) : fs::symlink_status(file, error);
  if (status.type() == fs::file_type::not_found) return found;
  if (error || status.type() != fs::file_type::regular) {
    found.state = file_state::foreign;
    found.why = "not a regular file";
    return found;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    found.state = file_state::unreadable;
    found.why = "cannot be read";
    return found;
  }
  found.manifest = json::parse(text.str(), nullptr, false);
  if (found.manifest.is_discarded()) {
    found.state = file_state::unreadable;
    found.why = "not valid JSON";
    return found;
  }
  found.state = written_by_us(found.manifest) ? file_state::ours : file_state::foreign;
  if (found.state == file_state::foreign)
    found.why = "not written by corvanthel-register";
  return found;
}

std::string relay_path(const options& opts) {
  if (opts.relay) return fs::absolute(*opts.relay).lexically_normal().string();
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path beside = self.parent_path() / "corvanthel-relay";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return relay_default_path;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_executable_file(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(file.c_str(), X_OK) == 0;
}

std::string relay_safety_problem(const std::string& relay, bool system) {
  char real[PATH_MAX];
  if (realpath(relay.c_str(), real) == nullptr)
    return "relay " + relay + " cannot be resolved: " + std::strerror(errno);
  // Where the path leads, folder by folder...
  std::string why = chain_exposure(real, system);
  if (!why.empty()) return why;
  // ...and the folders that hold the links on the way there.
  for (std::string at = parent_of(relay);; at = parent_of(at)) {
    struct stat info {};
    if (stat(at.c_str(), &info) != 0)
      return at + " cannot be examined: " + std::strerror(errno);
    why = exposure(at, info, system);
    if (!why.empty()) return why;
    if (at == "/") return "";
  }
}

std::vector<const browser_info*> chosen(const options& opts) {
  if (!opts.browsers.empty()) return opts.browsers;
  std::vector<const browser_info*> all;
  for (const browser_info& browser : known_browsers()) {
    if (opts.system && is_flatpak(browser)) continue;
    all.push_back(&browser);
  }
  return all;
}
