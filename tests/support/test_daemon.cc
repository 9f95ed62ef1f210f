#include "tests/support/test_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/socket.h"
#include "tests/support/waits.h"

namespace relay_test {

namespace {

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void note_event(const std::string& path, const char* event) {
  if (path.empty()) return;
  char line[96];
  int n = std::snprintf(line, sizeof line, "%s %d %lld\n", event,
                        static_cast<int>(getpid()), static_cast<long long>(clock_ms()));
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  if (n > 0 && ::write(fd.get(), line, static_cast<std::size_t>(n)) != n) {
    // A lost line shows in the test as a missing event.
  }
}

std::vector<std::int64_t> logged_events(const std::string& path, const char* event) {
  std::vector<std::int64_t> times;
  std::ifstream in(path);
  std::string word;
  long pid;
  long long ms;
  while (in >> word >> pid >> ms) {
    if (word == event) times.push_back(ms);
  }
  return times;
}

test_daemon::test_daemon(const std::string& socket_path, daemon_script script)
    : socket_path_(socket_path), script_(std::move(script)) {
  pipe_ends stop = open_pipe();
  if (!stop.read_end.valid()) std::abort();
  stop_read_ = std::move(stop.read_end);
  stop_write_ = std::move(stop.write_end);
  if (!script_.count_path.empty()) {
    count_fd_ = unique_fd(::open(script_.count_path.c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!count_fd_.valid()) std::abort();
  }
  if (!script_.listen) return;
  if (!script_.accept) {
    // A backlog of 0 lets one connection wait; the next finds the queue full.
    listener_ = listen_at(socket_path_, 0);
    if (!listener_.valid()) std::abort();
    for (int i = 0; i < 64; ++i) {
      unique_fd fd = connect_to(socket_path_, true);
      if (!fd.valid()) break;
      fillers_.push_back(std::move(fd));
    }
    note_event(script_.log_path, "listen");
    return;
  }
  if (script_.listen_after_ms == 0) {
    listener_ = listen_at(socket_path_, 128);
    if (!listener_.valid()) std::abort();
    note_event(script_.log_path, "listen");
  }
  thread_ = std::thread([this] { serve(); });
}

test_daemon::~test_daemon() {
  if (write(stop_write_.get(), "x", 1) != 1) std::abort();
  if (thread_.joinable()) thread_.join();
  fillers_.clear();
  listener_ = unique_fd();
}

std::vector<arrival> test_daemon::arrivals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

int test_daemon::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void test_daemon::join() {
  if (thread_.joinable()) {
    thread_.join();
    return;
  }
  for (;;) ::pause();
}

bool test_daemon::wait_readable(int fd, short events) {
  for (;;) {
    pollfd ready[2] = {{stop_read_.get(), POLLIN, 0}, {fd, events, 0}};
    int n = poll(ready, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ready[0].revents != 0) return false;
    if (ready[1].revents != 0) return true;
  }
}

void test_daemon::serve() {
  if (!listener_.valid()) {
    pollfd stop{stop_read_.get(), POLLIN, 0};
    if (poll(&stop, 1, script_.listen_after_ms) != 0) return;
    listener_ = listen_at(socket_path_, 128);
    if (!listener_.valid()) std::abort();
    note_event(script_.log_path, "listen");
  }
  while (wait_readable(listener_.get(), POLLIN)) {
    if (script_.accept_after_ms > 0) {
      // Until then the relay's writes go only as far as its socket buffer.
      pollfd stop{stop_read_.get(), POLLIN, 0};
      if (poll(&stop, 1, script_.accept_after_ms) != 0) return;
    }
    unique_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    note_event(script_.log_path, "accept");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    serve_connection(fd.get());
    fd = unique_fd();
    if (script_.quit_after > 0 &&
        static_cast<int>(arrivals().size()) >= script_.quit_after) {
      // Gone as a killed daemon is: the socket stays, nobody listens.
      listener_ = unique_fd();
      return;
    }
  }
}

// Reads up to the first line feed; line holds what came before it. False
// when the relay closed or failed first.
bool test_daemon::read_line(int fd, std::string& line) {
  char buffer[65536];
  for (;;) {
    if (!wait_readable(fd, POLLIN)) return false;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the relay gave up before its line feed
    line.append(buffer, static_cast<std::size_t>(n));
    std::size_t end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      return true;
    }
  }
}

// Peeks until the line feed is in, then reads only what comes before it.
bool test_daemon::read_all_but_line_feed(int fd, std::string& line) {
  std::string seen(1 << 20, '\0');
  for (;;) {
    if (!wait_readable(fd, POLLIN)) return false;
    ssize_t n = recv(fd, seen.data(), seen.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const void* lf = std::memchr(seen.data(), '\n', static_cast<std::size_t>(n));
    if (lf == nullptr) {
      if (static_cast<std::size_t>(n) == seen.size()) {
        // The window is full: take it and look further.
        if (read(fd, seen.data(), seen.size()) != n) return false;
        line.append(seen.data(), static_cast<std::size_t>(n));
      } else {
        usleep(1000);
      }
      continue;
    }
    const std::size_t keep =
        static_cast<std::size_t>(static_cast<const char*>(lf) - seen.data());
    if (keep > 0 && read(fd, seen.data(), keep) != static_cast<ssize_t>(keep))
      return false;
    line.append(seen.data(), keep);
    return true;
  }
}

void test_daemon::serve_connection(int fd) {
  std::string line;
  if (script_.read_request) {
    if (!(script_.reset ? read_all_but_line_feed(fd, line) : read_line(fd, line))) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.push_back({line, clock_ms()});
    }
    note_event(script_.log_path, "request");
    if (count_fd_.valid() && ::write(count_fd_.get(), "x", 1) != 1) std::abort();
  }
  if (script_.reset) {
    linger abrupt{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    return;
  }

  std::vector<std::string> pieces = script_.pieces;
  if (script_.echo) pieces = {"{\"got\":" + line + "}\n"};
  if (script_.echo_line) pieces = {line + "\n"};
  if (script_.half_line) pieces = {line.substr(0, line.size() / 2)};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0 && script_.piece_gap_ms > 0)
      usleep(static_cast<useconds_t>(script_.piece_gap_ms) * 1000);
    if (!send_all(fd, pieces[i])) return;
  }
  if (!script_.hold) return;

