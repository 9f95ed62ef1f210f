#include "tools/register/repair.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "tools/register/browsers.h"
#include "tools/register/check.h"
#include "tools/register/files.h"
#include "tools/register/flatpak.h"
#include "tools/register/grant_record.h"

namespace fs = std::filesystem;

namespace {

// The kinds whose fix, when it is made of the commands below, is run as
// printed: a registration with ids known, a refresh, the read-only grant,
// a stopped daemon resumed. Others (a file to remove, a policy, a pref, a
// folder's mode, an id to choose, a folder read from a running process's
// command line) are left to the user.
bool safe_kind(finding_kind kind) {
  using enum finding_kind;
  switch (kind) {
    case not_registered:
    case none_registered:
    case hides_system:
    case manifest_defects:
    case not_started:
    case version_differs:
    case relay_badrequest:
    case relay_wrong_answer:
    case relay_exited:
    case relay_no_reply:
    case relay_not_started:
    case sandbox_not_granted:
    case sandbox_granted_read_write:
    case daemon_stuck:
      return true;
    default:
      return false;
  }
}

// A word a user is to replace: capitals (digits, "_") only, as ID, NEWPATH.
bool placeholder(const std::string& word) {
  return word.size() >= 2 && std::isupper(static_cast<unsigned char>(word[0])) &&
         std::all_of(word.begin(), word.end(), [](char c) {
           return std::isupper(static_cast<unsigned char>(c)) ||
                  std::isdigit(static_cast<unsigned char>(c)) || c == '_';
         });
}

// The process's owner and whether it is stopped, from /proc.
struct process_state {
  bool known = false;
  uid_t owner = 0;
  bool stopped = false;
};
process_state state_of(pid_t pid) {
  process_state state;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0) return state;
  std::ifstream in(dir + "/stat");
  std::string stat_line;
  std::getline(in, stat_line);
  // The state follows the name, which is in parentheses and may hold any byte.
  const std::size_t name_end = stat_line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat_line.size()) return state;
  state.known = true;
  state.owner = st.st_uid;
  state.stopped = stat_line[name_end + 2] == 'T';
  return state;
}

bool all_digits(const std::string& word) {
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// register, and register --refresh: never --system, which needs root.
std::optional<runnable_command> own_register(const std::vector<std::string>& argv,
                                             const std::string& self) {
  if (argv[0] != self || argv.size() < 2 || argv[1] != "register" ||
      std::find(argv.begin(), argv.end(), "--system") != argv.end())
    return std::nullopt;
  return runnable_command{.what = runnable_command::kind::own_register, .argv = argv};
}

// Exactly the read-only grant register gives a Flatpak browser.
std::optional<runnable_command> flatpak_grant(const std::vector<std::string>& argv) {
  const browser_info* app = argv.size() == 5 ? find_browser(argv[4]) : nullptr;
  if (app == nullptr || !is_flatpak(*app)) return std::nullopt;
  std::vector<std::string> grant = flatpak_override_args(*app);
  grant.insert(grant.begin(), "flatpak");
  if (grant != argv) return std::nullopt;
  return runnable_command{.what = runnable_command::kind::flatpak_grant, .argv = argv,
                          .app = app->flatpak_app};
}

// kill -CONT PID of a stopped process of this user's.
std::optional<runnable_command> resume(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[0] != "kill" || argv[1] != "-CONT" || argv[2].empty() ||
      argv[2].size() >= 10 || !all_digits(argv[2]))
    return std::nullopt;
  const pid_t pid = static_cast<pid_t>(std::stol(argv[2]));
  const process_state state = state_of(pid);
  if (pid <= 1 || !state.known || state.owner != geteuid() || !state.stopped)
    return std::nullopt;
  return runnable_command{.what = runnable_command::kind::resume, .argv = argv, .pid = pid};
}

std::optional<runnable_command> runnable(const std::vector<std::string>& argv,
                                         const std::string& self) {
  if (argv.empty() || std::any_of(argv.begin(), argv.end(), placeholder)) return std::nullopt;
  if (std::optional<runnable_command> command = own_register(argv, self)) return command;
  if (argv[0] == "flatpak") return flatpak_grant(argv);
  return resume(argv);
}

