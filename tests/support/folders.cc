#include "tests/support/folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace relay_test {

temp_dir::temp_dir() {
  char pattern[] = "/tmp/relay-test-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

runtime_dir::runtime_dir(std::size_t socket_path_length) {
  if (base_.path().empty()) std::abort();
  path_ = base_.path();
  const std::size_t tail = std::strlen("/corvanthel/browser.sock");
  if (socket_path_length > 0) {
    if (socket_path_length < path_.size() + 2 + tail) std::abort();
    // Appended in two steps: GCC 12 at -O3 takes "/" + std::string(...) for
    // an overlapping copy (-Wrestrict) that cannot happen.
    const std::size_t padding = socket_path_length - path_.size() - 1 - tail;
    path_ += '/';
    path_.append(padding, 'p');
    if (mkdir(path_.c_str(), 0700) != 0) std::abort();
  }
  if (mkdir((path_ + "/corvanthel").c_str(), 0700) != 0) std::abort();
}

}  // namespace relay_test
