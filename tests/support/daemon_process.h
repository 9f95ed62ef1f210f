// A daemon program run for one runtime directory, as a process of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace relay_test {

// A daemon for one runtime directory: argv run with XDG_RUNTIME_DIR set, in a
// process group of its own, and considered up once the endpoint accepts a
// connection. Stopped at destruction.
class daemon {
 public:
  daemon() = default;
  ~daemon();
  daemon(const daemon&) = delete;
  daemon& operator=(const daemon&) = delete;
  // false when it did not come up within 10 s.
  bool start(const std::vector<std::string>& argv, const std::string& runtime_dir,
             const std::vector<std::string>& extra_env = {});
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Requests the test daemon counted (bytes of its count file).
long count_of(const std::string& count_file);

}  // namespace relay_test
