#include "tools/register/confined.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "tools/register/files.h"
#include "tools/register/flatpak.h"

namespace fs = std::filesystem;

namespace {

// Far above any profile's prefs.js, and far below what would strain memory.
constexpr std::size_t profile_file_limit = std::size_t{64} << 20;

// A profile's file, or "" when it is not a plain file of a sane size (a
// sandbox writes its own profile: a pipe, a device or a huge sparse file
// there must not hold the check up).
std::string slurp(const std::string& file) {
  std::string text;
  if (!read_whole(file, text, profile_file_limit).empty()) text.clear();
  return text;
}

// Lines ended by LF or CRLF.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = pieces_of(text, '\n');
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

// The profile profiles.ini names as the one Firefox starts: an install's
// Default= first, then a profile marked Default=1; "" when neither.
std::string default_profile(const std::string& root) {
  std::string install_default, marked, path;
  bool relative = true, in_install = false, in_profile = false, is_default = false;
  auto close_profile = [&] {
    if (in_profile && is_default && marked.empty() && !path.empty())
      marked = relative ? root + "/" + path : path;
    path.clear();
    relative = true;
    is_default = false;
  };
  for (const std::string& line : lines_of(slurp(root + "/profiles.ini"))) {
    if (!line.empty() && line[0] == '[') {
      close_profile();
      in_install = line.rfind("[Install", 0) == 0;
      in_profile = line.rfind("[Profile", 0) == 0;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (in_install && key == "Default" && install_default.empty()) {
      install_default = value[0] == '/' ? value : root + "/" + value;
    } else if (in_profile && key == "Path") {
      path = value;
    } else if (in_profile && key == "IsRelative") {
      relative = value != "0";
    } else if (in_profile && key == "Default") {
      is_default = value == "1";
    }
  }
  close_profile();
  return !install_default.empty() ? install_default : marked;
}

// The pref's value in a prefs.js or user.js, as the last line setting it says.
bool pref_in(const std::string& file, const char* name, int& value) {
  bool found = false;
  const std::string key = std::string("\"") + name + "\"";
  for (const std::string& line : lines_of(slurp(file))) {
    std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t start = line.rfind("pref(", at);
    if (start == std::string::npos) continue;
    at = line.find(',', at + key.size());
    if (at == std::string::npos) continue;
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::string rest = line.substr(at);
    if (rest.rfind("true", 0) == 0) {
      value = 1;
    } else if (rest.rfind("false", 0) == 0) {
      value = 0;
    } else {
      char* end = nullptr;
      const long v = std::strtol(rest.c_str(), &end, 10);
      if (end == rest.c_str()) continue;
      value = static_cast<int>(v);
    }
    found = true;
  }
  return found;
}

// The "version" property of interface at name/path, or 0 when none answers.
// dbus-send is started without a shell: its path comes from PATH and may hold
// any byte.
unsigned version_of(const std::string& dbus_send, const char* name, const char* path,
                    const char* interface) {
  std::string text;
  const int status = run_capturing(
      {dbus_send, "--session", "--print-reply=literal", "--reply-timeout=3000",
       std::string("--dest=") + name, path, "org.freedesktop.DBus.Properties.Get",
       std::string("string:") + interface, "string:version"},
      text);
  if (status != 0) return 0;
  // "   variant       uint32 1"
  const std::size_t at = text.find("uint32 ");
  if (at == std::string::npos) return 0;
  return static_cast<unsigned>(std::strtoul(text.c_str() + at + 7, nullptr, 10));
}

}  // namespace

portal_pref read_portal_pref(const std::string& root, const char* pref_name) {
  portal_pref pref;
  std::string profile = default_profile(root);
  if (profile.empty() || !is_directory(profile)) {
    std::set<std::string> found;
    std::error_code error;
    for (const fs::directory_entry& e : fs::directory_iterator(root, error)) {
      const std::string dir = e.path().string();
      if (exists(dir + "/prefs.js") || exists(dir + "/user.js")) found.insert(dir);
    }
    profile = found.empty() ? "" : *found.begin();
  }
  pref.profile = profile;
  if (profile.empty()) return pref;
  for (const char* name : {"prefs.js", "user.js"}) {
    const std::string file = profile + "/" + name;
    if (pref_in(file, pref_name, pref.value)) {
      pref.set = true;
      pref.file = file;
    }
  }
  return pref;
}

std::string profiles_root(const browser_info& browser, const char* home) {
  if (browser.family != browser_family::firefox || browser.profiles_dir[0] == '\0')
    return "";
  if (home == nullptr || home[0] != '/') return "";
  if (is_snap(browser))
    return std::string(home) + "/snap/" + browser.snap_name + "/common/" +
           browser.profiles_dir;
  if (is_flatpak(browser)) return flatpak_app_dir(browser, home) + "/" + browser.profiles_dir;
  return "";
}

bus_answer ask_session_bus() {
  bus_answer answer;
  const std::string dbus_send = find_program("dbus-send");
  if (dbus_send.empty()) {
    answer.why_not = "dbus-send is not on PATH (Debian's dbus-bin)";
    return answer;
  }
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool default_bus =
      runtime != nullptr && runtime[0] == '/' && exists(std::string(runtime) + "/bus");
  if ((address == nullptr || address[0] == '\0') && !default_bus) {
    answer.why_not = "no session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    return answer;
  }
  answer.portal_version =
      version_of(dbus_send, portal_bus_name, portal_bus_path, portal_bus_interface);
  answer.proxy_version =
      version_of(dbus_send, proxy_bus_name, proxy_bus_path, proxy_bus_name);
  return answer;
}

bool asks_portal(const browser_info& browser, const environment& env) {
  const std::string root = profiles_root(browser, env.home);
  return !root.empty() && (read_portal_pref(root).value != 0 ||
                           read_portal_pref(root, proxy_pref_name).value != 0);
}

bool snap_installed(const char* name, const char* home, bool system) {
  const std::string snap(name);
  if (is_executable_file("/snap/bin/" + snap) || is_directory("/snap/" + snap + "/current"))
    return true;
  return !system && home != nullptr && home[0] == '/' &&
         is_directory(std::string(home) + "/snap/" + snap);
}
