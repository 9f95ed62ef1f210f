#include "tools/register/running.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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

const browser_info* browser_of(const std::string& program,
                               const std::vector<const browser_info*>& browsers) {
  for (const browser_info* browser : browsers)
    for (const char* known : browser->programs)
      if (program == known) return browser;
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
  std::vector<running_browser> found;
  for (pid_t pid : pids) {
    const std::string at = proc + "/" + std::to_string(pid);
    // Another user's process is none of ours to read.
    struct stat owner {};
    if (lstat(at.c_str(), &owner) != 0 || !S_ISDIR(owner.st_mode) || owner.st_uid != uid)
      continue;
    running_browser process;
    process.pid = pid;
    process.program = link_of(at + "/exe");
    // An upgraded browser runs a program since replaced.
    static constexpr char deleted[] = " (deleted)";
    if (process.program.size() > sizeof deleted - 1 && process.program.ends_with(deleted))
      process.program.resize(process.program.size() - (sizeof deleted - 1));
    process.browser = browser_of(process.program, browsers);
    if (process.browser == nullptr) continue;
    bool ok = false;
    process.argv = strings_of(at + "/cmdline", ok);
    if (!ok || process.argv.empty() || is_helper(process.browser->family, process.argv))
      continue;
    const std::vector<std::string> environ = strings_of(at + "/environ", ok);
    if (!ok) continue;
    for (const std::string& entry : environ) {
      const std::size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      // getenv takes the first of a name given twice.
      auto take = [&](std::optional<std::string>& into) {
        if (!into) into = entry.substr(eq + 1);
      };
      if (name == "HOME") take(process.home);
      if (name == "XDG_RUNTIME_DIR") take(process.xdg_runtime_dir);
      if (name == "XDG_CONFIG_HOME") take(process.xdg_config_home);
      if (name == "CHROME_CONFIG_HOME") take(process.chrome_config_home);
      if (name == "USER") take(process.user);
    }
    process.profile = profile_argument(process.browser->family, process.argv);
    process.cwd = link_of(at + "/cwd");
    found.push_back(std::move(process));
  }
  return found;
}

std::vector<running_browser> running_browsers(const char* home) {
  std::vector<const browser_info*> browsers;
  for (const browser_info& browser : known_browsers())
    if (browser.kind == browser_kind::native) browsers.push_back(&browser);
  std::vector<running_browser> found;
  if (home == nullptr) return found;
  for (running_browser& process : running_browsers("/proc", geteuid(), browsers))
    if (process.home == home) found.push_back(std::move(process));
  return found;
}

std::string process_source(const running_browser& process) {
  return std::string(process.browser->name) + " running as PID " +
         std::to_string(process.pid);
}
