#include "tools/register/running.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>

#include "tools/register/files.h"

namespace {

// A command line or environment runs to a few hundred KiB at most.
constexpr std::size_t proc_file_limit = std::size_t{4} << 20;

// The NUL-ended strings of a /proc file; none when it cannot be read.
std::vector<std::string> strings_of(const std::string& file, bool& ok) {
  std::string bytes;
  ok = read_whole(file, bytes, proc_file_limit).empty();
  std::vector<std::string> out;
  if (!ok) return out;
  if (!bytes.empty() && bytes.back() != '\0') bytes.push_back('\0');
  return pieces_of(bytes, '\0');
}

// Where a link of /proc points; "" when it cannot be read.
std::string link_of(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return "";
  return std::string(target, static_cast<std::size_t>(n));
}

// A browser's own helper processes carry these.
bool is_helper(browser_family family, const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (family == browser_family::chromium && arg.rfind("--type=", 0) == 0) return true;
    if (family == browser_family::firefox && arg == "-contentproc") return true;
  }
  return false;
}

// Whether program is known, where a "*" in known stands for one folder's
// name (a Nix store path's).
bool program_matches(std::string_view known, std::string_view program) {
  const std::size_t star = known.find('*');
  if (star == std::string_view::npos) return program == known;
  const std::string_view before = known.substr(0, star), after = known.substr(star + 1);
  if (program.size() <= before.size() + after.size() || !program.starts_with(before) ||
      !program.ends_with(after))
    return false;
  return program.substr(before.size(), program.size() - before.size() - after.size())
             .find('/') == std::string_view::npos;
}

const browser_info* browser_of(const std::string& program,
                               const std::vector<const browser_info*>& browsers) {
  for (const browser_info* browser : browsers)
    for (const char* known : browser->programs)
      if (program_matches(known, program)) return browser;
  return nullptr;
}

// The folder of each process under proc, in order of pid.
std::vector<pid_t> pids_under(const std::string& proc) {
  std::vector<pid_t> pids;
  if (DIR* dir = opendir(proc.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Another user's process is none of ours to read.
bool owned_by(const std::string& at, uid_t uid) {
  struct stat owner {};
  return lstat(at.c_str(), &owner) == 0 && S_ISDIR(owner.st_mode) && owner.st_uid == uid;
}

// The program /proc names for the process at, as it was started: an upgraded
// browser runs a program since replaced.
std::string program_of(const std::string& at) {
  std::string program = link_of(at + "/exe");
  static constexpr std::string_view deleted = " (deleted)";
  if (program.size() > deleted.size() && program.ends_with(deleted))
    program.resize(program.size() - deleted.size());
  return program;
}

// Where a variable of the environment goes; nullptr for one not kept.
std::optional<std::string>* slot_of(running_browser& process, std::string_view name) {
  if (name == "HOME") return &process.home;
  if (name == "XDG_RUNTIME_DIR") return &process.xdg_runtime_dir;
  if (name == "XDG_CONFIG_HOME") return &process.xdg_config_home;
  if (name == "CHROME_CONFIG_HOME") return &process.chrome_config_home;
  if (name == "USER") return &process.user;
  if (name == "MOZ_SYSTEM_DIR") return &process.moz_system_dir;
  return nullptr;
}

// The kept variables of environ, into process; getenv takes the first of a
// name given twice.
void take_environment(const std::vector<std::string>& environ, running_browser& process) {
  for (const std::string& entry : environ) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::optional<std::string>* slot =
        slot_of(process, std::string_view(entry).substr(0, eq));
    if (slot != nullptr && !*slot) *slot = entry.substr(eq + 1);
  }
}

// The command line and environment of the process at, as a run of
// process.browser; false when either cannot be read or it is a helper.
bool read_process(const std::string& at, running_browser& process) {
  bool ok = false;
  process.argv = strings_of(at + "/cmdline", ok);
  if (!ok || process.argv.empty() || is_helper(process.browser->family, process.argv))
    return false;
  const std::vector<std::string> environ = strings_of(at + "/environ", ok);
  if (!ok) return false;
  take_environment(environ, process);
  process.profile = profile_argument(process.browser->family, process.argv);
  process.cwd = link_of(at + "/cwd");
  return true;
}

// The parent of the process at, from its stat line ("PID (NAME) STATE
// PPID ..." where NAME may hold anything); 0 when it cannot be told.
pid_t parent_of_process(const std::string& at) {
  std::string line;
  if (!read_whole(at + "/stat", line, 4096).empty()) return 0;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 4 > line.size()) return 0;
  return static_cast<pid_t>(std::strtol(line.c_str() + name_end + 4, nullptr, 10));
}

// bwrap, the sandbox's own keeper, is no browser.
bool is_sandbox_keeper(const std::string& program) {
  return program.ends_with("/bwrap") || program == "bwrap";
}

// The app's browser among the processes of one sandbox: breadth-first from
// its first process, the first that reads as a run of it.
std::optional<running_browser> sandboxed_browser(
    const std::string& proc, uid_t uid, pid_t first, const browser_info* browser,
    const std::map<pid_t, std::vector<pid_t>>& children) {
  std::vector<pid_t> queue = {first};
  for (std::size_t i = 0; i < queue.size() && i < 4096; ++i) {
    const std::string at = proc + "/" + std::to_string(queue[i]);
    if (!owned_by(at, uid)) continue;
    running_browser process;
    process.pid = queue[i];
    process.browser = browser;
    process.program = program_of(at);
    if (!is_sandbox_keeper(process.program) && read_process(at, process)) return process;
    if (const auto below = children.find(queue[i]); below != children.end())
      queue.insert(queue.end(), below->second.begin(), below->second.end());
  }
  return std::nullopt;
}

const browser_info* flatpak_browser(const std::string& app,
                                    const std::vector<const browser_info*>& browsers) {
  for (const browser_info* browser : browsers)
    if (is_flatpak(*browser) && app == browser->flatpak_app) return browser;
  return nullptr;
}

}  // namespace

