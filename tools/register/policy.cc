#include "tools/register/policy.h"

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "tools/register/files.h"
#include "tools/register/manifest.h"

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

// A policy file's bytes, through a link as the browser reads it, held to
// policy_file_limit: 0, EFBIG past it, else why not (no plain file: EINVAL).
int read_policy_file(const std::string& file, std::string& bytes) {
  // Not blocking: a pipe put in its place is refused, not waited on.
  unique_fd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return EINVAL;
  return read_bounded(fd.get(), bytes, policy_file_limit);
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
    std::string text;
    const int error = read_policy_file(name, text);
    if (error == EFBIG) {
      verdict.unread_files.push_back(name);
      continue;
    }
    json policies = json::parse(text, nullptr, false);
    if (error != 0 || !policies.is_object()) {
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

std::vector<finding> judge_policy(const browser_info& browser, const host_policy& policy) {
  std::vector<finding> found;
  const std::string quoted_host = "\"" + host_name() + "\"";
  if (policy.blocked) {
    // Another allowlist would override a new file's, or be overridden by it:
    // the entry goes into the one that counts.
    const root_words root = root_prefix();
    fix remedy = fix::sentence(
        !policy.allowlist_file.empty()
            ? "an administrator adds " + quoted_host + " to NativeMessagingAllowlist in " +
                  policy.allowlist_file
            : "an administrator adds " + quoted_host +
                  " to NativeMessagingAllowlist, e.g. " + root.before +
                  "echo '{\"NativeMessagingAllowlist\":[" + quoted_host + "]}' | " +
                  root.sudo + "tee " + browser.policy_dir + "/corvanthel-relay.json");
    // Filled in place: GCC 12 at -O3 takes the braced temporary's defaulted
    // members for uninitialized ones.
    finding& blocked = found.emplace_back();
    blocked.severity = level::problem;
    blocked.kind = finding_kind::policy_blocked;
    blocked.browser = browser.name;
    blocked.path = policy.blocked_file;
    blocked.remedy = std::move(remedy);
  }
  for (const std::string& file : policy.ignored_files) {
    found.push_back({.severity = level::note,
                     .kind = finding_kind::policy_file_ignored,
                     .browser = browser.name,
                     .path = file});
  }
  for (const std::string& file : policy.unread_files) {
    found.push_back({.severity = level::note,
                     .kind = finding_kind::policy_file_unread,
                     .browser = browser.name,
                     .path = file,
                     .count = static_cast<std::int64_t>(policy_file_limit)});
  }
  return found;
}
