// corvanthel-register check --fix: the check, then the fixes it printed that
// need neither root nor a guess, run one after another, then the check again.
//
// A fix is run only when its finding's kind is one whose fix is safe to run
// as it is printed and every command in it is one of: this command's
// register (never --system), flatpak's read-only grant of the socket folder,
// or kill -CONT of a stopped daemon of this user's; none holds a placeholder
// (ID, NEWPATH, ...) and none removes a file. The rest stays printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/register/findings.h"
#include "tools/register/options.h"

// What a runnable command does.
struct runnable_command {
  enum class kind { own_register, flatpak_grant, resume } what = kind::own_register;
  std::vector<std::string> argv = {};  // as printed
  std::string app = {};           // flatpak_grant: the app
  pid_t pid = -1;                 // resume: the daemon
};

// The commands of found that --fix may run, each once, in the report's
// order; self: how the fixes name this command. With system nothing: what
// it fixes needs root.
std::vector<runnable_command> runnable_fixes(const std::vector<finding>& found,
                                             const std::string& self, bool system);

// The check command: with --fix, the check, its runnable fixes, the check
// again; its exit status is the last check's.
int do_check_and_fix(const options& opts);
