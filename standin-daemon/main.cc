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

std::int64_t idle_time() {
  const char* text = std::getenv("CORVANTHEL_IDLE_MS");
  if (text == nullptr || text[0] == '\0') return standin::default_idle_ms;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value <= 0) return standin::default_idle_ms;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const standin::start_state start = standin::capture_start(argc, argv);

  bool browser = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--browser") == 0) {
      browser = true;
    } else {
      std::fprintf(stderr, "usage: corvanthel [--browser]\n");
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
  return standin::serve(where, start, browser ? idle_time() : 0);
}
