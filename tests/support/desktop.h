// What a desktop session around a confined browser has, for tests: a private
// session bus on which test services own the names a portal or proxy owns,
// and a file system view in which /snap is a folder of the test's own. Each
// stops what it started at destruction and never touches the machine's own
// bus or /snap.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/folders.h"

namespace relay_test {

// A dbus-daemon of the session kind on a socket in a temporary folder, with
// no service files (nothing is started on demand) and every name free to own.
class session_bus {
 public:
  session_bus();
  ~session_bus();
  session_bus(const session_bus&) = delete;
  session_bus& operator=(const session_bus&) = delete;

  // Empty when the bus runs, else why not (no dbus-daemon, no python3-gi).
  const std::string& why_not() const { return why_not_; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // Starts a service owning name with interface at path and its "version"
  // property (interface "-": only an unrelated interface). Empty when it owns
  // the name, else why not.
  std::string own(const std::string& name, const std::string& path,
                  const std::string& interface, unsigned version);

 private:
  temp_dir dir_;
  std::string address_;
  std::string why_not_;
  pid_t daemon_ = -1;
  std::vector<pid_t> services_;
};

// The portal that a snap or Flatpak Firefox asks (Ubuntu's xdg-desktop-portal)
// and the proxy that succeeds it, as Firefox looks for them.
inline constexpr char portal_name[] = "org.freedesktop.portal.Desktop";
inline constexpr char portal_path[] = "/org/freedesktop/portal/desktop";
inline constexpr char portal_interface[] = "org.freedesktop.portal.WebExtensions";
inline constexpr char proxy_name[] = "org.freedesktop.NativeMessagingProxy";
inline constexpr char proxy_path[] = "/org/freedesktop/nativemessagingproxy";
inline constexpr char proxy_interface[] = "org.freedesktop.NativeMessagingProxy";

// The argv that runs a program with snap_root shown as /snap and everything
// else as it is (bwrap with a root of its own, each top-level folder of the
// real one bound in), followed by "--"; put the program's argv after it.
// Empty when bwrap is missing or cannot make the view here.
std::vector<std::string> with_snap_root(const std::string& snap_root);

}  // namespace relay_test
