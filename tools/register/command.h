// What the register, unregister and check commands share: the parsed command
// line, where each chosen browser's manifest lies, and what is found there.
#pragma once

#include <sys/types.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/register/registry.h"

struct options {
  std::string command;
  bool system = false;
  std::vector<const browser_info*> browsers;  // named with --browser (and --dir)
  std::vector<std::string> extension_ids;
  std::vector<std::string> firefox_ids;
  std::optional<std::string> relay;
  bool all = false;      // --browser all
  bool refresh = false;  // register --refresh
  bool dry_run = false;  // register/unregister --dry-run
  bool json = false;     // check --json
  // The folders given with --dir, as browsers whose user and system folder is
  // that folder (custom true). They live here; browsers points into them.
  std::deque<browser_info> custom;
  std::deque<std::string> custom_text;
};

// Prints message and the usage; returns 2, the usage error status.
int usage_error(const std::string& message);

// Fills opts from argv; returns -1 when it did, else the exit status.
int parse(int argc, char** argv, options& opts);

// The ids given for browser's family.
const std::vector<std::string>& ids_for(const options& opts, const browser_info& browser);

// The manifest folder of browser, or "" (with a message) when there is none.
// The first of manifest_dirs.
std::string manifest_dir(const options& opts, const browser_info& browser);

// Every folder the relay's manifest goes to for browser: one, but for the
// Firefox family with --system where both /usr/lib and a distinct /usr/lib64
// exist. Empty (with a message) when there is none: HOME unset, or a Flatpak
// app with --system.
std::vector<std::string> manifest_dirs(const options& opts, const browser_info& browser);

// Whether browser is installed here: its profile root (the folder that holds
// its user manifest folder) exists; with --system, its program or its system
// folder exists; for a Flatpak app, HOME/.var/app/APP_ID exists. A --dir
// folder always is.
bool is_present(const options& opts, const browser_info& browser);

// A --dir folder rather than a known browser.
bool is_custom(const options& opts, const browser_info& browser);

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
// A folder, or a link to one.
bool is_directory(const std::string& path);

// Why relay, as a registration would name it, could be replaced by someone
// else; "" when it cannot. For every user's browsers (system) the relay and
// each folder above it must belong to root and be writable by no group or
// other; for the user's own, by no one but the user (root's folders allowed,
// a sticky shared folder such as /tmp too). Symbolic links on the way are
// judged by the folders that hold them and by where they lead.
std::string relay_safety_problem(const std::string& relay, bool system);

// The browsers named with --browser or --dir, else every known one (without
// the Flatpak apps with --system).
std::vector<const browser_info*> chosen(const options& opts);
