// What check learns from the browser itself rather than from the folders it
// guesses at: the extensions its profiles have installed with native
// messaging, the browsers this user runs (the profile and environment each
// was started with), and the variables that move Chromium's folders. Each
// finding names where its fact came from (a profile's file, a running
// browser's PID) in its words and in source.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/places.h"
#include "tools/register/findings.h"
#include "tools/register/installed.h"
#include "tools/register/running.h"

// The fixes check writes: the command that registers the browser checked,
// and one that registers a folder given with --dir, each allowing ids.
struct register_fixes {
  std::function<fix(const std::vector<std::string>& ids)> browser;
  std::function<fix(const std::string& dir, browser_family family,
                    const std::vector<std::string>& ids)>
      folder;
};

// The installed extensions held against the manifest used (allowed: the ids
// it allows; registered: one was found). With ids asked about, whether each
// is installed and enabled, and where; without, a problem when the profiles
// hold extensions with native messaging but none the manifest allows.
std::vector<finding> judge_installed(const browser_info& browser,
                                     const std::vector<installed_extension>& installed,
                                     bool registered,
                                     const std::vector<std::string>& allowed,
                                     const std::vector<std::string>& asked,
                                     const register_fixes& fixes);

// The folder a running browser reads the user's manifests from, as its
// profile argument and environment give it (a relative one below its working
// folder); "" when that cannot be told.
std::string running_manifest_dir(const running_browser& process);

// The endpoint a relay started by the running browser looks for the daemon
// at, from its environment, as the relay derives it.
std::string running_endpoint(const running_browser& process);

// Each running process of browser: whether the folder it reads (or a system
// folder after it) has the manifest, what its profile has installed, and
// whether its relay would find the daemon that answers. places: the folders
// check judged for it; endpoint: this environment's; elsewhere: the other
// endpoints a daemon could listen at; already: the installed extensions
// already held against the manifest, whose profiles are not judged again.
std::vector<finding> judge_running(
    const browser_info& browser, const std::vector<running_browser>& processes,
    const browser_places& places, const std::vector<std::string>& asked,
    const std::vector<std::string>& known, const std::string& endpoint,
    const std::vector<std::string>& elsewhere, const register_fixes& fixes,
    const std::vector<installed_extension>& already = {});

// The steps of judge_running, values in and out: the disk stays with it.
//
// The manifest a running browser reads: own_file (its user folder's) when
// present, else the first system-wide one of places present; "" when none.
std::string manifest_read(const std::string& own_file, const browser_places& places,
                          const std::function<bool(const std::string&)>& present);
// What the running process reads from dir (its user folder), used being the
// manifest it reads ("" none: a problem whose fix registers dir for ids, or
// for a Flatpak, whose relay no --dir registration may name, starts it with
// its own profile).
finding running_registration(const browser_info& browser, const running_browser& process,
                             const browser_places& places, const std::string& dir,
                             const std::string& used, const std::vector<std::string>& ids,
                             const register_fixes& fixes);
// The first of candidates, other than looks, where a daemon listens; "" when none.
std::string answering_elsewhere(const std::string& looks,
                                const std::vector<std::string>& candidates,
                                const std::function<bool(const std::string&)>& listening);
// The process's relays look for the daemon at looks, where none answers;
// answers: where one does ("" nowhere). Nothing to say when looks is this
// environment's endpoint and no daemon answers elsewhere.
std::optional<finding> running_endpoint_finding(const browser_info& browser,
                                                const running_browser& process,
                                                const std::string& looks,
                                                const std::string& endpoint,
                                                const std::string& answers);

// A Firefox-family browser on NixOS (nixos: /etc/NIXOS is here), or one
// running with MOZ_SYSTEM_DIR (NixOS's wrapper sets it): it reads its
// system-wide manifests there, where --system does not write. A problem when
// checking --system (system: that registration never serves it), else a
// note, since a user's registration does.
std::vector<finding> judge_system_dir(const browser_info& browser,
                                      const std::vector<running_browser>& processes,
                                      bool nixos, bool system = false);

// An empty or relative CHROME_CONFIG_HOME, or a relative XDG_CONFIG_HOME, in
// this environment: a Chromium-family browser started from it reads a folder
// below its working folder, which check cannot know.
std::vector<finding> judge_config_home(const browser_info& browser,
                                       const environment& env);
