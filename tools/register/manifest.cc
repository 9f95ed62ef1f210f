#include "tools/register/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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

}  // namespace

const char* origins_key(browser_family family) {
  return family == browser_family::chromium ? "allowed_origins" : "allowed_extensions";
}

const std::string& host_name() {
  static const std::string name = manifest_template().at("name").get<std::string>();
  return name;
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

std::vector<manifest_problem> manifest_problems(const json& manifest,
                                                browser_family family,
                                                std::string_view stem) {
  using enum manifest_problem::kind;
  std::vector<manifest_problem> problems;
  if (!manifest.is_object()) return {{not_object}};

  const json name = manifest.value("name", json());
  if (!name.is_string()) {
    problems.push_back({no_name});
  } else if (name.get<std::string>() != stem) {
    problems.push_back({name_differs, name.dump()});
  } else if (!valid_host_name(stem)) {
    problems.push_back({bad_name});
  }

  if (family == browser_family::firefox &&
      !manifest.value("description", json()).is_string()) {
    problems.push_back({no_description});
  }

  const json path = manifest.value("path", json());
  if (!path.is_string()) {
    problems.push_back({no_path});
  } else {
    const std::string file = path.get<std::string>();
    struct stat info {};
    if (file.empty() || file[0] != '/') {
      problems.push_back({path_relative, path.dump()});
    } else if (stat(file.c_str(), &info) != 0) {
      problems.push_back({relay_missing, file});
    } else if (!S_ISREG(info.st_mode) || access(file.c_str(), X_OK) != 0) {
      problems.push_back({relay_not_executable, file});
    }
  }

  if (manifest.value("type", json()) != "stdio")
    problems.push_back({bad_type});

  const char* key = origins_key(family);
  const json allowed = manifest.value(key, json());
  if (!allowed.is_array() || allowed.empty()) {
    problems.push_back({no_allowed_list, key});
  } else {
    for (const json& entry : allowed) {
      const std::string text =
          entry.is_string() ? entry.get<std::string>() : entry.dump();
      bool good = entry.is_string() &&
                  (family == browser_family::chromium ? !origin_id(text).empty()
                                                      : valid_extension_id(family, text));
      if (good) continue;
      if (text.find('*') != std::string::npos) {
        problems.push_back({wildcard_entry, text, key});
      } else {
        problems.push_back({malformed_entry, entry.dump(), key});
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

std::string describe(const manifest_problem& problem) {
  using enum manifest_problem::kind;
  const std::string& d = problem.detail;
  switch (problem.what) {
    case not_object:
      return "not a JSON object";
    case no_name:
      return "no \"name\"";
    case name_differs:
      return "\"name\" " + d + " differs from the file name";
    case bad_name:
      return "\"name\" is not a valid host name";
    case no_description:
      return "no \"description\"";
    case no_path:
      return "no \"path\"";
    case path_relative:
      return "\"path\" " + d + " is not absolute";
    case relay_missing:
      return "relay " + d + " does not exist";
    case relay_not_executable:
      return "relay " + d + " is not an executable file";
    case bad_type:
      return "\"type\" is not \"stdio\"";
    case no_allowed_list:
      return "no \"" + d + "\" list";
    case wildcard_entry:
      return "wildcard entry \"" + d + "\" in \"" + problem.key + "\"";
    case malformed_entry:
      return "malformed entry " + d + " in \"" + problem.key + "\"";
    case does_not_allow:
      return "does not allow " + d;
    case other_relay:
      return "names another relay than " + d;
  }
  return "";
}

found_manifest look_at(const std::string& file, bool follow) {
  namespace fs = std::filesystem;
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
