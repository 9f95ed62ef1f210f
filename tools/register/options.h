// corvanthel-register's command line: the options as a plain struct, the
// parser that fills it, and the usage text beside it.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/trust.h"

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
  bool fix = false;      // check --fix
  bool yes = false;      // check --fix --yes
  // The folders given with --dir, as custom browsers. They live here;
  // browsers points into them.
  std::deque<browser_info> custom;
  std::deque<std::string> custom_text;
};

// A command of corvanthel-register: its name, what runs it, and its lines of
// the usage, each "corvanthel-register NAME ..." (a line that goes on is
// indented under it). The one table of them is main's.
struct command {
  std::string_view name;
  int (*run)(const options&);
  std::string_view usage;
};
const command* find_command(std::span<const command> commands, std::string_view name);
// The usage: every command's lines, then --list-browsers, --help and --version.
std::string usage_of(std::span<const command> commands);

// Says message in one line on standard error, pointing at --help; returns 2,
// the usage error status.
int usage_error(const std::string& message);

// Fills opts from argv; returns -1 when it did, else the exit status (after
// --help, --version or a usage error).
int parse(int argc, char** argv, options& opts, std::span<const command> commands);

// The ids given for browser's family.
const std::vector<std::string>& ids_for(const options& opts, const browser_info& browser);

// The relay's absolute path: --relay, else the relay beside this command, else
// (run from its build tree) the relay built there, else where the build
// installs it.
std::string relay_path(const options& opts);

// The stand-in daemon built beside this command, when this command runs from
// its build tree and the stand-in was built; else "".
std::string built_standin();

// The relay and the stand-in built in this command's build tree, when this is
// the command built there, not a copy installed elsewhere; else "". A build
// for packages leaves its tree's paths out (build_tree.cc built without them),
// so that nothing shipped names the build folder.
std::string relay_built_in_tree();
std::string standin_built_in_tree();

// The build tree this command was built in, and where that tree builds the
// stand-in, known to a copy installed elsewhere too (install.sh's, built in a
// tree of its own); "" for a build for packages.
std::string command_build_tree();
std::string standin_of_build_tree();

// The browsers named with --browser or --dir, else every known one (with
// --system, those that have a system-wide folder: no Flatpak app).
std::vector<const browser_info*> chosen(const options& opts);

// The base folders a command of opts uses here, for base_refusal.
std::vector<base_folder> bases_in_use(const options& opts);
