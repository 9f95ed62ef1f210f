// The endpoint on disk: the directories, the lock and the listening socket.
//
// The socket lives in a directory of its own, private to the user. Several
// relays may start the daemon at the same moment, so the lock is taken before
// the socket is touched; whoever holds it owns the socket path.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/exchange.h"
#include "daemon/unix_socket.h"
#include "standin-daemon/standin.h"

namespace standin {
namespace {

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Makes dir (mode 0700) if it is missing, then insists that it is a real
// directory of our own. Returns the empty text when it is fit for use.
std::string own_directory(const std::string& dir, bool check) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failed("cannot create", dir);
  if (!check) return std::string();
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return failed("cannot examine", dir);
  if (S_ISLNK(info.st_mode)) return dir + " is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return dir + " is not a directory";
  if (info.st_uid != ::geteuid()) return dir + " is not owned by this user";
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return failed("cannot restrict", dir);
  }
  return std::string();
}

enum class leftover { none, live, stale, foreign };

// What sits at the socket path. A socket is stale when no relay could reach
// a daemon on it; one that cannot be asked is left alone.
leftover examine(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return leftover::none;
  if (!S_ISSOCK(info.st_mode)) return leftover::foreign;
  return listener_at(path.c_str()) == listener::absent ? leftover::stale : leftover::live;
}

}  // namespace

place_result prepare(place& out, std::string& message) {
  char path[endpoint_capacity];
  if (!resolve_endpoint(path)) {
    message = "socket path too long";
    return place_result::refused;
  }
  out.socket_path = path;
  if (out.socket_path.size() >= socket_path_capacity) {
    message = "socket path too long for a socket: " + out.socket_path;
    return place_result::refused;
  }

  const std::string dir = parent_of(out.socket_path);
  // The session's runtime directory is the system's to vouch for; the
  // fallback under /tmp is a name anyone could have taken first.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const bool fallback = runtime_dir == nullptr || runtime_dir[0] == '\0';
  message = own_directory(parent_of(dir), fallback);
  if (message.empty()) message = own_directory(dir, true);
  if (!message.empty()) return place_result::refused;

  const std::string lock_path = dir + "/lock";
  out.lock = unique_fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.lock.valid()) {
    message = failed("cannot open", lock_path);
    return place_result::refused;
  }
  // A holder that listens serves; one that does not yet, or no more, is
  // starting or leaving, and the lock is worth a short wait: a daemon that
  // gave up while an idle one was leaving would leave its relay with none.
  const std::int64_t give_up = now_ms() + lock_wait_ms;
  while (::flock(out.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      message = failed("cannot lock", lock_path);
      return place_result::refused;
    }
    if (examine(out.socket_path) == leftover::live || now_ms() >= give_up) {
      return place_result::taken;
    }
    pause_ms(10);
  }

  switch (examine(out.socket_path)) {
    case leftover::live:
      return place_result::taken;
    case leftover::foreign:
      message = out.socket_path + " exists and is not a socket";
      return place_result::refused;
    case leftover::stale:
      if (::unlink(out.socket_path.c_str()) != 0 && errno != ENOENT) {
        message = failed("cannot remove", out.socket_path);
        return place_result::refused;
      }
      break;
    case leftover::none:
      break;
  }

  out.listener =
      unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!out.listener.valid()) {
    message = failed("cannot create a socket for", out.socket_path);
    return place_result::refused;
  }
  sockaddr_un address;
  unix_address(out.socket_path.c_str(), out.socket_path.size(), address);
  mode_t mask = ::umask(077);
  int bound = ::bind(out.listener.get(), reinterpret_cast<const sockaddr*>(&address),
                     unix_address_length);
  ::umask(mask);
  if (bound != 0) {
    message = failed("cannot bind", out.socket_path);
    return place_result::refused;
  }
  if (::listen(out.listener.get(), SOMAXCONN) != 0) {
    message = failed("cannot listen on", out.socket_path);
    ::unlink(out.socket_path.c_str());
    return place_result::refused;
  }
  return place_result::ready;
}

void release(place& where, std::int64_t pause) {
  where.listener = unique_fd();
  ::unlink(where.socket_path.c_str());
  if (pause > 0) pause_ms(static_cast<std::int32_t>(pause));
  where.lock = unique_fd();
}

}  // namespace standin
