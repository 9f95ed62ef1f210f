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

const std::vector<browser_info>& known_browsers() {
  static const std::vector<browser_info> browsers = {
      {"chrome", browser_family::chromium, "google-chrome/NativeMessagingHosts",
       "/etc/opt/chrome/native-messaging-hosts"},
      {"chromium", browser_family::chromium, "chromium/NativeMessagingHosts",
       "/etc/chromium/native-messaging-hosts"},
      {"brave", browser_family::chromium,
       "BraveSoftware/Brave-Browser/NativeMessagingHosts",
       "/etc/opt/brave.com/brave/native-messaging-hosts"},
      {"edge", browser_family::chromium, "microsoft-edge/NativeMessagingHosts",
       "/etc/opt/edge/native-messaging-hosts"},
      {"vivaldi", browser_family::chromium, "vivaldi/NativeMessagingHosts",
       "/etc/opt/vivaldi/native-messaging-hosts"},
      {"firefox", browser_family::firefox, ".mozilla/native-messaging-hosts",
       "/usr/lib/mozilla/native-messaging-hosts"},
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
                              const char* xdg_config_home) {
  if (browser.family == browser_family::chromium && xdg_config_home != nullptr &&
      xdg_config_home[0] == '/') {
    return std::string(xdg_config_home) + "/" + browser.user_dir;
  }
  if (home == nullptr || home[0] != '/') return "";
  std::string base(home);
  if (browser.family == browser_family::chromium) base += "/.config";
  return base + "/" + browser.user_dir;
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
