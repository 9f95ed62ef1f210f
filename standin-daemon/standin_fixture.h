// What the stand-in's tests share: the daemon as a real process in a runtime
// directory of its own, started on the shared test support, and exchanges
// with it on its real socket.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/common.h"
#include "daemon/unix_socket.h"
#include "tests/support/environment.h"
#include "tests/support/folders.h"
#include "tests/support/process.h"
#include "tests/support/socket.h"
#include "tests/support/waits.h"

namespace standin_test {

using json = nlohmann::json;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

using relay_test::env_changes;

// Starts argv with this environment, changed, and its standard error in a
// file; it reads nothing and writes nothing to its standard output.
inline pid_t spawn(const std::vector<std::string>& args, const env_changes& changes,
                   const std::string& err_path) {
  unique_fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  return relay_test::spawn(args, relay_test::relay_environment(changes), err.get()).pid;
}

// Everything the peer sends up to its line feed or close.
inline std::string read_line(int fd) {
  std::string got;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
    std::size_t lf = got.find('\n');
    if (lf != std::string::npos) return got.substr(0, lf);
  }
}

// One exchange; the line is sent as given (add the line feed yourself).
inline std::string ask_raw(const std::string& socket_path, const std::string& bytes) {
  ::signal(SIGPIPE, SIG_IGN);  // the daemon may answer and close before taking all
  unique_fd fd = connect_unix(socket_path.c_str());
  if (!fd.valid()) return "<no connection>";
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  write_all(fd.get(), bytes.data(), bytes.size());
  return read_line(fd.get());
}

inline json ask(const std::string& socket_path, const std::string& line) {
  return json::parse(ask_raw(socket_path, line + "\n"), nullptr, false);
}

// Waits up to ms for nothing to be at path.
inline bool wait_gone(const std::string& path, int ms) {
  return relay_test::wait_until(ms, [&] {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0;
  });
}

// A stand-in daemon with a runtime directory of its own.
struct daemon_run {
  relay_test::temp_dir runtime;
  pid_t pid = -1;
  std::string socket_dir = runtime.path() + "/corvanthel";
  std::string socket_path = socket_dir + "/browser.sock";
  std::string err_path = runtime.path() + "/err";

  env_changes env(env_changes more = {}) const {
    more.emplace("XDG_RUNTIME_DIR", runtime.path());
    more.emplace("CORVANTHEL_IDLE_MS", std::nullopt);
    more.emplace("CORVANTHEL_EXIT_PAUSE_MS", std::nullopt);
    return more;
  }
  pid_t start(std::vector<std::string> extra = {}, env_changes more = {}) {
    std::vector<std::string> args{STANDIN_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    return spawn(args, env(std::move(more)), err_path);
  }
  void start_serving(std::vector<std::string> extra = {}, env_changes more = {}) {
    pid = start(std::move(extra), std::move(more));
    ASSERT_TRUE(relay_test::wait_listening(socket_path, 5000)) << slurp(err_path);
  }
  // The daemon's exit status once it has ended within ms; it is then gone.
  std::optional<int> wait(std::int64_t ms) {
    std::optional<int> status = relay_test::exit_status(pid, static_cast<int>(ms));
    if (status) pid = -1;
    return status;
  }
  ~daemon_run() {
    if (pid > 0 && !wait(0)) {
      ::kill(pid, SIGKILL);
      wait(5000);
    }
  }
};

}  // namespace standin_test
