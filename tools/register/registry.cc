#include "tools/register/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "host_manifest.h"

namespace {

using nlohmann::json;

constexpr char chrome_origin_prefix[] = "chrome-extension://";

const json& manifest_template() {
  static const json parsed = json::parse(host_manifest_template);
  return parsed;
}

bool valid_host_name(std::string_view name) {
  static const std::regex pattern("[a-z0-9_]+(\\.[a-z0-9_]+)*");
  return std::regex_match(name.begin(), name.end(), pattern);
}

// "chrome-extension://ID/" with a valid ID, or "" when origin is not one.
std::string origin_id(const std::string& origin) {
  const std::string_view prefix = chrome_origin_prefix;
  if (origin.size() != prefix.size() + 33 ||
      origin.compare(0, prefix.size(), prefix) != 0 || origin.back() != '/') {
    return "";
  }
  std::string id = origin.substr(prefix.size(), 32);
  return valid_extension_id(browser_family::chromium, id) ? id : "";
}

const char* origins_key(browser_family family) {
  return family == browser_family::chromium ? "allowed_origins" : "allowed_extensions";
}

}  // namespace

// How each folder was verified is in the README's registration tables.
const std::vector<browser_info>& known_browsers() {
  using enum browser_family;
  static constexpr char chrome_system[] = "/etc/opt/chrome/native-messaging-hosts";
  static constexpr char chrome_policies[] = "/etc/opt/chrome/policies/managed";
  static constexpr char edge_system[] = "/etc/opt/edge/native-messaging-hosts";
  static constexpr char edge_policies[] = "/etc/opt/edge/policies/managed";
  // Brave reads Chrome's system folder but policies of its own.
  static constexpr char brave_policies[] = "/etc/brave/policies/managed";
  static const std::vector<browser_info> browsers = {
      {.name = "chrome",
       .family = chromium,
       .user_dir = "google-chrome/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome/chrome"}},
      {.name = "chrome-beta",
       .family = chromium,
       .user_dir = "google-chrome-beta/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome-beta/chrome"}},
      {.name = "chrome-dev",
       .family = chromium,
       .user_dir = "google-chrome-unstable/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome-unstable/chrome"}},
      {.name = "chrome-canary",
       .family = chromium,
       .user_dir = "google-chrome-canary/NativeMessagingHosts",
       .system_dir = chrome_system,
       .chrome_config_home = true,
       .policy_dir = chrome_policies,
       .programs = {"/opt/google/chrome-canary/chrome"}},
      {.name = "chromium",
       .family = chromium,
       .user_dir = "chromium/NativeMessagingHosts",
       .system_dir = "/etc/chromium/native-messaging-hosts",
       .chrome_config_home = true,
       .policy_dir = "/etc/chromium/policies/managed",
       .programs = {"/usr/lib/chromium/chromium",
                    "/usr/lib64/chromium-browser/chromium-browser",
                    "/usr/lib/chromium-browser/chromium-browser"}},
      {.name = "brave",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser/NativeMessagingHosts",
       .system_dir = chrome_system,
       .policy_dir = brave_policies,
       .programs = {"/opt/brave.com/brave/brave"}},
      {.name = "brave-beta",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts",
       .system_dir = chrome_system,
       .policy_dir = brave_policies,
       .programs = {"/opt/brave.com/brave-beta/brave"}},
      {.name = "brave-nightly",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts",
       .system_dir = chrome_system,
       .policy_dir = brave_policies,
       .programs = {"/opt/brave.com/brave-nightly/brave"}},
      {.name = "edge",
       .family = chromium,
       .user_dir = "microsoft-edge/NativeMessagingHosts",
       .system_dir = edge_system,
       .chrome_config_home = true,
       .policy_dir = edge_policies,
       .programs = {"/opt/microsoft/msedge/msedge"}},
      {.name = "edge-beta",
       .family = chromium,
       .user_dir = "microsoft-edge-beta/NativeMessagingHosts",
       .system_dir = edge_system,
       .chrome_config_home = true,
       .policy_dir = edge_policies,
       .programs = {"/opt/microsoft/msedge-beta/msedge"}},
      {.name = "edge-dev",
       .family = chromium,
       .user_dir = "microsoft-edge-dev/NativeMessagingHosts",
       .system_dir = edge_system,
       .chrome_config_home = true,
       .policy_dir = edge_policies,
       .programs = {"/opt/microsoft/msedge-dev/msedge"}},
      {.name = "vivaldi",
       .family = chromium,
       .user_dir = "vivaldi/NativeMessagingHosts",
       .system_dir = "/etc/opt/vivaldi/native-messaging-hosts",
       .chrome_config_home = true,
       .policy_dir = "/etc/vivaldi/policies/managed",
       .programs = {"/opt/vivaldi/vivaldi"}},
      {.name = "firefox",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "/usr/lib/mozilla/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/mozilla/native-messaging-hosts",
       .programs = {"/usr/lib/firefox/firefox", "/usr/lib64/firefox/firefox",
                    "/usr/lib/firefox-esr/firefox-esr"}},
      {.name = "librewolf",
       .family = firefox,
       .user_dir = ".librewolf/native-messaging-hosts",
       .system_dir = "/usr/lib/librewolf/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/librewolf/native-messaging-hosts",
       .programs = {"/usr/share/librewolf/librewolf", "/usr/lib/librewolf/librewolf",
                    "/usr/lib64/librewolf/librewolf"}},
      {.name = "waterfox",
       .family = firefox,
       .user_dir = ".waterfox/native-messaging-hosts",
       .system_dir = "/usr/lib/waterfox/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/waterfox/native-messaging-hosts",
       .programs = {"/usr/lib/waterfox/waterfox", "/usr/lib64/waterfox/waterfox",
                    "/opt/waterfox/waterfox"}},
      {.name = "floorp",
       .family = firefox,
       .user_dir = ".floorp/native-messaging-hosts",
       .system_dir = "/usr/lib/floorp/native-messaging-hosts",
       .system_dir64 = "/usr/lib64/floorp/native-messaging-hosts",
       .programs = {"/usr/lib/floorp/floorp", "/usr/lib64/floorp/floorp",
                    "/opt/floorp/floorp"}},
      // Flatpak apps: HOME/.var/app/APP_ID holds the config base (Chromium
      // family) or the home (Firefox family) the sandboxed browser sees.
      {.name = "org.chromium.Chromium",
       .family = chromium,
       .user_dir = "chromium/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "org.chromium.Chromium"},
      {.name = "com.google.Chrome",
       .family = chromium,
       .user_dir = "google-chrome/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.google.Chrome"},
      {.name = "com.google.ChromeDev",
       .family = chromium,
       .user_dir = "google-chrome-unstable/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.google.ChromeDev"},
      {.name = "com.brave.Browser",
       .family = chromium,
       .user_dir = "BraveSoftware/Brave-Browser/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.brave.Browser"},
      {.name = "com.microsoft.Edge",
       .family = chromium,
       .user_dir = "microsoft-edge/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.microsoft.Edge"},
      {.name = "com.vivaldi.Vivaldi",
       .family = chromium,
       .user_dir = "vivaldi/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "com.vivaldi.Vivaldi"},
      {.name = "io.github.ungoogled_software.ungoogled_chromium",
       .family = chromium,
       .user_dir = "chromium/NativeMessagingHosts",
       .system_dir = "",
       .flatpak_app = "io.github.ungoogled_software.ungoogled_chromium"},
      {.name = "org.mozilla.firefox",
       .family = firefox,
       .user_dir = ".mozilla/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "org.mozilla.firefox"},
      {.name = "io.gitlab.librewolf-community",
       .family = firefox,
       .user_dir = ".librewolf/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "io.gitlab.librewolf-community"},
      {.name = "net.waterfox.waterfox",
       .family = firefox,
       .user_dir = ".waterfox/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "net.waterfox.waterfox"},
      {.name = "one.ablaze.floorp",
       .family = firefox,
       .user_dir = ".floorp/native-messaging-hosts",
       .system_dir = "",
       .flatpak_app = "one.ablaze.floorp"},
  };
  return browsers;
}

const browser_info* find_browser(std::string_view name) {
  for (const browser_info& browser : known_browsers()) {
    if (name == browser.name) return &browser;
  }
  return nullptr;
}

const std::string& host_name() {
  static const std::string name = manifest_template().at("name").get<std::string>();
  return name;
}

std::string user_manifest_dir(const browser_info& browser, const char* home,
                              const char* xdg_config_home,
                              const char* chrome_config_home) {
  if (is_flatpak(browser)) {
    std::string app = flatpak_app_dir(browser, home);
    if (app.empty()) return "";
    return app + (browser.family == browser_family::chromium ? "/config/" : "/") +
           browser.user_dir;
  }
  if (browser.family == browser_family::chromium) {
    if (browser.chrome_config_home && chrome_config_home != nullptr &&
        chrome_config_home[0] == '/') {
      return std::string(chrome_config_home) + "/" + browser.user_dir;
    }
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
      return std::string(xdg_config_home) + "/" + browser.user_dir;
  }
  if (home == nullptr || home[0] != '/') return "";
  std::string base(home);
  if (browser.family == browser_family::chromium) base += "/.config";
  return base + "/" + browser.user_dir;
}

std::string flatpak_app_dir(const browser_info& browser, const char* home) {
  if (home == nullptr || home[0] != '/' || !is_flatpak(browser)) return "";
  return std::string(home) + "/.var/app/" + browser.flatpak_app;
}

std::string flatpak_relay_copy(const std::string& app_dir) {
  return flatpak_relay_folder(app_dir) + "/corvanthel-relay";
}

std::string flatpak_relay_folder(const std::string& app_dir) {
  return app_dir + "/corvanthel";
}

std::vector<std::string> flatpak_override_args(const browser_info& browser) {
  return {"override", "--user", "--filesystem=xdg-run/corvanthel", browser.flatpak_app};
}

std::string flatpak_override_command(const browser_info& browser) {
  std::string command = "flatpak";
  for (const std::string& arg : flatpak_override_args(browser)) command += " " + arg;
  return command;
}

std::string manifest_file(const std::string& dir) {
  return dir + "/" + host_name() + ".json";
}

bool valid_extension_id(browser_family family, std::string_view id) {
  if (family == browser_family::chromium) {
    static const std::regex pattern("[a-p]{32}");
    return std::regex_match(id.begin(), id.end(), pattern);
  }
  // The forms Firefox accepts for an add-on id.
  static const std::regex pattern(
      "\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}"
      "|[A-Za-z0-9._-]*@[A-Za-z0-9._-]+");
  return id.size() <= 255 && std::regex_match(id.begin(), id.end(), pattern);
}

json make_manifest(browser_family family, const std::string& relay_path,
                   const std::vector<std::string>& ids) {
  json manifest = manifest_template();
  manifest["path"] = relay_path;
  json allowed = json::array();
  for (const std::string& id : ids) {
    allowed.push_back(family == browser_family::chromium
                          ? std::string(chrome_origin_prefix) + id + "/"
                          : id);
  }
  manifest[origins_key(family)] = allowed;
  return manifest;
}

bool written_by_us(const json& manifest) {
  const json& ours = manifest_template();
  return manifest.is_object() && manifest.value("name", json()) == ours.at("name") &&
         manifest.value("description", json()) == ours.at("description");
}

std::vector<std::string> manifest_problems(const json& manifest, browser_family family,
                                           std::string_view stem) {
  std::vector<std::string> problems;
  if (!manifest.is_object()) return {"not a JSON object"};

  const json name = manifest.value("name", json());
  if (!name.is_string()) {
    problems.push_back("no \"name\"");
  } else if (name.get<std::string>() != stem) {
    problems.push_back("\"name\" " + name.dump() + " differs from the file name");
  } else if (!valid_host_name(stem)) {
    problems.push_back("\"name\" is not a valid host name");
  }

  if (family == browser_family::firefox &&
      !manifest.value("description", json()).is_string()) {
    problems.push_back("no \"description\"");
  }

  const json path = manifest.value("path", json());
  if (!path.is_string()) {
    problems.push_back("no \"path\"");
  } else {
    const std::string file = path.get<std::string>();
    struct stat info {};
    if (file.empty() || file[0] != '/') {
      problems.push_back("\"path\" " + path.dump() + " is not absolute");
    } else if (stat(file.c_str(), &info) != 0) {
      problems.push_back("relay " + file + " does not exist");
    } else if (!S_ISREG(info.st_mode) || access(file.c_str(), X_OK) != 0) {
      problems.push_back("relay " + file + " is not an executable file");
    }
  }

  if (manifest.value("type", json()) != "stdio")
    problems.push_back("\"type\" is not \"stdio\"");

  const char* key = origins_key(family);
  const json allowed = manifest.value(key, json());
  if (!allowed.is_array() || allowed.empty()) {
    problems.push_back(std::string("no \"") + key + "\" list");
  } else {
    for (const json& entry : allowed) {
      const std::string text =
          entry.is_string() ? entry.get<std::string>() : entry.dump();
      bool good = entry.is_string() &&
                  (family == browser_family::chromium ? !origin_id(text).empty()
                                                      : valid_extension_id(family, text));
      if (good) continue;
      if (text.find('*') != std::string::npos) {
        problems.push_back("wildcard entry \"" + text + "\" in \"" + key + "\"");
      } else {
        problems.push_back("malformed entry " + entry.dump() + " in \"" + key + "\"");
      }
    }
  }
  return problems;
}

std::vector<std::string> allowed_ids(const json& manifest, browser_family family) {
  std::vector<std::string> ids;
  const json allowed =
      manifest.is_object() ? manifest.value(origins_key(family), json()) : json();
  if (!allowed.is_array()) return ids;
  for (const json& entry : allowed) {
    if (!entry.is_string()) continue;
    std::string text = entry.get<std::string>();
    if (family == browser_family::chromium) text = origin_id(text);
    if (!text.empty()) ids.push_back(text);
  }
  return ids;
}
