// A fast stand-in for the daemon, for the benchmarks: it listens on a Unix
// socket and serves one connection at a time, as the relay makes them. It
// reads one request line and answers it with that same line, or, for a
// request that starts with {"reply":N, with an object of exactly N bytes
// written in 4 KiB pieces, the way a slow producer would send a large reply.
//
// Usage: bench_echo_daemon SOCKET_PATH. It runs until it is killed.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "daemon/unix_socket.h"

namespace {

constexpr char reply_prefix[] = "{\"reply\":";
constexpr std::size_t piece = 4096;

// An object {"data":"xxx...x"} of exactly size bytes, then a line feed.
const std::string& sized_reply(std::size_t size) {
  static std::string cached;
  static std::size_t cached_size = 0;
  if (cached.empty() || cached_size != size) {
    const std::string head = "{\"data\":\"";
    const std::string tail = "\"}";
    std::size_t fill =
        size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    cached = head + std::string(fill, 'x') + tail + "\n";
    cached_size = size;
  }
  return cached;
}

void serve(int fd, std::vector<char>& line) {
  std::size_t used = 0;
  for (;;) {
    if (line.size() - used < 65536) line.resize(line.size() * 2);
    ssize_t n = ::read(fd, line.data() + used, line.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away before its line feed
    char* end = static_cast<char*>(
        std::memchr(line.data() + used, '\n', static_cast<std::size_t>(n)));
    used += static_cast<std::size_t>(n);
    if (end == nullptr) continue;

    std::size_t length = static_cast<std::size_t>(end - line.data()) + 1;
    if (length > sizeof reply_prefix - 1 &&
        std::memcmp(line.data(), reply_prefix, sizeof reply_prefix - 1) == 0) {
      const std::string& reply =
          sized_reply(std::strtoull(line.data() + sizeof reply_prefix - 1, nullptr, 10));
      for (std::size_t at = 0; at < reply.size(); at += piece) {
        std::size_t count = reply.size() - at < piece ? reply.size() - at : piece;
        if (write_all(fd, reply.data() + at, count) != 0) return;
      }
    } else {
      write_all(fd, line.data(), length);
    }
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_un address;
  if (!unix_address(argv[1], std::strlen(argv[1]), address)) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  ::unlink(argv[1]);
  unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), unix_address_length) !=
          0 ||
      ::listen(listener.get(), 128) != 0) {
    std::perror("listen");
    return 1;
  }
  std::vector<char> line(1 << 20);
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    unique_fd connection(fd);
    serve(connection.get(), line);
  }
}
