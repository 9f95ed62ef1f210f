// The browsers this user runs now, as /proc shows them: which catalog
// browser each process is (its program), the profile it was started with,
// and the variables that decide where it looks for manifests and where its
// relay looks for the daemon.
//
// Only this user's own processes are read (the owner of /proc/PID is
// checked first), each file whole up to a cap and never through a link; a
// process that ends, or cannot be read, is passed over without a word. A
// browser's helper processes (Chromium's --type=..., Firefox's -contentproc)
// are not browsers of their own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/register/browsers.h"

struct running_browser {
  pid_t pid = 0;
  const browser_info* browser = nullptr;
  std::string program;  // what /proc/PID/exe names
  std::vector<std::string> argv;
  // --user-data-dir (Chromium family) or --profile/-profile (Firefox family),
  // as given; unset when the browser runs with its default.
  std::optional<std::string> profile;
  std::string cwd;  // its working folder, for a relative path; "" when unknown
  // Its environment's values; unset when the variable is not set at all.
  std::optional<std::string> home, xdg_runtime_dir, xdg_config_home, chrome_config_home,
      user;
};

// The running browsers of user uid among the processes under proc (normally
// "/proc"), whose programs are those of browsers, in order of pid.
std::vector<running_browser> running_browsers(
    const std::string& proc, uid_t uid, const std::vector<const browser_info*>& browsers);

// The same for this user's real processes and every known native browser,
// those started with HOME home: one started with another HOME (a test's
// throwaway profile, another session's) reads folders of its own, none of
// those checked here.
std::vector<running_browser> running_browsers(const char* home);

// The profile the command line asks for: the value of --user-data-dir=DIR
// (Chromium family, whose switches take a value only after "="; "-" serves as
// "--"), of -profile DIR, --profile DIR or --profile=DIR (Firefox family);
// unset when none is given. The last one given counts.
std::optional<std::string> profile_argument(browser_family family,
                                            const std::vector<std::string>& argv);

// "environment of chromium (PID 42)": where a fact of a running browser
// comes from.
std::string process_source(const running_browser& process);