// This very program, to run its own register.
std::string self_path() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// Runs command as printed; its exit status, or -1.
int run(const runnable_command& command) {
  using enum runnable_command::kind;
  std::cout.flush();
  switch (command.what) {
    case own_register: {
      std::vector<std::string> argv = command.argv;
      argv[0] = self_path();
      if (argv[0].empty()) return -1;
      return run_program(argv);
    }
    case flatpak_grant: {
      std::vector<std::string> argv = command.argv;
      argv[0] = find_program("flatpak");
      if (argv[0].empty()) {
        std::cout << "corvanthel-register: flatpak is not on PATH\n";
        return -1;
      }
      // Noted as register notes its own, so that unregister takes it back.
      const override_state before = look_at_override(command.app);
      const int status = run_program(argv);
      if (status == 0) {
        if (const std::string why = note_grant(command.app, before); !why.empty())
          std::cout << command.app << ": cannot record the grant (" << why
                    << "), so unregister will leave it\n";
      }
      return status;
    }
    case resume: {
      // Asked again: the pid may have gone, or been taken, since the report.
      const process_state state = state_of(command.pid);
      if (!state.known || state.owner != geteuid() || !state.stopped) return -1;
      return kill(command.pid, SIGCONT) == 0 ? 0 : -1;
    }
  }
  return -1;
}

// "run: CMD? [y/N]" on the terminal; whether the answer is yes.
bool confirmed(const std::string& shown) {
  std::cerr << "run: " << shown << "? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

std::vector<runnable_command> runnable_fixes(const std::vector<finding>& found,
                                             const std::string& self, bool system) {
  std::vector<runnable_command> commands;
  if (system) return commands;
  for (const finding& f : found) {
    if (f.remedy.empty() || !safe_kind(f.kind)) continue;
    std::vector<runnable_command> these;
    bool all = true;
    bool any_command = false;
    for (const fix::step& step : f.remedy.steps) {
      if (step.argv.empty()) {
        // Words beside the command say what it does only for a stopped
        // daemon; elsewhere they ask the user for something.
        all = all && f.kind == finding_kind::daemon_stuck;
        continue;
      }
      any_command = true;
      const std::optional<runnable_command> command = runnable(step.argv, self);
      if (!command) all = false;
      else these.push_back(*command);
    }
    if (!all || !any_command) continue;
    for (runnable_command& command : these) {
      const bool seen = std::any_of(commands.begin(), commands.end(),
                                    [&](const runnable_command& c) { return c.argv == command.argv; });
      if (!seen) commands.push_back(std::move(command));
    }
  }
  return commands;
}

int do_check_and_fix(const options& opts) {
  if (!opts.fix) return do_check(opts);
  std::vector<finding> found;
  const int status = run_check(opts, &found);
  const std::vector<runnable_command> commands =
      runnable_fixes(found, tool_word(), opts.system);
  if (commands.empty()) {
    std::cout << "corvanthel-register: no fix to run"
              << (status == 0 ? "" : ": what is left needs root or a choice of yours") << "\n";
    return status;
  }
  const bool ask = !opts.yes && isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
  if (!opts.yes && !ask) {
    for (const runnable_command& command : commands)
      std::cout << "would run: " << render(fix::command(command.argv)) << "\n";
    std::cout << "corvanthel-register: nothing run: no terminal to ask (--yes runs them)\n";
    return status;
  }
  bool ran = false;
  for (const runnable_command& command : commands) {
    const std::string shown = render(fix::command(command.argv));
    if (ask && !confirmed(shown)) continue;
    std::cout << "running: " << shown << "\n";
    if (const int done = run(command); done != 0)
      std::cout << "corvanthel-register: failed (" << done << "): " << shown << "\n";
    ran = true;
  }
  if (!ran) return status;
  std::cout << "checking again:\n" << std::flush;
  return do_check(opts);
}
