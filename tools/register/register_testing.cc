#include "tools/register/register_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/private_opt.h"
#include "tests/support/socket.h"
#include "tests/support/waits.h"
#include "tools/register/browsers.h"
#include "tools/register/files.h"
#include "tools/register/manifest.h"
#include "tools/register/places.h"

namespace fs = std::filesystem;

namespace register_test {

namespace {

// Where the case's system folders are its own: /opt empty, /etc and /usr
// overlays (their layers in layers) whose browser folders start empty. Empty
// text on success, else why not.
std::string private_system(const fs::path& layers) {
  std::string why = relay_test::isolate_system(layers, {"etc", "usr"});
  if (!why.empty()) return why;
  for (const char* dir : {"/etc/opt", "/etc/chromium", "/etc/brave", "/etc/vivaldi",
                          "/usr/lib/mozilla/native-messaging-hosts",
                          "/usr/lib64/mozilla/native-messaging-hosts", "/etc/NIXOS"}) {
    std::error_code error;
    fs::remove_all(dir, error);
  }
  return "";
}

}  // namespace

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// What validate_report.py, given options, finds wrong with input.
std::string validation_faults(std::vector<std::string> options, const std::string& input) {
  options.insert(options.begin(), {"/usr/bin/python3", REGISTER_SOURCE_DIR "/validate_report.py"});
  const relay_test::run_result judged =
      relay_test::run(options, {"PATH=/usr/bin:/bin"}, input, 30000);
  if (judged.finished && judged.status == 0) return "";
  return "status " + std::to_string(judged.status) + ": " + judged.err;
}

}  // namespace

std::string schema_faults(const std::string& report) {
  return validation_faults({report_schema_file}, report);
}

std::string line_faults(const std::string& output) {
  return validation_faults({"--lines", lines_schema_file}, output);
}

void write_file(const fs::path& file, const std::string& text, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, mode);
}

void Tool::SetUp() {
  root_ = tmp_.path();
  ASSERT_FALSE(root_.empty());
  ASSERT_FALSE(layers_.path().empty());
  home_ = root_ / "home";
  fs::create_directories(home_);
  // Printed fixes name corvanthel-register as a user has it: on PATH.
  fs::create_directories(root_ / "bin");
  fs::create_symlink(REGISTER_TOOL, root_ / "bin" / "corvanthel-register");
  path_ = (root_ / "bin").string() + ":/usr/bin:/bin";
  if (geteuid() == 0) {
    std::string why = private_system(layers_.path());
    ASSERT_EQ(why, "") << why;
    isolated_ = true;
  }
}

void Tool::TearDown() {
  daemon_.stop();
  if (silent_pid_ > 0) {
    kill(silent_pid_, SIGKILL);
    relay_test::wait_for(silent_pid_, 5000);
  }
  if (elsewhere_ > 0) {
    kill(elsewhere_, SIGTERM);
    if (relay_test::wait_for(elsewhere_, 5000) == -1) {
      kill(elsewhere_, SIGKILL);
      relay_test::wait_for(elsewhere_, 5000);
    }
    std::error_code error;
    fs::remove_all("/tmp/corvanthel-" + user_, error);
  }
  stop_listener(runtime_.socket_path());
  if (isolated_) {
    umount2("/usr", MNT_DETACH);
    umount2("/etc", MNT_DETACH);
    umount2(layers_.path().c_str(), MNT_DETACH);
    umount2("/opt", MNT_DETACH);
  }
}

std::vector<std::string> Tool::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> vars = {
      "PATH=" + path_, "HOME=" + home_text_.value_or(home_.string()),
      "XDG_RUNTIME_DIR=" + (runtime_at_.empty() ? runtime_.path() : runtime_at_),
      "USER=" + user_};
  if (bus_) vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
  for (const std::string& e : extra) vars.push_back(at_home(e));
  return vars;
}

relay_test::run_result Tool::run(const std::string& args,
                                 const std::vector<std::string>& extra) const {
  std::vector<std::string> argv;
  for (std::string& word : pieces_of(args, ' '))
    if (!word.empty()) argv.push_back(std::move(word));
  return run_argv(std::move(argv), extra);
}

relay_test::run_result Tool::run_argv(std::vector<std::string> args,
                                      const std::vector<std::string>& extra,
                                      const std::vector<std::string>& prefix,
                                      int timeout_ms) const {
  args.insert(args.begin(), REGISTER_TOOL);
  args.insert(args.begin(), prefix.begin(), prefix.end());
  return relay_test::run(args, env(extra), "", timeout_ms);
}

relay_test::run_result Tool::run_fix(const std::string& command) const {
  const std::string log = (root_ / "fix.log").string();
  return relay_test::run(
      {"/bin/sh", "-c", "exec >>" + log + " 2>&1 </dev/null\n" + command}, env(), "",
      30000);
}

void Tool::stop_listener(const std::string& path) {
  // Without blocking: a listener that never accepts may have a full queue.
  unique_fd sock(relay_test::connect_to(path, true));
  if (!sock.valid()) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.pid <= 0 || peer.pid == getpid())
    return;
  kill(peer.pid, SIGTERM);
  for (int i = 0; i < 500 && kill(peer.pid, 0) == 0; ++i) pause_ms(10);
}

