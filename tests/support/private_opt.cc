#include "tests/support/private_opt.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relay_test {

std::string isolate_opt() {
  if (geteuid() != 0) return "not root: a private /opt needs CAP_SYS_ADMIN";
  if (unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
  }
  // Private first, so that nothing mounted below reaches the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private failed: ") + std::strerror(errno);
  }
  if (mount("tmpfs", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::string("tmpfs over /opt failed: ") + std::strerror(errno);
  }
  struct statfs info {};
  if (statfs("/opt", &info) != 0 || info.f_type != 0x01021994 /* TMPFS_MAGIC */) {
    return "/opt is not the private tmpfs after mounting it";
  }
  return std::string();
}

}  // namespace relay_test
