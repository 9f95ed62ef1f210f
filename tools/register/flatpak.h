// What a Flatpak app needs to reach the relay: a copy of the relay in its own
// folder (the sandbox sees HOME/.var/app/APP_ID but not the host's /usr), and
// the one grant of the daemon's socket folder.
#pragma once

#include <string>
#include <vector>

#include "tools/register/browsers.h"

// A Flatpak app's own folder, HOME/.var/app/APP_ID; "" when home is unset or
// relative, or the browser is no Flatpak app.
std::string flatpak_app_dir(const browser_info& browser, const char* home);

// Where the relay is copied for a Flatpak app, and the folder made for it.
std::string flatpak_relay_copy(const std::string& app_dir);
std::string flatpak_relay_folder(const std::string& app_dir);

// The one grant a Flatpak app needs, the daemon's socket folder: flatpak's
// arguments, and the whole command as a user would type it.
std::vector<std::string> flatpak_override_args(const browser_info& browser);
std::string flatpak_override_command(const browser_info& browser);

// Whether overrides (a keyfile, as flatpak shows or stores them) grant the
// daemon's socket folder; a later "!" entry takes it back.
bool grants_socket_folder(const std::string& overrides);

// Whether the app is granted the socket folder: flatpak's own account of its
// overrides, or without flatpak here, the user's override files.
bool socket_folder_granted(const browser_info& browser);
