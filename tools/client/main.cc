// corvanthel-client: talks to the relay as a browser does.
//
//   corvanthel-client [--verbose] [--] RELAY [ARGS...]
//   corvanthel-client --help | --version
//
// Starts RELAY with pipes on its standard input and output, then reads JSON
// lines from its own standard input and sends each non-empty line as one
// frame, waiting for the reply frame before the next; each reply is written
// as one line on standard output. --verbose reports on standard error the
// length of every frame and the time each reply took.
//
// Exit status: 0 when every request got its reply and the relay ended with
// status 0; 1 when the relay could not be started or ended early or badly,
// leaving replies missing; 2 for a usage error only.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/version.h"

namespace {

constexpr char usage[] = "usage: corvanthel-client [--verbose] [--] RELAY [ARGS...]\n";

constexpr char help[] =
    "Talks to a native-messaging host (the relay) as a browser does: starts\n"
    "RELAY on pipes, sends each non-empty line of standard input as one frame,\n"
    "and writes each reply frame as one line on standard output.\n"
    "\n"
    "  --verbose   on standard error, each frame's length and each reply's time\n"
    "  --help      show this help and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every request got its reply and the relay ended with status 0\n"
    "  1  the relay could not be started, or ended early or badly, leaving\n"
    "     replies missing\n"
    "  2  a usage error\n";

// Larger than anything the relay sends; a longer header means a broken frame.
constexpr std::uint32_t frame_ceiling = 64u << 20;

struct relay_process {
  pid_t pid = -1;
  unique_fd to;    // its standard input
  unique_fd from;  // its standard output
};

bool start_relay(char** argv, relay_process& relay) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return false;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execv(argv[0], argv);
    std::fprintf(stderr, "corvanthel-client: cannot run %s: %s\n", argv[0],
                 std::strerror(errno));
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  relay.to = unique_fd(in_pipe[1]);
  relay.from = unique_fd(out_pipe[0]);
  if (pid < 0) return false;
  relay.pid = pid;
  return true;
}

// Reads one reply frame. 1: a frame; 0: the relay closed its output at a
// frame boundary; -1: a cut-off or impossible frame.
int read_frame(int fd, std::string& body) {
  std::uint32_t length = 0;
  int got = read_all(fd, &length, sizeof length);
  if (got <= 0) return got;
  if (length > frame_ceiling) return -1;
  body.assign(length, '\0');
  if (length > 0 && read_all(fd, body.data(), length) != 1) return -1;
  return 1;
}

int send_frame(int fd, const std::string& body) {
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  if (write_all(fd, &length, sizeof length) != 0) return -1;
  return write_all(fd, body.data(), body.size());
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  int first = 1;
  bool options_over = false;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--verbose") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[first], "--help") == 0) {
      std::fputs(usage, stdout);
      std::fputs(help, stdout);
      return 0;
    } else if (std::strcmp(argv[first], "--version") == 0) {
      std::printf("corvanthel-client %s\n%s", host_version, host_licence);
      return 0;
    } else if (std::strcmp(argv[first], "--") == 0) {
      ++first;
      options_over = true;
      break;
    } else {
      break;
    }
  }
  if (first >= argc || (!options_over && argv[first][0] == '-')) {
    if (first >= argc)
      std::fputs("corvanthel-client: no RELAY given (see corvanthel-client --help)\n", stderr);
    else
      std::fprintf(stderr, "corvanthel-client: unknown option %s (see corvanthel-client --help)\n",
                   argv[first]);
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);  // a relay that has gone shows as a failed write
  relay_process relay;
  if (!start_relay(argv + first, relay)) {
    std::fprintf(stderr, "corvanthel-client: cannot start %s\n", argv[first]);
    return 1;
  }

  std::size_t sent = 0, answered = 0;
  bool relay_gone = false;
  std::string line, reply;
  while (!relay_gone && std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const std::int64_t started = now_ms();
    if (verbose) std::fprintf(stderr, "-> frame of %zu bytes\n", line.size());
    if (send_frame(relay.to.get(), line) != 0) {
      std::fprintf(stderr, "corvanthel-client: the relay stopped reading\n");
      ++sent;
      relay_gone = true;
      break;
    }
    ++sent;
    int got = read_frame(relay.from.get(), reply);
    if (got != 1) {
      if (got < 0) std::fprintf(stderr, "corvanthel-client: cut-off reply frame\n");
      relay_gone = true;
      break;
    }
    ++answered;
    if (verbose) {
      std::fprintf(stderr, "<- frame of %zu bytes after %lld ms\n", reply.size(),
                   static_cast<long long>(now_ms() - started));
    }
    std::cout << reply << '\n' << std::flush;
  }

  // Input is over: let the relay see its end, and show anything it still says.
  relay.to = unique_fd();
  while (read_frame(relay.from.get(), reply) == 1) {
    std::fprintf(stderr, "corvanthel-client: reply frame with no request pending\n");
    std::cout << reply << '\n' << std::flush;
  }
  relay.from = unique_fd();

  int status = 0;
  while (::waitpid(relay.pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (verbose || !clean_exit) {
    if (WIFEXITED(status)) {
      std::fprintf(stderr, "relay ended with status %d\n", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "relay killed by signal %d\n", WTERMSIG(status));
    }
  }
  if (answered < sent) {
    std::fprintf(stderr, "corvanthel-client: %zu of %zu requests unanswered%s\n",
                 sent - answered, sent,
                 relay_gone ? "; the relay ended, later lines were not sent" : "");
  }
  return answered == sent && clean_exit ? 0 : 1;
}
