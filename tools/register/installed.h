// The extensions a browser's profiles have installed that ask for native
// messaging: what the browser itself would let talk to a host.
//
// The Chromium family keeps them in each profile's Preferences and Secure
// Preferences (extensions.settings, keyed by id; an unpacked extension's
// "path" is its folder, whose manifest.json holds its name), the Firefox
// family in each profile's extensions.json. Only values are read, each file
// whole up to a cap, never through a symbolic link, and nothing found there
// is run: a profile is the browser's to write, and a Flatpak app's is its
// sandbox's.
#pragma once

#include <string>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/places.h"

struct installed_extension {
  std::string id;
  std::string name;  // as its manifest names it; "" when none could be read
  bool enabled = true;
  std::string profile;  // the profile folder
  std::string source;   // the file that says it is installed
};

// The Chromium-family profiles below user_data_dir (each folder there that
// holds a Preferences file) and, in each, the extensions with native
// messaging among the granted or asked-for permissions.
std::vector<installed_extension> chromium_extensions(const std::string& user_data_dir);

// The extensions with native messaging in one Firefox-family profile.
std::vector<installed_extension> firefox_profile_extensions(const std::string& profile);

// The profiles profiles.ini lists in root (relative paths made absolute), in
// its order; none when it cannot be read.
std::vector<std::string> firefox_profiles(const std::string& root);

// The extensions with native messaging in every profile of every root.
std::vector<installed_extension> firefox_extensions(
    const std::vector<std::string>& roots);

// Where browser keeps its profiles for this user: the Chromium family's user
// data folder (the parent of its user manifest folder), or the Firefox
// family's folders of profiles.ini (Firefox's own under ~/.mozilla/firefox
// and, for profiles made in a fresh HOME, under XDG_CONFIG_HOME/mozilla/firefox).
std::vector<std::string> profile_roots(const browser_info& browser,
                                       const environment& env);

// The extensions with native messaging browser has installed for this user.
std::vector<installed_extension> installed_extensions(const browser_info& browser,
                                                      const environment& env);
