// corvanthel [--browser]: the stand-in daemon. Without --browser it serves
// until SIGTERM or SIGINT; with it, as the relay launches it, it also ends
// after CORVANTHEL_IDLE_MS milliseconds (default ten minutes) with no
// connection, so launched daemons do not pile up.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin-daemon/standin.h"

namespace {

constexpr char usage[] =
    "usage: corvanthel [--browser]\n"
    "       corvanthel --help | --version\n";

constexpr char help[] =
    "\n"
    "A stand-in for the corvanthel daemon, for demos, tests and extension\n"
    "development: it answers the relay's one-line requests (ping, echo, open,\n"
    "inspect) on $XDG_RUNTIME_DIR/corvanthel/browser.sock, or on\n"
    "/tmp/corvanthel-$USER/corvanthel/browser.sock without XDG_RUNTIME_DIR.\n"
    "It serves until SIGTERM or SIGINT.\n"
    "\n"
    "  --browser   as the relay launches it: also end after a time without\n"
    "              a connection (ten minutes, or CORVANTHEL_IDLE_MS)\n"
    "  --help      show this and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  ended by SIGTERM, SIGINT or the idle time, or another instance\n"
    "     already serves this user\n"
    "  1  the endpoint could not be set up or served (the reason is on stderr)\n"
    "  2  a usage error\n";

// A positive number of milliseconds from the environment, else fallback.
std::int64_t milliseconds(const char* name, std::int64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0) return fallback;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const standin::start_state start = standin::capture_start(argc, argv);

  bool browser = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--browser") == 0) {
      browser = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      std::fputs(help, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("corvanthel (stand-in) %s\n%s", host_version, host_licence);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else {
      std::fprintf(stderr, "corvanthel: unknown argument %s\n%s", argv[i], usage);
      return 2;
    }
  }

  // Blocked from the start, so a signal that comes while the endpoint is set
  // up is still taken by the loop and the socket removed.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  // A shell's background job starts with SIGINT ignored, which would keep it
  // from ever reaching the loop.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);

  standin::place where;
  std::string message;
  switch (standin::prepare(where, message)) {
    case standin::place_result::taken:
      return 0;  // another daemon serves this user
    case standin::place_result::refused:
      std::fprintf(stderr, "corvanthel: %s\n", message.c_str());
      return 1;
    case standin::place_result::ready:
      break;
  }
  const int status = standin::serve(
      where, start,
      browser ? milliseconds("CORVANTHEL_IDLE_MS", standin::default_idle_ms) : 0);
  // Tests hold the moment between the socket's removal and the lock's release
  // open with CORVANTHEL_EXIT_PAUSE_MS.
  standin::release(where, milliseconds("CORVANTHEL_EXIT_PAUSE_MS", 0));
  return status;
}
