// corvanthel [--browser] [--log FILE|-] [--script FILE] [--step STEP]...: the
// stand-in daemon. Without --browser it serves until SIGTERM or SIGINT; with
// it, as the relay launches it, it also ends after CORVANTHEL_IDLE_MS
// milliseconds (default ten minutes) with no connection, so launched daemons
// do not pile up. --log shows the traffic; a script of replies rehearses what
// the relay answers when the daemon is slow, silent or odd.
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/unix_socket.h"
#include "standin-daemon/standin.h"

namespace {

constexpr char usage[] =
    "usage: corvanthel [--browser] [--log FILE|-] [--script FILE] [--step STEP]...\n"
    "       corvanthel --help | --version\n";

constexpr char help[] =
    "\n"
    "A stand-in for the corvanthel daemon, for demos, tests and extension\n"
    "development: it answers the relay's one-line requests (ping, echo, open,\n"
    "inspect) on $XDG_RUNTIME_DIR/corvanthel/browser.sock, or on\n"
    "/tmp/corvanthel-$USER/corvanthel/browser.sock without XDG_RUNTIME_DIR.\n"
    "It serves until SIGTERM or SIGINT.\n"
    "\n"
    "  --browser      as the relay launches it: also end after a time without\n"
    "                 a connection (ten minutes, or CORVANTHEL_IDLE_MS)\n"
    "  --log FILE|-   show each request and reply line, with the time and the\n"
    "                 peer's pid, in FILE (appended to; created mode 0600) or,\n"
    "                 for -, on standard output; a text of more than 1000 bytes\n"
    "                 is cut there and ends in \" ... [N bytes]\"\n"
    "  --script FILE  reply to the requests, in turn, as FILE's lines say\n"
    "  --step STEP    one more such line, after the script's (repeatable)\n"
    "  --help         show this and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "A script has one step a line, for one request each (# starts a comment):\n"
    "  answer         the usual reply\n"
    "  reply TEXT     TEXT as the reply line, as it stands\n"
    "  bytes N        a reply object of exactly N bytes (20 to 9000000)\n"
    "  close          close without a reply: the relay tries again (3 tries in\n"
    "                 all, each taking a step), then says \"notrunning\"\n"
    "  silent         take the request, send nothing: the relay says \"busy\"\n"
    "                 after 9 s\n"
    "  wait MS STEP   STEP (not silent) after MS milliseconds (up to 20000);\n"
    "                 9000 or more and the relay has already said \"busy\"\n"
    "  loop           start over from the first step (the last line only)\n"
    "When the steps run out the usual replies follow.\n"
    "\n"
    "Exit status:\n"
    "  0  ended by SIGTERM, SIGINT or the idle time, or another instance\n"
    "     already serves this user (given neither --log nor a script)\n"
    "  1  the endpoint or the log could not be set up or served, or another\n"
    "     instance serves and would not log or follow the script (the reason\n"
    "     is on stderr)\n"
    "  2  a usage error, or a script that cannot be read or is not of the\n"
    "     grammar above\n";

// The pid of the daemon listening at path, 0 when none can be asked.
long serving_pid(const std::string& path) {
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  if (!fd.valid() || !unix_address(path.c_str(), path.size(), address)) return 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                unix_address_length) != 0) {
    return 0;
  }
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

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
  std::string log_target;
  standin::serving how;
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    const bool takes_value = std::strcmp(option, "--log") == 0 ||
                             std::strcmp(option, "--script") == 0 ||
                             std::strcmp(option, "--step") == 0;
    if (takes_value && i + 1 == argc) {
      std::fprintf(stderr, "corvanthel: %s needs a value (see corvanthel --help)\n", option);
      return 2;
    }
    std::string message;
    if (std::strcmp(option, "--browser") == 0) {
      browser = true;
    } else if (std::strcmp(option, "--log") == 0) {
      log_target = argv[++i];
      if (log_target.empty()) {
        std::fprintf(stderr, "corvanthel: --log needs a file, or - for standard output\n");
        return 2;
      }
    } else if (std::strcmp(option, "--script") == 0) {
      if (!standin::read_script(how.replies, argv[++i], message)) {
        std::fprintf(stderr, "corvanthel: --script %s\n", message.c_str());
        return 2;
      }
    } else if (std::strcmp(option, "--step") == 0) {
      const char* line = argv[++i];
      if (std::strchr(line, '\n') != nullptr) message = "a step is one line";
      if (!message.empty() || !standin::add_step(how.replies, line, message)) {
        std::fprintf(stderr, "corvanthel: --step \"%s\": %s\n",
                     standin::log_text(line).c_str(), message.c_str());
        return 2;
      }
    } else if (std::strcmp(option, "--help") == 0) {
      std::fputs(usage, stdout);
      std::fputs(help, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (std::strcmp(option, "--version") == 0) {
      std::printf("corvanthel (stand-in) %s\n%s", host_version, host_licence);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else {
      std::fprintf(stderr, "corvanthel: unknown argument %s (see corvanthel --help)\n", option);
      return 2;
    }
  }
  ::tzset();  // the log's local time, read once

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
      // Another daemon serves this user. Asked for a log or a script, saying
      // nothing would leave the developer watching the wrong one.
      if (!log_target.empty() || !how.replies.steps.empty()) {
        const long pid = serving_pid(where.socket_path);
        std::fprintf(stderr,
                     "corvanthel: another instance already serves %s; stop it first%s%s\n",
                     where.socket_path.c_str(), pid > 0 ? ": kill " : "",
                     pid > 0 ? std::to_string(pid).c_str() : "");
        return 1;
      }
      return 0;
    case standin::place_result::refused:
      std::fprintf(stderr, "corvanthel: %s\n", message.c_str());
      return 1;
    case standin::place_result::ready:
      break;
  }
  // Once the endpoint is ours: a second instance leaves the log alone.
  if (!log_target.empty() && !how.log.open(log_target, message)) {
    std::fprintf(stderr, "corvanthel: %s\n", message.c_str());
    standin::release(where, 0);
    return 1;
  }
  how.idle_ms = browser ? milliseconds("CORVANTHEL_IDLE_MS", standin::default_idle_ms) : 0;
  const int status = standin::serve(where, start, how);
  // Tests hold the moment between the socket's removal and the lock's release
  // open with CORVANTHEL_EXIT_PAUSE_MS.
  standin::release(where, milliseconds("CORVANTHEL_EXIT_PAUSE_MS", 0));
  return status;
}
