#include "tools/register/relay_safety.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/register/files.h"

namespace {

// How the file or folder at path, by its lstat, could be changed by someone
// other than its rightful owner.
relay_exposure exposure(const std::string& path, const struct stat& info, bool system) {
  using enum relay_exposure::kind;
  relay_exposure found{.path = path, .folder = S_ISDIR(info.st_mode), .system = system};
  if (info.st_uid != 0 && (system || info.st_uid != geteuid())) {
    found.what = foreign_owner;
    found.uid = info.st_uid;
    return found;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // In a sticky folder others may add names but not replace ours.
    if (!system && found.folder && (info.st_mode & S_ISVTX) != 0) return {};
    found.what = writable;
    found.by_others = (info.st_mode & S_IWOTH) != 0;
    return found;
  }
  return {};
}

relay_exposure unexamined(const std::string& path, bool system) {
  return {.what = relay_exposure::kind::unexamined,
          .path = path,
          .error = errno,
          .system = system};
}

// exposure() for path and every folder above it, by lstat (path holds no
// symbolic links).
relay_exposure chain_exposure(const std::string& path, bool system) {
  std::string at = path;
  for (;;) {
    struct stat info {};
    if (lstat(at.c_str(), &info) != 0) return unexamined(at, system);
    if (relay_exposure why = exposure(at, info, system)) return why;
    if (at == "/") return {};
    at = parent_of(at);
  }
}

}  // namespace

relay_exposure relay_safety(const std::string& relay, bool system) {
  char real[PATH_MAX];
  if (realpath(relay.c_str(), real) == nullptr) {
    return {.what = relay_exposure::kind::unresolved,
            .path = relay,
            .error = errno,
            .system = system};
  }
  // Where the path leads, folder by folder...
  if (relay_exposure why = chain_exposure(real, system)) return why;
  // ...and the folders that hold the links on the way there.
  for (std::string at = parent_of(relay);; at = parent_of(at)) {
    struct stat info {};
    if (stat(at.c_str(), &info) != 0) return unexamined(at, system);
    if (relay_exposure why = exposure(at, info, system)) return why;
    if (at == "/") return {};
  }
}

relay_exposure folder_safety(const std::string& dir, bool system) {
  std::string at = dir;
  struct stat info {};
  while (at != "/" && lstat(at.c_str(), &info) != 0 && errno == ENOENT) at = parent_of(at);
  return relay_safety(at, system);
}

std::string describe(const relay_exposure& e) {
  using enum relay_exposure::kind;
  const std::string what = e.folder ? "folder " : "relay ";
  switch (e.what) {
    case none:
      return "";
    case unresolved:
      return "relay " + e.path + " cannot be resolved: " + std::strerror(e.error);
    case unexamined:
      return e.path + " cannot be examined: " + std::strerror(e.error);
    case foreign_owner:
      return what + e.path + " belongs to uid " + std::to_string(e.uid) +
             (e.system ? ", not root" : ", not to you or root");
    case writable:
      return what + e.path + " is writable by " + (e.by_others ? "others" : "its group");
  }
  return "";
}
