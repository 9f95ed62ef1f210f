/* The least a native-messaging host can do, as a yardstick for the relay's
 * start-up and per-request cost: for each frame, send its body as one line to
 * the daemon's socket, read one line back and write it as one frame; end at
 * the end of input. None of the relay's rules: no cleaning, no stamp, no id,
 * no retries, no deadline, and the pipes as the browser made them. C with
 * libc only, dynamically linked as usual. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int move_all(int fd, char *at, size_t count, int writing) {
  while (count > 0) {
    ssize_t n = writing ? write(fd, at, count) : read(fd, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    at += n;
    count -= (size_t)n;
  }
  return 0;
}

static int serve(const struct sockaddr_un *address) {
  uint32_t length;
  if (move_all(0, (char *)&length, sizeof length, 0) != 0) return -1;
  char *body = malloc((size_t)length + 1);
  if (body == NULL || move_all(0, body, length, 0) != 0) return -1;

  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || connect(sock, (const struct sockaddr *)address, sizeof *address) != 0)
    return -1;
  if (move_all(sock, body, length, 1) != 0 || move_all(sock, "\n", 1, 1) != 0) return -1;
  free(body);

  size_t capacity = 65536, received = 0;
  char *reply = malloc(capacity);
  for (;;) {
    if (reply == NULL) return -1;
    ssize_t n = read(sock, reply + received, capacity - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char *line_feed = memchr(reply + received, '\n', (size_t)n);
    received += (size_t)n;
    if (line_feed != NULL) {
      received = (size_t)(line_feed - reply);
      break;
    }
    if (capacity - received < 4096) reply = realloc(reply, capacity *= 2);
  }
  close(sock);
  uint32_t header = (uint32_t)received;
  int written = move_all(1, (char *)&header, sizeof header, 1) == 0 &&
                move_all(1, reply, received, 1) == 0;
  free(reply);
  return written ? 0 : -1;
}

int main(void) {
  const char *dir = getenv("XDG_RUNTIME_DIR");
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/corvanthel/browser.sock",
           dir != NULL ? dir : "/tmp");
  while (serve(&address) == 0) {
  }
  return 0;
}
