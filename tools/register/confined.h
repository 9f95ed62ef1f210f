// Browsers in a confinement of their own package: a snap, or a Flatpak
// Firefox that asks a portal for its native-messaging hosts.
//
// A confined Firefox whose pref widget.use-xdg-desktop-portal.native-messaging
// is not 0 (1 on, 2 autodetect, which a snap or Flatpak is) never starts a
// host itself: it asks the WebExtensions portal, or the native-messaging
// proxy that succeeds it, over the session bus; that reads the host's
// ~/.mozilla/native-messaging-hosts (the proxy also /usr/lib{,64}/mozilla) and
// starts the host outside the sandbox. The first use asks the user once.
// Chromium and Chrome snaps have no such way out: strict confinement stops
// them from starting any host. Only reading happens here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/places.h"

inline constexpr char portal_pref_name[] = "widget.use-xdg-desktop-portal.native-messaging";
// The proxy's own pref: Firefox asks the native-messaging proxy only through
// it, apart from the portal's.
inline constexpr char proxy_pref_name[] =
    "widget.use-xdg-desktop-portal.native-messaging-proxy";

// The pref as a profile has it: user.js, read at every start, over prefs.js.
struct portal_pref {
  std::string profile;  // the profile folder judged; "" when there is none
  std::string file;     // where the value was found; "" when unset
  int value = 0;        // 0 when unset: Firefox's default
  bool set = false;
};

// The profile a Firefox-family browser starts with in profiles_root (the
// folder of profiles.ini: its Default=1 profile, else the first holding
// prefs.js or user.js in name order), and its pref.
portal_pref read_portal_pref(const std::string& profiles_root,
                             const char* name = portal_pref_name);

// The steps of reading a profile, on text in place of its files.
//
// The statements of a prefs.js or user.js as Firefox's parser sees them: split
// at ";" outside strings, comments made a space or left out; an unended last
// one is none.
std::vector<std::string> statements_of(std::string_view text);
// The profile folder profiles.ini (its text ini, in root) names as the one
// Firefox starts: an install's Default= first, then a profile marked
// Default=1; "" when neither.
std::string default_profile_of(const std::string& root, std::string_view ini);

// The folder holding a confined Firefox-family browser's profiles.ini: the
// snap's under ~/snap/NAME/common, a Flatpak app's under ~/.var/app/APP_ID;
// "" when it has none.
std::string profiles_root(const browser_info& browser, const char* home);

// What answers on the session bus, asked as Firefox asks: the portal's
// WebExtensions interface and the proxy, each by its "version" property.
struct bus_answer {
  std::string why_not;  // the bus could not be asked (no dbus-send, no bus)
  unsigned portal_version = 0;  // 0: no WebExtensions portal
  unsigned proxy_version = 0;   // 0: no native-messaging proxy
};
bus_answer ask_session_bus();

inline constexpr char portal_bus_name[] = "org.freedesktop.portal.Desktop";
inline constexpr char portal_bus_path[] = "/org/freedesktop/portal/desktop";
inline constexpr char portal_bus_interface[] = "org.freedesktop.portal.WebExtensions";
inline constexpr char proxy_bus_name[] = "org.freedesktop.NativeMessagingProxy";
inline constexpr char proxy_bus_path[] = "/org/freedesktop/nativemessagingproxy";

// Whether a Flatpak Firefox-family browser's profile has the pref on: it
// then asks the portal instead of starting the host in its sandbox.
bool asks_portal(const browser_info& browser, const environment& env);
