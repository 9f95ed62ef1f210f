#include "tests/support/private_opt.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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

std::string isolate_system(const std::filesystem::path& layers,
                           std::initializer_list<const char*> folders) {
  std::string why = isolate_opt();
  if (!why.empty()) return why;
  if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0700") != 0)
    return std::string("tmpfs for the overlay: ") + std::strerror(errno);
  for (const char* top : folders) {
    const std::filesystem::path upper = layers / top / "upper";
    const std::filesystem::path work = layers / top / "work";
    std::error_code error;
    std::filesystem::create_directories(upper, error);
    if (!error) std::filesystem::create_directories(work, error);
    if (error) return "layers for /" + std::string(top) + ": " + error.message();
    const std::string folder = std::string("/") + top;
    const std::string options = "lowerdir=" + folder + ",upperdir=" + upper.string() +
                                ",workdir=" + work.string();
    if (mount("overlay", folder.c_str(), "overlay", 0, options.c_str()) != 0)
      return "overlay over " + folder + ": " + std::strerror(errno);
    // Callers clear folders in it: it must be the overlay, never the machine's own.
    struct statfs info {};
    if (statfs(folder.c_str(), &info) != 0 || info.f_type != 0x794c7630 /* OVERLAYFS_SUPER_MAGIC */)
      return folder + " is not the private overlay after mounting it";
  }
  return std::string();
}

}  // namespace relay_test
