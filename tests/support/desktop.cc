#include "tests/support/desktop.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/socket.h"
#include "tests/support/waits.h"

namespace relay_test {

namespace fs = std::filesystem;

namespace {

std::string first_on(std::initializer_list<const char*> files) {
  for (const char* file : files)
    if (access(file, X_OK) == 0) return file;
  return "";
}

void end(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  if (wait_for(pid, 5000) == -1) {
    kill(pid, SIGKILL);
    wait_for(pid, 5000);
  }
}

}  // namespace

session_bus::session_bus() {
  const std::string daemon = first_on({"/usr/bin/dbus-daemon", "/bin/dbus-daemon"});
  if (daemon.empty()) {
    why_not_ = "no dbus-daemon (Debian's dbus-daemon package)";
    return;
  }
  if (dir_.path().empty()) {
    why_not_ = "no temporary folder";
    return;
  }
  const std::string socket = dir_.path() + "/bus";
  const std::string config = dir_.path() + "/session.conf";
  // No <servicedir>: a name is owned only when a test says so.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" << socket << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  // Our ends of its pipes close at once: it reads and writes neither.
  daemon_ = spawn({daemon, "--config-file=" + config, "--nofork", "--nopidfile"},
                  {"PATH=/usr/bin:/bin"})
                .pid;
  if (daemon_ <= 0 || !wait_listening(socket, 10000)) {
    why_not_ = "dbus-daemon did not listen at " + socket;
    return;
  }
  address_ = "unix:path=" + socket;
}

session_bus::~session_bus() {
  for (pid_t pid : services_) end(pid, SIGKILL);
  end(daemon_, SIGTERM);
}

std::string session_bus::own(const std::string& name, const std::string& path,
                             const std::string& interface, unsigned version) {
  if (!why_not_.empty()) return why_not_;
  child c = spawn({"/usr/bin/python3", BUS_NAME_OWNER, name, path, interface,
                   std::to_string(version)},
                  {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + address_});
  c.in = unique_fd();
  if (c.pid <= 0) return "could not start the test service";
  services_.push_back(c.pid);
  char said[6] = {};
  const std::size_t got = read_by(c.out.get(), said, sizeof said, clock_ms() + 10000);
  c.out = unique_fd();
  if (got != sizeof said || std::string(said, sizeof said) != "ready\n")
    return "the test service did not own " + name + " (is python3-gi installed?)";
  return "";
}

std::vector<std::string> with_snap_root(const std::string& snap_root) {
  const std::string bwrap = first_on({"/usr/bin/bwrap", "/bin/bwrap"});
  if (bwrap.empty()) return {};
  std::vector<std::string> argv = {bwrap, "--die-with-parent"};
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/", error)) {
    const std::string name = entry.path().filename().string();
    if (name == "snap") continue;
    const std::string at = "/" + name;
    if (entry.is_symlink(error)) {
      argv.insert(argv.end(), {"--symlink", fs::read_symlink(entry.path(), error).string(), at});
    } else {
      argv.insert(argv.end(), {"--dev-bind", at, at});
    }
  }
  argv.insert(argv.end(), {"--bind", snap_root, "/snap", "--"});
  // bwrap needs namespaces that a locked-down account may not have.
  std::vector<std::string> probe = argv;
  probe.push_back("/bin/true");
  if (run(probe, {"PATH=/usr/bin:/bin"}, "", 10000).status != 0) return {};
  return argv;
}

}  // namespace relay_test
