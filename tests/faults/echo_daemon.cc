// fault_echo_daemon MODE [COUNT_FILE [serial]]: a tiny daemon for the fault and
// soak tests. It listens at the relay's endpoint for this environment
// (XDG_RUNTIME_DIR), serves each connection on a thread of its own (with
// "serial", one after another on the main thread, which is quicker for a lone
// relay), and reads one request line per connection. Every complete line it receives adds
// one byte to COUNT_FILE, so a test can tell how often the relay sent a request.
//
// Modes, for what it does once the line is in:
//   echo     sends the line back, with its line feed
//   partial  sends the first half of the line, no line feed, then is killed
//            by SIGKILL: the relay sees the connection end mid-reply
//   reset    closes with the line feed still unread, so the kernel resets
//            the connection and the relay's read fails with ECONNRESET
//   large    answers every line with one 4,000,000-byte object, more than
//            the browser's pipe holds
//
// Writes nothing to standard output: a launch that could not open /dev/null
// hands it the browser's pipe. Ends on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/common.h"
#include "daemon/exchange.h"

namespace {

enum class mode { echo, partial, reset, large };

mode serving = mode::echo;
int count_fd = -1;

void count_line() {
  if (count_fd >= 0) write_all(count_fd, "x", 1);
}

// Reads up to and including the first line feed; false when the peer closed
// or failed first.
bool read_line(int fd, std::string& line) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(chunk, static_cast<std::size_t>(n));
    if (std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
  }
}

// Leaves the final line feed in the socket: peeks until it has arrived, then
// takes everything before it.
bool read_line_but_last(int fd) {
  std::string seen(1000002, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, seen.data(), seen.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const void* lf = std::memchr(seen.data(), '\n', static_cast<std::size_t>(n));
    if (lf == nullptr) {
      usleep(1000);
      continue;
    }
    std::size_t keep =
        static_cast<std::size_t>(static_cast<const char*>(lf) - seen.data());
    return keep == 0 || read_all(fd, seen.data(), keep) == 1;
  }
}

void serve(int fd) {
  unique_fd connection(fd);
  if (serving == mode::reset) {
    if (!read_line_but_last(fd)) return;
    count_line();
    linger abrupt{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    return;  // closing with unread bytes resets the connection
  }
  std::string line;
  if (!read_line(fd, line)) return;
  count_line();
  line.resize(line.find('\n') + 1);
  if (serving == mode::large) {
    std::string big = "{\"big\":\"" + std::string(4000000 - 10, 'b') + "\"}\n";
    write_all(fd, big.data(), big.size());
    return;
  }
  if (serving == mode::partial) {
    std::size_t half = (line.size() - 1) / 2;
    write_all(fd, line.data(), half);
    ::kill(::getpid(), SIGKILL);
  }
  write_all(fd, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: fault_echo_daemon echo|partial|reset|large [count-file [serial]]\n");
    return 2;
  }
  std::string wanted = argv[1];
  if (wanted == "partial") serving = mode::partial;
  if (wanted == "reset") serving = mode::reset;
  if (wanted == "large") serving = mode::large;
  if (argc > 2)
    count_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const bool serial = argc > 3 && std::strcmp(argv[3], "serial") == 0;
  signal(SIGPIPE, SIG_IGN);

  char path[endpoint_capacity];
  if (!resolve_endpoint(path)) return 1;
  std::string dir(path, std::strrchr(path, '/') - path);
  ::mkdir(dir.c_str(), 0700);
  ::unlink(path);

  unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path,
              std::min(std::strlen(path), sizeof address.sun_path - 1));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(listener.get(), 4096) != 0) {
    std::perror("fault_echo_daemon");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return 1;
    }
    if (serial) {
      serve(fd);
    } else {
      std::thread(serve, fd).detach();
    }
  }
}
