// relay_test_daemon [OPTION]...: the test daemon as a process of its own, at
// the relay's endpoint for this environment (XDG_RUNTIME_DIR). The options,
// from the arguments and then from TEST_DAEMON_OPTIONS (split at spaces):
//   --echo           answer {"got":REQUEST}
//   --echo-line      answer the request line itself
//   --half-line      answer the first half of the line, no line feed
//   --reset          reset each connection once the request is in
//   --hold           keep each connection open after answering
//   --large N        answer an N-byte object
//   --reply TEXT     answer TEXT (repeatable: pieces)
//   --quit-after N   end after N request lines, leaving the socket file
//   --count FILE     append a byte to FILE for each request line
//   --log FILE       append "start|listen|accept|request PID MS" lines
//   --lifetime-ms N  end by itself after N ms
// With none of the answers it closes each connection once the request is in.
// Writes nothing to standard output: a launch that could not open /dev/null
// hands it the browser's pipe. Ends on SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/exchange.h"
#include "tests/support/test_daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> options(argv + 1, argv + argc);
  if (const char* more = std::getenv("TEST_DAEMON_OPTIONS")) {
    std::string word;
    for (const char* c = more;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) options.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  }
  int lifetime_ms = 0;
  std::string error;
  std::optional<relay_test::daemon_script> script =
      relay_test::script_from_options(options, lifetime_ms, error);
  if (!script) {
    std::fprintf(stderr, "relay_test_daemon: %s\n", error.c_str());
    return 2;
  }
  relay_test::note_event(script->log_path, "start");
  signal(SIGPIPE, SIG_IGN);
  if (lifetime_ms > 0) {
    // Whole seconds are enough for a daemon nobody stopped.
    alarm(static_cast<unsigned>((lifetime_ms + 999) / 1000));
  }

  char path[endpoint_capacity];
  if (!resolve_endpoint(path)) return 1;
  const std::string dir(path, std::strrchr(path, '/') - path);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return 1;
  unlink(path);

  relay_test::test_daemon daemon(path, *script);
  daemon.join();
  return 0;
}