std::optional<std::string> profile_argument(browser_family family,
                                            const std::vector<std::string>& argv) {
  std::optional<std::string> profile;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (family == browser_family::chromium) {
      if (arg == "--") break;  // what follows is no switch
      if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
      static constexpr char flag[] = "-user-data-dir=";
      if (arg.rfind(flag, 0) == 0) profile = arg.substr(sizeof flag - 1);
      continue;
    }
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    static constexpr char flag[] = "-profile";
    if (arg == flag && i + 1 < argv.size()) {
      profile = argv[++i];
    } else if (arg.rfind(std::string(flag) + "=", 0) == 0) {
      profile = arg.substr(sizeof flag);
    }
  }
  return profile;
}

std::vector<running_browser> running_browsers(
    const std::string& proc, uid_t uid,
    const std::vector<const browser_info*>& browsers) {
  std::vector<running_browser> found;
  for (pid_t pid : pids_under(proc)) {
    const std::string at = proc + "/" + std::to_string(pid);
    if (!owned_by(at, uid)) continue;
    running_browser process;
    process.pid = pid;
    process.program = program_of(at);
    process.browser = browser_of(process.program, browsers);
    if (process.browser != nullptr && read_process(at, process))
      found.push_back(std::move(process));
  }
  return found;
}

std::vector<flatpak_instance> flatpak_instances(const std::string& listing) {
  std::vector<flatpak_instance> instances;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string pid, app, more;
    if (!(words >> pid >> app) || (words >> more)) continue;
    char* end = nullptr;
    const long number = std::strtol(pid.c_str(), &end, 10);
    if (number > 0 && *end == '\0')
      instances.push_back({static_cast<pid_t>(number), app});
  }
  return instances;
}

std::vector<running_browser> running_flatpaks(
    const std::string& proc, uid_t uid, const std::vector<flatpak_instance>& instances,
    const std::vector<const browser_info*>& browsers) {
  std::vector<running_browser> found;
  if (instances.empty()) return found;
  std::map<pid_t, std::vector<pid_t>> children;
  for (pid_t pid : pids_under(proc)) {
    const std::string at = proc + "/" + std::to_string(pid);
    if (owned_by(at, uid)) children[parent_of_process(at)].push_back(pid);
  }
  for (const flatpak_instance& instance : instances) {
    const browser_info* browser = flatpak_browser(instance.app, browsers);
    if (browser == nullptr) continue;
    if (auto process = sandboxed_browser(proc, uid, instance.pid, browser, children))
      found.push_back(std::move(*process));
  }
  return found;
}

std::vector<running_browser> running_browsers(const char* home) {
  std::vector<running_browser> found;
  if (home == nullptr) return found;
  std::vector<const browser_info*> native, sandboxed;
  for (const browser_info& browser : known_browsers()) {
    if (browser.kind == browser_kind::native) native.push_back(&browser);
    if (is_flatpak(browser)) sandboxed.push_back(&browser);
  }
  std::vector<running_browser> all = running_browsers("/proc", geteuid(), native);
  // flatpak lists this user's sandboxes only.
  std::string listing;
  if (const std::string flatpak = find_program("flatpak");
      !flatpak.empty() &&
      run_capturing({flatpak, "ps", "--columns=child-pid,application"}, listing, 5000) ==
          0) {
    for (running_browser& process :
         running_flatpaks("/proc", geteuid(), flatpak_instances(listing), sandboxed))
      all.push_back(std::move(process));
  }
  for (running_browser& process : all)
    if (process.home == home) found.push_back(std::move(process));
  std::sort(
      found.begin(), found.end(),
      [](const running_browser& a, const running_browser& b) { return a.pid < b.pid; });
  return found;
}

std::string process_source(const running_browser& process) {
  return std::string(process.browser->name) + " running as PID " +
         std::to_string(process.pid);
}
