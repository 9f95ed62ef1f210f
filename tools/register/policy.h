// The managed policies of a Chromium-family browser that can stop it from
// using a native-messaging host.
//
// An administrator's policies are JSON files in the browser's managed policy
// folder (Chrome /etc/opt/chrome/policies/managed, Chromium
// /etc/chromium/policies/managed, ...). The browser reads every file there in
// file-name order, a later file's value taking precedence; a file that is not
// a JSON object is ignored. Only reading happens here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/findings.h"

struct host_policy {
  // NativeMessagingUserLevelHosts false: manifests in the user's folder are
  // ignored, only system-wide ones count.
  bool user_level_hosts = true;
  std::string user_level_file;  // the file that set it false
  // The blocklist holds the host or "*", and the allowlist does not hold it.
  bool blocked = false;
  std::string blocked_file;                // the file that set the blocklist
  std::string allowlist_file;              // the file whose allowlist counts, if any
  std::vector<std::string> ignored_files;  // not JSON objects: the browser skips them
  std::vector<std::string> unread_files;   // past policy_file_limit: not judged
};

// A policy file is a few KiB; one past this is read no further, and what it
// says is not judged.
inline constexpr std::size_t policy_file_limit = std::size_t{4} << 20;

// What the policy files in managed_dir say about the host called host. A
// folder that does not exist says nothing.
host_policy read_host_policy(const std::string& managed_dir, std::string_view host);

// What policy means for browser: a problem when it blocks the host, a note
// for each file the browser ignores and each too large to judge.
std::vector<finding> judge_policy(const browser_info& browser, const host_policy& policy);
