#include "tests/support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/transfer.h"
#include "daemon/exchange.h"
#include "tests/support/process.h"
#include "tests/support/socket.h"

namespace relay_test {

daemon::~daemon() { stop(); }

bool daemon::start(const std::vector<std::string>& argv, const std::string& runtime_dir,
                   const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_dir, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const unique_fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  pid_ = start_process(argv, env, null_fd.get(), null_fd.get(), null_fd.get(), true);

  char path[endpoint_capacity];
  format_endpoint(runtime_dir.c_str(), nullptr, path);
  return wait_listening(path, 10000);
}

void daemon::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (wait_for(pid_, 5000) == -1) {
    kill(pid_, SIGKILL);
    wait_for(pid_, 5000);
  }
  pid_ = -1;
}

long count_of(const std::string& count_file) {
  struct stat st {};
  if (::stat(count_file.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

}  // namespace relay_test
