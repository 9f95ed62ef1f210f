#include "tools/register/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/common.h"
#include "host_manifest.h"
#include "tools/register/files.h"
#include "tools/register/host.h"

namespace {

using nlohmann::json;

constexpr char chrome_origin_prefix[] = "chrome-extension://";

// Plain loops rather than std::regex: these run for every id of every
// manifest a check reads, and a regex is built and interpreted each time.
bool lower_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Dot-separated words of lowercase letters, digits and underscores.
bool valid_host_name(std::string_view name) {
  bool word_started = false;
  for (char c : name) {
    if (c == '.') {
      if (!word_started) return false;
      word_started = false;
    } else if (lower_word_char(c)) {
      word_started = true;
    } else {
      return false;
    }
  }
  return word_started;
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

namespace {

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// {8-4-4-4-12 hex digits}
bool braced_uuid(std::string_view id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !hex_digit(id[i])) return false;
  }
  return true;
}

// NAME@DOMAIN, NAME possibly empty, one '@', letters, digits and "._-" else.
bool email_like(std::string_view id) {
  const std::size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (i != at && !id_char(id[i])) return false;
  return true;
}

}  // namespace

bool valid_extension_id(browser_family family, std::string_view id) {
  if (family == browser_family::chromium) {
    if (id.size() != 32) return false;
    for (char c : id)
      if (c < 'a' || c > 'p') return false;
    return true;
  }
  // The forms Firefox accepts for an add-on id.
  return id.size() <= 255 && (braced_uuid(id) || email_like(id));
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

namespace {

using problems_t = std::vector<manifest_problem>;

void name_problems(const json& manifest, std::string_view stem, problems_t& problems) {
  using enum manifest_problem::kind;
  const json name = manifest.value("name", json());
  if (!name.is_string()) {
    problems.push_back({no_name});
  } else if (name.get<std::string>() != stem) {
    problems.push_back({name_differs, name.dump()});
  } else if (!valid_host_name(stem)) {
    problems.push_back({bad_name});
  }
}

// The relay the manifest's path names: absolute, there, a program that runs.
void path_problems(const json& manifest, problems_t& problems) {
  using enum manifest_problem::kind;
  const json path = manifest.value("path", json());
  if (!path.is_string()) {
    problems.push_back({no_path});
    return;
  }
  const std::string file = path.get<std::string>();
  struct stat info {};
  if (file.empty() || file[0] != '/') {
    problems.push_back({path_relative, path.dump()});
  } else if (stat(file.c_str(), &info) != 0) {
    problems.push_back({relay_missing, file});
  } else if (!S_ISREG(info.st_mode) || access(file.c_str(), X_OK) != 0) {
    problems.push_back({on_noexec_mount(file) ? relay_on_noexec : relay_not_executable, file});
  }
}

// Each entry of the allowed list a browser of family would not take.
void allowed_problems(const json& manifest, browser_family family, problems_t& problems) {
  using enum manifest_problem::kind;
  const char* key = origins_key(family);
  const json allowed = manifest.value(key, json());
  if (!allowed.is_array() || allowed.empty()) {
    problems.push_back({no_allowed_list, key});
    return;
  }
  for (const json& entry : allowed) {
    const std::string text = entry.is_string() ? entry.get<std::string>() : entry.dump();
    const bool good = entry.is_string() && (family == browser_family::chromium
                                                ? !origin_id(text).empty()
                                                : valid_extension_id(family, text));
    if (good) continue;
    if (text.find('*') != std::string::npos) {
      problems.push_back({wildcard_entry, text, key});
    } else {
      problems.push_back({malformed_entry, entry.dump(), key});
    }
  }
}

}  // namespace

std::vector<manifest_problem> manifest_problems(const json& manifest,
                                                browser_family family,
                                                std::string_view stem) {
  using enum manifest_problem::kind;
  if (!manifest.is_object()) return {{not_object}};
  problems_t problems;
  name_problems(manifest, stem, problems);
  if (family == browser_family::firefox &&
      !manifest.value("description", json()).is_string()) {
    problems.push_back({no_description});
  }
  path_problems(manifest, problems);
  if (manifest.value("type", json()) != "stdio") problems.push_back({bad_type});
  allowed_problems(manifest, family, problems);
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
    case relay_on_noexec:
      return "relay " + d + " lies on a file system mounted noexec, where no program starts";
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

bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

namespace {

// Opens the manifest at file as look_at reads it; when it cannot be read,
// found says why (absent, foreign or unreadable) and the result is invalid.
unique_fd open_manifest(const std::string& file, bool follow, const untrusted_root& confine,
                        found_manifest& found, struct stat& info) {
  // Nonblocking, so that a FIFO planted there is judged, not waited on.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  unique_fd fd;
  if (confine.empty()) {
    fd = unique_fd(open(file.c_str(), flags));
  } else {
    unique_fd folder;
    std::string at;
    const int error = open_below(confine, parent_of(file), folder, &at);
    if (error != 0 && error != ENOENT) {
      found.state = file_state::foreign;
      found.why = "not reached: " + walk_refusal(error, at, confine);
      return {};
    }
    if (error == ENOENT) return {};
    fd = unique_fd(openat(folder.get(), file.substr(file.find_last_of('/') + 1).c_str(),
                          flags | O_NOFOLLOW));
  }
  if (!fd.valid() && (errno == ENOENT || errno == ENOTDIR)) return {};
  if ((!fd.valid() && errno == ELOOP) ||
      (fd.valid() && (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)))) {
    found.state = file_state::foreign;
    found.why = "not a regular file";
    return {};
  }
  if (!fd.valid()) {
    found.state = file_state::unreadable;
    found.why = "not readable";
  }
  return fd;
}

}  // namespace

found_manifest look_at(const std::string& file, bool follow, const untrusted_root& confine) {
  found_manifest found;
  auto unreadable = [&](const char* why) {
    found.state = file_state::unreadable;
    found.why = why;
    return found;
  };
  struct stat info {};
  const unique_fd fd = open_manifest(file, follow, confine, found, info);
  if (!fd.valid()) return found;
  const char* too_large = "larger than 1 MiB";
  if (static_cast<std::uint64_t>(info.st_size) > manifest_size_limit)
    return unreadable(too_large);
  // Read on past the size fstat gave: a file that grew since is still held
  // to the limit, and nothing past it is kept.
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  if (const int error = read_bounded(fd.get(), text, manifest_size_limit); error != 0)
    return unreadable(error == EFBIG ? too_large : "not readable");
  if (nests_deeper_than(text, manifest_depth_limit))
    return unreadable("nested deeper than 64 levels");
  found.manifest = json::parse(text, nullptr, false);
  if (found.manifest.is_discarded()) return unreadable("not valid JSON");
  found.state = written_by_us(found.manifest) ? file_state::ours : file_state::foreign;
  if (found.state == file_state::foreign)
    found.why = "not written by corvanthel-register";
  return found;
}
