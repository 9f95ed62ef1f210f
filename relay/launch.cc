#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "relay/relay.h"

bool is_open_request(const char* request) {
  static constexpr char open_value[] = "\"open\"";
  const char* from = request;
  const char* resume = nullptr;
  while (const char* value = key_scan(from, "\"op\"", &resume)) {
    // strncmp stops at the request's zero byte, so a text that ends inside the
    // value does not match and nothing past its end is read.
    if (std::strncmp(value, open_value, sizeof open_value - 1) == 0) return true;
    from = resume;
  }
  return false;
}

namespace {

// Starts the daemon in a session of its own, as a grandchild, so that it is
// neither the relay's child nor in the browser's process group. The relay
// keeps no pid and never waits: with SIGCHLD ignored the kernel reaps the child.
void start_daemon() {
  pid_t child = fork();
  if (child != 0) return;  // the relay, whether or not the fork worked

  if (fork() != 0) _exit(0);

  setsid();
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  execl(launch_path, launch_path, launch_argument, static_cast<char*>(nullptr));
  _exit(127);
}

}  // namespace

exchange_outcome launch_step(const char* path, const char* request, std::size_t length,
                             heap_bytes& reply, std::size_t& reply_length) {
  if (!is_open_request(request)) return unreachable;

  start_daemon();
  const std::int64_t deadline = now_ms() + launch_window_ms;
  for (;;) {
    if (now_ms() >= deadline) return unreachable;
    pause_ms(launch_pause_ms);
    exchange_outcome outcome = attempt(path, request, length, reply, reply_length);
    if (outcome != unreachable) return outcome;
  }
}
