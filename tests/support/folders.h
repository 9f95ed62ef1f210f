// Temporary folders, and runtime folders where a daemon's socket goes.
#pragma once

#include <cstddef>
#include <string>

namespace relay_test {

// A fresh directory under /tmp, removed with its contents at destruction;
// path() is empty when it could not be made.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary XDG_RUNTIME_DIR with its corvanthel/ folder. Given a length,
// the directory is padded so that the socket path has it.
class runtime_dir {
 public:
  explicit runtime_dir(std::size_t socket_path_length = 0);
  const std::string& path() const { return path_; }
  std::string socket_path() const { return path_ + "/corvanthel/browser.sock"; }

 private:
  temp_dir base_;
  std::string path_;
};

}  // namespace relay_test
