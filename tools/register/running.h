// The browsers this user runs now, as /proc shows them: which catalog
// browser each process is (its program), the profile it was started with,
// and the variables that decide where it looks for manifests and where its
// relay looks for the daemon.
//
// Only this user's own processes are read (the owner of /proc/PID is
// checked first), each file whole up to a cap and never through a link; a
// process that ends, or cannot be read, is passed over without a word. A
// browser's helper processes (Chromium's --type=..., Firefox's -contentproc)
// are not browsers of their own. A Flatpak app's browser is found through
// flatpak's own list of this user's sandboxes, its first process inside the
// sandbox that is no helper.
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
  // MOZ_SYSTEM_DIR is where NixOS's Firefox wrapper points its system folder.
  std::optional<std::string> home, xdg_runtime_dir, xdg_config_home, chrome_config_home,
      user, moz_system_dir;
};

// The running browsers of user uid among the processes under proc (normally
// "/proc"), whose programs are those of browsers, in order of pid.
std::vector<running_browser> running_browsers(
    const std::string& proc, uid_t uid, const std::vector<const browser_info*>& browsers);

// A sandbox `flatpak ps --columns=child-pid,application` lists: the first
// process inside it and the app's id.
struct flatpak_instance {
  pid_t pid = 0;
  std::string app;
};

// The sandboxes of listing, flatpak ps's output (a line each, its words
// separated by tabs or spaces); lines that are not a pid and an id are
// passed over.
std::vector<flatpak_instance> flatpak_instances(const std::string& listing);

// The browsers of Flatpak apps among browsers running in instances, as the
// processes of uid under proc show them: for each, the first process below
// the sandbox's own (nearest it, then oldest) that is neither bwrap nor a
// browser's helper.
std::vector<running_browser> running_flatpaks(
    const std::string& proc, uid_t uid, const std::vector<flatpak_instance>& instances,
    const std::vector<const browser_info*>& browsers);

// The same for this user's real processes and every known native browser
// and Flatpak app (through the flatpak on PATH), those started with HOME
// home, in order of pid: one started with another HOME (a test's throwaway
// profile, another session's) reads folders of its own, none of those
// checked here.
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
