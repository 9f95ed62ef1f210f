// A daemon for the launch tests that takes connections and never answers.
//
// Installed in place of the real daemon, it shows whether a launch happened
// at all, and when and how often the relay reached it: each start, listen and
// accept is appended, with the monotonic clock in milliseconds, to
// /opt/corvanthel/probe.log (the tests run it under a private /opt). It ends by
// itself after a minute, in case nobody stops it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "common/common.h"
#include "daemon/exchange.h"

namespace {

constexpr char log_path[] = "/opt/corvanthel/probe.log";

void note(const char* event) {
  char line[96];
  int n = std::snprintf(line, sizeof line, "%s %d %lld\n", event,
                        static_cast<int>(getpid()),
                        static_cast<long long>(now_ms()));
  unique_fd log(open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (log.valid() && n > 0) write_all(log.get(), line, static_cast<std::size_t>(n));
}

}  // namespace

int main() {
  note("start");
  alarm(60);

  char path[endpoint_capacity];
  if (!resolve_endpoint(path) || std::strlen(path) >= socket_path_capacity) return 0;
  std::string dir(path, std::strrchr(path, '/') - path);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 0;
  unlink(path);

  unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, std::strlen(path) + 1);
  if (!listener.valid() ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 16) != 0) {
    return 0;
  }
  note("listen");

  // Held open, unread and unanswered, until the end.
  std::vector<unique_fd> held;
  for (;;) {
    int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    note("accept");
    held.emplace_back(fd);
  }
}
