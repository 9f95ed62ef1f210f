#include "tests/blackbox/fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tests/blackbox/relay_process.h"

namespace blackbox {

namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of 108 bytes fills the field without its zero byte; Linux takes it.
  std::memcpy(address.sun_path, path.c_str(),
              std::min(path.size() + 1, sizeof address.sun_path));
  return address;
}

int listen_at(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address = address_of(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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

fake_daemon::fake_daemon(const std::string& socket_path, daemon_script script)
    : socket_path_(socket_path), script_(std::move(script)) {
  if (pipe2(stop_, O_CLOEXEC) != 0) std::abort();
  if (!script_.listen) return;
  if (!script_.accept) {
    // A backlog of 0 lets one connection wait; the next finds the queue full.
    listener_ = listen_at(socket_path_, 0);
    if (listener_ < 0) std::abort();
    for (int i = 0; i < 64; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un address = address_of(socket_path_);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    return;
  }
  if (script_.listen_after_ms == 0) {
    listener_ = listen_at(socket_path_, 16);
    if (listener_ < 0) std::abort();
  }
  thread_ = std::thread([this] { serve(); });
}

fake_daemon::~fake_daemon() {
  if (write(stop_[1], "x", 1) != 1) std::abort();
  if (thread_.joinable()) thread_.join();
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
  close(stop_[0]);
  close(stop_[1]);
}

std::vector<arrival> fake_daemon::arrivals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

int fake_daemon::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool fake_daemon::wait_readable(int fd, short events) {
  for (;;) {
    pollfd ready[2] = {{stop_[0], POLLIN, 0}, {fd, events, 0}};
    int n = poll(ready, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || ready[0].revents != 0) return false;
    if (ready[1].revents != 0) return true;
  }
}

void fake_daemon::serve() {
  if (listener_ < 0) {
    pollfd stop{stop_[0], POLLIN, 0};
    if (poll(&stop, 1, script_.listen_after_ms) != 0) return;
    listener_ = listen_at(socket_path_, 16);
    if (listener_ < 0) std::abort();
  }
  while (wait_readable(listener_, POLLIN)) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    serve_connection(fd);
    close(fd);
  }
}

void fake_daemon::serve_connection(int fd) {
  std::string line;
  if (script_.read_request) {
    char buffer[65536];
    for (;;) {
      if (!wait_readable(fd, POLLIN)) return;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the relay gave up before its line feed
      line.append(buffer, static_cast<std::size_t>(n));
      std::size_t end = line.find('\n');
      if (end != std::string::npos) {
        line.resize(end);
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.push_back({line, clock_ms()});
  }

  std::vector<std::string> pieces = script_.pieces;
  if (script_.echo) pieces = {"{\"got\":" + line + "}\n"};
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
  int ready[2], report[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) std::abort();
  sockaddr_un address = address_of(socket_path);

  child_ = fork();
  if (child_ < 0) std::abort();
  if (child_ == 0) {
    // Only plain system calls from here on: the parent may have threads.
    close(ready[0]);
    close(report[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
      _exit(1);
    }
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) {
      int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) continue;
      std::int64_t bytes = 0;
      char buffer[4096];
      ssize_t n;
      while ((n = read(conn, buffer, sizeof buffer)) != 0) {
        if (n > 0)
          bytes += n;
        else if (errno != EINTR)
          break;
      }
      close(conn);
      if (write(report[1], &bytes, sizeof bytes) != sizeof bytes) _exit(1);
    }
  }
  close(ready[1]);
  close(report[1]);
  report_ = report[0];
  pollfd wait_ready{ready[0], POLLIN, 0};
  char byte = 0;
  ready_ = poll(&wait_ready, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
}

foreign_listener::~foreign_listener() {
  kill(child_, SIGKILL);
  waitpid(child_, nullptr, 0);
  close(report_);
}

std::vector<std::int64_t> foreign_listener::ended_connections(int count, int timeout_ms) {
  std::int64_t deadline = clock_ms() + timeout_ms;
  while (static_cast<int>(ended_.size()) < count) {
    std::int64_t remaining = deadline - clock_ms();
    if (remaining <= 0) break;
    pollfd ready{report_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(remaining)) != 1) break;
    std::int64_t bytes = 0;
    if (read(report_, &bytes, sizeof bytes) != sizeof bytes) break;
    ended_.push_back(bytes);
  }
  return ended_;
}

}  // namespace blackbox