  // Held open until the relay closes its end (seen as a hang-up, or as the
  // end of the stream when we read).
  char sink[65536];
  while (wait_readable(fd, script_.read_request ? POLLIN : 0)) {
    if (!script_.read_request) return;
    ssize_t n = read(fd, sink, sizeof sink);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

foreign_listener::foreign_listener(const std::string& socket_path) {
  pipe_ends ready = open_pipe(), report = open_pipe();
  if (!ready.read_end.valid() || !report.read_end.valid()) std::abort();
  const unix_address address = unix_address_of(socket_path);

  child_ = fork();
  if (child_ < 0) std::abort();
  if (child_ == 0) {
    // Only plain system calls from here on: the parent may have threads.
    ready.read_end = unique_fd();
    report.read_end = unique_fd();
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || bind(fd.get(), address.get(), address.length) != 0 ||
        listen(fd.get(), 16) != 0) {
      _exit(1);
    }
    if (write(ready.write_end.get(), "r", 1) != 1) _exit(1);
    for (;;) {
      unique_fd conn(accept(fd.get(), nullptr, nullptr));
      if (!conn.valid()) continue;
      std::int64_t bytes = 0;
      char buffer[4096];
      ssize_t n;
      while ((n = read(conn.get(), buffer, sizeof buffer)) != 0) {
        if (n > 0)
          bytes += n;
        else if (errno != EINTR)
          break;
      }
      conn = unique_fd();
      if (write(report.write_end.get(), &bytes, sizeof bytes) != sizeof bytes) _exit(1);
    }
  }
  ready.write_end = unique_fd();
  report.write_end = unique_fd();
  report_ = std::move(report.read_end);
  pollfd wait_ready{ready.read_end.get(), POLLIN, 0};
  char byte = 0;
  ready_ = poll(&wait_ready, 1, 5000) == 1 && read(ready.read_end.get(), &byte, 1) == 1;
}

foreign_listener::~foreign_listener() {
  kill(child_, SIGKILL);
  waitpid(child_, nullptr, 0);
}

std::vector<std::int64_t> foreign_listener::ended_connections(int count, int timeout_ms) {
  std::int64_t deadline = clock_ms() + timeout_ms;
  while (static_cast<int>(ended_.size()) < count) {
    std::int64_t bytes = 0;
    if (read_by(report_.get(), reinterpret_cast<char*>(&bytes), sizeof bytes, deadline) !=
        sizeof bytes) {
      break;
    }
    ended_.push_back(bytes);
  }
  return ended_;
}

std::optional<daemon_script> script_from_options(const std::vector<std::string>& options,
                                                 int& lifetime_ms, std::string& error) {
  daemon_script script;
  lifetime_ms = 0;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& o = options[i];
    const bool has_value = i + 1 < options.size();
    if (o == "--browser") {
      // As the relay launches a daemon: nothing to do.
    } else if (o == "--echo") {
      script.echo = true;
    } else if (o == "--echo-line") {
      script.echo_line = true;
    } else if (o == "--half-line") {
      script.half_line = true;
    } else if (o == "--reset") {
      script.reset = true;
    } else if (o == "--hold") {
      script.hold = true;
    } else if (o == "--large" && has_value) {
      const std::size_t size = std::strtoul(options[++i].c_str(), nullptr, 10);
      if (size < 10) {
        error = "--large needs a size of at least 10";
        return std::nullopt;
      }
      script.pieces = {"{\"big\":\"" + std::string(size - 10, 'b') + "\"}\n"};
    } else if (o == "--reply" && has_value) {
      script.pieces.push_back(options[++i]);
    } else if (o == "--quit-after" && has_value) {
      script.quit_after = std::atoi(options[++i].c_str());
    } else if (o == "--count" && has_value) {
      script.count_path = options[++i];
    } else if (o == "--log" && has_value) {
      script.log_path = options[++i];
    } else if (o == "--lifetime-ms" && has_value) {
      lifetime_ms = std::atoi(options[++i].c_str());
    } else {
      error = "option not understood: " + o;
      return std::nullopt;
    }
  }
  return script;
}

}  // namespace relay_test
