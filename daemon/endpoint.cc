#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/exchange.h"

namespace {

const uid_t own_user = geteuid();

constexpr char shared_root[] = "/tmp/";

// The /tmp fallback endpoint, as resolved, and where the folder path after
// /tmp/ ends; empty when the endpoint is the user's own runtime directory.
// Only paths that can be connected to are kept.
char fallback_path[socket_path_capacity];
std::size_t fallback_length = 0;
std::size_t fallback_folder_end = 0;  // the slash before the socket's name

void note_fallback(const char* path, bool fallback) {
  fallback_length = 0;
  if (!fallback) return;
  const std::size_t length = std::strlen(path);
  if (length >= socket_path_capacity) return;
  std::memcpy(fallback_path, path, length + 1);
  fallback_folder_end = static_cast<std::size_t>(std::strrchr(path, '/') - path);
  fallback_length = length;
}

// A folder another user could have made, or could change, may hold anything.
bool is_own_private_folder(const char* path, uid_t uid) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

uid_t own_user_id() { return own_user; }

bool format_endpoint(const char* runtime_dir, const char* user, char* path) {
  int n;
  if (runtime_dir != nullptr && runtime_dir[0] != '\0') {
    n = std::snprintf(path, endpoint_capacity, "%s/corvanthel/browser.sock", runtime_dir);
  } else {
    if (user == nullptr || user[0] == '\0') user = "user";
    n = std::snprintf(path, endpoint_capacity,
                      "/tmp/corvanthel-%s/corvanthel/browser.sock", user);
  }
  return n >= 1 && static_cast<std::size_t>(n) < endpoint_capacity;
}

bool resolve_endpoint(char* path) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const bool fallback = runtime_dir == nullptr || runtime_dir[0] == '\0';
  // USER is consulted only when XDG_RUNTIME_DIR is unset.
  const char* user = fallback ? std::getenv("USER") : nullptr;
  const bool ok = format_endpoint(runtime_dir, user, path);
  note_fallback(path, ok && fallback);
  return ok;
}

bool endpoint_is_sound(char* path, std::size_t length) {
  if (fallback_length == 0 || length != fallback_length ||
      std::memcmp(path, fallback_path, length) != 0) {
    return true;
  }
  // Each folder from /tmp/corvanthel-USER down to the socket's, then the
  // socket itself; each folder's path is cut out of path in place.
  const uid_t uid = own_user;
  for (std::size_t at = sizeof shared_root - 1; at <= fallback_folder_end; ++at) {
    if (path[at] != '/') continue;
    path[at] = '\0';
    const bool sound = is_own_private_folder(path, uid);
    path[at] = '/';
    if (!sound) return false;
  }
  struct stat st;
  return lstat(path, &st) == 0 && !S_ISLNK(st.st_mode);
}
