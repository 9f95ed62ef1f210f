#include "tools/register/policy.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The value a policy has after every file, and the file it came from: the
// current name first, then the name it had before Chromium 86.
struct merged {
  json value;
  std::string file;
};

merged pick(const std::vector<std::pair<std::string, json>>& files,
            std::initializer_list<const char*> names) {
  for (const char* name : names) {
    merged found;
    for (const auto& [file, policies] : files) {
      if (policies.contains(name)) found = {policies[name], file};
    }
    if (!found.file.empty()) return found;
  }
  return {};
}

bool lists(const json& list, std::string_view entry) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const json& item) {
    return item.is_string() && item.get<std::string>() == entry;
  });
}

}  // namespace

host_policy read_host_policy(const std::string& managed_dir, std::string_view host) {
  host_policy verdict;
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(managed_dir, error)) {
    std::error_code type_error;
    if (entry.is_regular_file(type_error)) names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());

  std::vector<std::pair<std::string, json>> files;
  for (const std::string& name : names) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    json policies = json::parse(text.str(), nullptr, false);
    if (!in || !policies.is_object()) {
      verdict.ignored_files.push_back(name);
      continue;
    }
    files.emplace_back(name, std::move(policies));
  }

  merged user_level = pick(files, {"NativeMessagingUserLevelHosts"});
  if (user_level.value == false) {
    verdict.user_level_hosts = false;
    verdict.user_level_file = user_level.file;
  }
  merged blocklist =
      pick(files, {"NativeMessagingBlocklist", "NativeMessagingBlacklist"});
  merged allowlist =
      pick(files, {"NativeMessagingAllowlist", "NativeMessagingWhitelist"});
  verdict.allowlist_file = allowlist.file;
  if ((lists(blocklist.value, host) || lists(blocklist.value, "*")) &&
      !lists(allowlist.value, host)) {
    verdict.blocked = true;
    verdict.blocked_file = blocklist.file;
  }
  return verdict;
}