void Tool::start_bus() {
  if (!bus_) bus_ = std::make_unique<relay_test::session_bus>();
  if (!bus_->why_not().empty()) GTEST_SKIP() << bus_->why_not();
}

void Tool::own(const char* name, const char* path, const char* interface) {
  start_bus();
  if (IsSkipped()) return;
  const std::string why = bus_->own(name, path, interface, 1);
  ASSERT_EQ(why, "") << why;
}

void Tool::profile(const std::string& root, const std::string& file, std::string text) {
  for (std::size_t at; (at = text.find("{pref}")) != std::string::npos;)
    text.replace(at, 6, "widget.use-xdg-desktop-portal.native-messaging");
  write_file(home_ / root / "abcd1234.default-release" / file, text);
  write_file(home_ / root / "profiles.ini",
             "[Profile0]\nName=default-release\nIsRelative=1\n"
             "Path=abcd1234.default-release\nDefault=1\n");
}

void Tool::register_with(const std::string& browser, const std::string& relay,
                         const std::string& extra) {
  const bool firefox = find_browser(browser)->family == browser_family::firefox;
  relay_test::run_result wrote =
      run("register --browser " + browser +
          (firefox ? " --firefox-id " : " --extension-id ") +
          (firefox ? firefox_id : chrome_id) + " --relay " + relay + extra);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
}

void Tool::register_ids(const std::string& relay, const std::vector<std::string>& ids,
                        const std::string& extra) {
  std::string args = "register --browser chromium --relay " + relay + extra;
  for (const std::string& id : ids) args += " --extension-id " + id;
  relay_test::run_result wrote = run(args);
  ASSERT_EQ(wrote.status, 0) << wrote.out << wrote.err;
}

fs::path Tool::copy_relay(const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::copy_file(RELAY_TOOL, file, fs::copy_options::overwrite_existing);
  fs::permissions(file, fs::perms(0755));
  return file;
}

std::string Tool::system_relay() const {
  const fs::path file = "/opt/corvanthel-test/bin/corvanthel-relay";
  if (!isolated_) {
    ADD_FAILURE() << "a system relay only in a private /opt";
    return file.string();
  }
  if (!fs::exists(file)) {
    for (const fs::path& dir : {file.parent_path().parent_path(), file.parent_path()}) {
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms(0755));
    }
    copy_relay(file);
  }
  return file.string();
}

fs::path Tool::user_manifest(const std::string& browser) const {
  return manifest_file(user_manifest_dir(*find_browser(browser), home_.c_str(), nullptr));
}

std::string Tool::at_home(const std::string& text) const {
  std::string out;
  for (char c : text) {
    if (c == '~') {
      out += home_.string();
    } else {
      out += c;
    }
  }
  return out;
}

void Tool::install_launchable_daemon() {
  fs::create_directories(fs::path(launch_path).parent_path());
  fs::copy_file(STANDIN_DAEMON, launch_path);
}

void Tool::start_daemon() {
  ASSERT_TRUE(daemon_.start({STANDIN_DAEMON}, runtime_.path()));
}

void Tool::start_daemon_elsewhere() {
  user_ = "checker-" + std::to_string(getpid());
  // Our ends of its pipes close at once: it reads and writes neither.
  elsewhere_ =
      relay_test::spawn({STANDIN_DAEMON}, {"PATH=/usr/bin:/bin", "USER=" + user_}).pid;
  ASSERT_TRUE(relay_test::wait_listening(
      "/tmp/corvanthel-" + user_ + "/corvanthel/browser.sock", 10000));
}

std::thread Tool::serve_once(unique_fd& listener, int connections) {
  listener = unique_fd(relay_test::listen_at(runtime_.socket_path(), 4));
  EXPECT_TRUE(listener.valid()) << std::strerror(errno);
  return std::thread([fd = listener.get(), connections] {
    for (int i = 0; i < connections; ++i) {
      unique_fd peer(accept(fd, nullptr, nullptr));
      if (!peer.valid()) return;
      char c;
      while (read(peer.get(), &c, 1) == 1 && c != '\n') {
      }
      static constexpr char pong[] = "{\"ok\":true,\"pong\":1}\n";
      write_all(peer.get(), pong, sizeof pong - 1);
    }
  });
}

void Tool::listen_silently() {
  silent_ = unique_fd(relay_test::listen_at(runtime_.socket_path(), 8));
  ASSERT_TRUE(silent_.valid()) << std::strerror(errno);
}

void Tool::listen_silently_apart() {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  silent_pid_ = fork();
  ASSERT_GE(silent_pid_, 0);
  if (silent_pid_ == 0) {
    unique_fd listener(relay_test::listen_at(runtime_.socket_path(), 8));
    const char up = listener.valid() ? 1 : 0;
    (void)!write(ready[1], &up, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char up = 0;
  ASSERT_EQ(read(ready[0], &up, 1), 1);
  close(ready[0]);
  ASSERT_EQ(up, 1);
}

}  // namespace register_test
