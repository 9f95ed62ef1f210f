// What the register, unregister and check commands share: the parsed command
// line, where each chosen browser's manifest lies, and what is found there.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/register/registry.h"

struct options {
  std::string command;
  bool system = false;
  std::vector<const browser_info*> browsers;  // empty: all
  std::vector<std::string> extension_ids;
  std::vector<std::string> firefox_ids;
  std::optional<std::string> relay;
};

// Prints message and the usage; returns 2, the usage error status.
int usage_error(const std::string& message);

// Fills opts from argv; returns -1 when it did, else the exit status.
int parse(int argc, char** argv, options& opts);

// The ids given for browser's family.
const std::vector<std::string>& ids_for(const options& opts, const browser_info& browser);

// The manifest folder of browser, or "" (with a message) when there is none.
std::string manifest_dir(const options& opts, const browser_info& browser);

enum class file_state { absent, ours, foreign, unreadable };

struct found_manifest {
  file_state state = file_state::absent;
  nlohmann::json manifest;
  std::string why;  // for foreign and unreadable
};

// What lies at file. Writing and removing never go through a symbolic link
// (follow false: a link is foreign); reading for check does, as browsers do.
found_manifest look_at(const std::string& file, bool follow);

// The relay's absolute path: --relay, else the relay beside this command, else
// where the build installs it.
std::string relay_path(const options& opts);

bool is_executable_file(const std::string& file);

// The browsers named with --browser, else every known one.
std::vector<const browser_info*> chosen(const options& opts);
