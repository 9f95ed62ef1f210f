// What a Flatpak app needs to reach the relay: a copy of the relay in its own
// folder (the sandbox sees HOME/.var/app/APP_ID but not the host's /usr), and
// the one grant of the daemon's socket folder, read-only: through it the
// sandbox connects to the daemon's socket but cannot remove it or bind its
// own in its place (which would let it read and answer other browsers'
// requests).
#pragma once

#include <string>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/host.h"
#include "tools/register/places.h"

// The one grant a Flatpak app needs, the daemon's socket folder read-only:
// flatpak's arguments, and the whole command as a user would type it. Run
// again, it turns a read-write grant into a read-only one.
std::vector<std::string> flatpak_override_args(const browser_info& browser);
std::string flatpak_override_command(const browser_info& browser);

enum class socket_grant { none, read_only, read_write };

// How permissions (keyfiles, as flatpak shows or stores them, in the order
// flatpak applies them) grant the daemon's socket folder, runtime/corvanthel:
// by xdg-run/corvanthel, by its absolute path, or by a folder above it
// (xdg-run, runtime, ...). A later entry replaces an earlier one, and a "!"
// entry takes it back. Without ":ro" a grant is read-write.
socket_grant grant_in(const std::string& permissions, const std::string& runtime);

// How the app is granted the socket folder, by every grant flatpak applies:
// the app's own permissions, then the overrides for every app, then its own;
// without flatpak here, the user's override files in that order.
socket_grant socket_folder_grant(const browser_info& browser);

// Whether permissions, as for grant_in, grant the whole home (home or host,
// not read-only): nothing in the home is then out of the sandbox's reach.
bool home_in(const std::string& permissions);

// Whether permissions, as for grant_in, keep folder (one below the home)
// in the app's own folder: a persistent= entry names it, or one above it.
bool persisted_in(const std::string& permissions, const std::string& folder);

// The socket folder's grant, whether the home is granted, and whether the
// folder the app's manifests are in is kept (always, but for an app whose
// catalog row names one to persist), from one look.
struct sandbox_grants {
  socket_grant socket = socket_grant::none;
  bool home = false;
  bool persisted = true;
};
sandbox_grants grants_of(const browser_info& browser);

// Whether keyfiles (an app's metadata, then its overrides) let the sandbox
// talk to name on the session bus: the last [Session Bus Policy] entry for it
// decides ("talk" or "own": yes; "see" or "none": no).
bool talk_allowed_in(const std::string& keyfiles, const char* name);

// The same for the app as installed (its metadata, user or system-wide) with
// its overrides.
bool may_talk_to(const browser_info& browser, const char* name);
