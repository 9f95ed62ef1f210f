#include <cstdio>
#include <cstdlib>

#include "daemon/exchange.h"

bool format_endpoint(const char* runtime_dir, const char* user, char* path) {
  int n;
  if (runtime_dir != nullptr && runtime_dir[0] != '\0') {
    n = std::snprintf(path, endpoint_capacity, "%s/corvanthel/browser.sock",
                      runtime_dir);
  } else {
    if (user == nullptr || user[0] == '\0') user = "user";
    n = std::snprintf(path, endpoint_capacity,
                      "/tmp/corvanthel-%s/corvanthel/browser.sock", user);
  }
  return n >= 1 && static_cast<std::size_t>(n) < endpoint_capacity;
}

bool resolve_endpoint(char* path) {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // USER is consulted only when XDG_RUNTIME_DIR is unset.
  const char* user = nullptr;
  if (runtime_dir == nullptr || runtime_dir[0] == '\0') user = std::getenv("USER");
  return format_endpoint(runtime_dir, user, path);
}
