// Preloaded into the relay by the fault tests (LD_PRELOAD): makes the Nth call
// of one function fail with a chosen errno, or move a single byte, and records
// every call it sees, so a test can tell which request and which step a fault
// hit and what the relay did about it.
//
// Settings, from the environment:
//   FAULT_CALL   read write socket connect poll getsockopt malloc realloc fork open
//   FAULT_FD     for read/write: in (fd 0), out (fd 1), sock (any other); default any
//   FAULT_NTH    the first call that fails, counting from 1 (0: count only)
//   FAULT_ERRNO  EINTR EAGAIN EPIPE ENOMEM ECONNREFUSED ECONNRESET EMFILE, or
//                ZERO: read or write returns 0 (end of input; nothing written)
//   FAULT_MODE   once (only the Nth call), persist (every call from the Nth on),
//                short (the Nth call moves one byte), shortall (all from the Nth)
//   FAULT_LIMIT  most failures in persist mode (default: 1000 for EINTR and
//                ZERO, which the relay repeats, else none)
//   FAULT_LOG    file that receives the record
//
// Nothing is counted before the program first reads descriptor 0: the loader,
// libc start-up and the relay's own start-up make calls of their own, and the
// relay's cycle starts with that read. Only the program named corvanthel-relay
// (or its dynamic twin) is affected; a daemon it starts by exec runs untouched.
//
// The library itself never allocates and writes its record with raw calls.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {

enum fn {
  f_none,
  f_read,
  f_write,
  f_socket,
  f_connect,
  f_poll,
  f_getsockopt,
  f_malloc,
  f_realloc,
  f_fork,
  f_open
};
const char* const fn_names[] = {"none",    "read", "write",      "socket",
                                "connect", "poll", "getsockopt", "malloc",
                                "realloc", "fork", "open"};

enum target { t_any, t_in, t_out, t_sock };
const char* const target_names[] = {"-", "in", "out", "sock"};

enum mode { m_once, m_persist, m_short, m_shortall };

struct settings {
  bool enabled = false;
  fn call = f_none;
  target on = t_any;
  long nth = 0;
  int error = 0;
  mode how = m_once;
  long limit = -1;
};

settings cfg;
bool armed = false;
long counted = 0;
long failures = 0;
int log_fd = -1;

// Blocks the relay holds at one time are few; more than this marks the count
// unknown rather than wrong.
constexpr int live_capacity = 256;
void* live[live_capacity];
int live_count = 0;
bool live_overflow = false;

char record[1 << 16];
std::size_t record_used = 0;

long raw_write(int fd, const void* data, std::size_t n) {
  return syscall(SYS_write, fd, data, n);
}

void flush_record() {
  std::size_t at = 0;
  while (log_fd >= 0 && at < record_used) {
    long n = raw_write(log_fd, record + at, record_used - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  record_used = 0;
}

void put(const char* text) {
  std::size_t n = strlen(text);
  if (record_used + n > sizeof record) flush_record();
  if (n > sizeof record) return;
  memcpy(record + record_used, text, n);
  record_used += n;
}

void put_number(long long value) {
  char digits[24];
  int i = sizeof digits - 1;
  digits[i] = '\0';
  bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[--i] = '-';
  put(digits + i);
}

int errno_named(const char* name) {
  struct {
    const char* name;
    int value;
  } const known[] = {{"EINTR", EINTR},
                     {"EAGAIN", EAGAIN},
                     {"EPIPE", EPIPE},
                     {"ENOMEM", ENOMEM},
                     {"ECONNREFUSED", ECONNREFUSED},
                     {"ECONNRESET", ECONNRESET},
                     {"EMFILE", EMFILE},
                     {"ZERO", -1}};
  for (const auto& k : known) {
    if (strcmp(k.name, name) == 0) return k.value;
  }
  return EIO;
}

bool is_relay() {
  char exe[512];
  long n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  return strcmp(base, "corvanthel-relay") == 0 ||
         strcmp(base, "corvanthel-relay-dynamic") == 0;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void configure() {
  if (!is_relay()) return;
  cfg.enabled = true;
  if (const char* call = getenv("FAULT_CALL")) {
    for (int i = 1; i <= f_open; ++i) {
      if (strcmp(call, fn_names[i]) == 0) cfg.call = static_cast<fn>(i);
    }
  }
  if (const char* on = getenv("FAULT_FD")) {
    for (int i = 1; i <= t_sock; ++i) {
      if (strcmp(on, target_names[i]) == 0) cfg.on = static_cast<target>(i);
    }
  }
  if (const char* nth = getenv("FAULT_NTH")) cfg.nth = strtol(nth, nullptr, 10);
  if (const char* error = getenv("FAULT_ERRNO")) cfg.error = errno_named(error);
  if (const char* how = getenv("FAULT_MODE")) {
    if (strcmp(how, "persist") == 0) cfg.how = m_persist;
    if (strcmp(how, "short") == 0) cfg.how = m_short;
    if (strcmp(how, "shortall") == 0) cfg.how = m_shortall;
  }
  cfg.limit = cfg.error == EINTR || cfg.error == -1 ? 1000 : -1;
  if (const char* limit = getenv("FAULT_LIMIT")) cfg.limit = strtol(limit, nullptr, 10);
  if (const char* path = getenv("FAULT_LOG")) {
    using open_fn = int (*)(const char*, int, ...);
    open_fn real_open = next<open_fn>("open");
    log_fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
}

// Whether this call is to fail (1), to move one byte (2) or to pass (0).
int decide(fn f, target t) {
  if (!armed || f != cfg.call || cfg.nth <= 0) return 0;
  if (cfg.on != t_any && t != cfg.on) return 0;
  long index = ++counted;
  if (index < cfg.nth) return 0;
  if ((cfg.how == m_once || cfg.how == m_short) && index != cfg.nth) return 0;
  if (cfg.limit >= 0 && failures >= cfg.limit) return 0;
  ++failures;
  return (cfg.how == m_short || cfg.how == m_shortall) ? 2 : 1;
}

// One line per call seen once armed: function, descriptor class, size asked,
// result, and "F" when the call was made to fail or to fall short.
void note(fn f, target t, long long asked, long long result, int verdict) {
  if (!armed || !cfg.enabled) return;
  put(fn_names[f]);
  put(" ");
  put(target_names[t]);
  put(" ");
  put_number(asked);
  put(" ");
  put_number(result);
  put(verdict == 0 ? "\n" : " F\n");
}

target class_of(int fd) {
  if (fd == 0) return t_in;
  if (fd == 1) return t_out;
  return t_sock;
}

// The shape of the plain wrappers: the decision, then the failure or the real
// call (told whether to move one byte only), then the note, with errno as the
// call left it. Given may_end, the error "end" (-1) returns 0 instead.
template <typename Call>
auto wrapped(fn f, target t, long long asked, bool may_end, Call call)
    -> decltype(call(false)) {
  const int verdict = decide(f, t);
  decltype(call(false)) r;
  if (verdict == 1 && may_end && cfg.error == -1) {
    r = 0;
  } else if (verdict == 1) {
    r = -1;
    errno = cfg.error;
  } else {
    r = call(verdict == 2);
  }
  const int saved = errno;
  note(f, t, asked, r, verdict);
  errno = saved;
  return r;
}

void live_add(void* p) {
  if (p == nullptr) return;
  if (live_count == live_capacity) {
    live_overflow = true;
    return;
  }
  live[live_count++] = p;
}

bool live_remove(void* p) {
  for (int i = 0; i < live_count; ++i) {
    if (live[i] == p) {
      live[i] = live[--live_count];
      return true;
    }
  }
  return false;
}

// At exit: the descriptors still open, other than 0, 1 and 2, and the blocks
// allocated once armed that were never released.
__attribute__((destructor)) void report() {
  if (!cfg.enabled || !armed) return;
  put("exit fds=");
  long dir =
      syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int open_count = 0;
  if (dir >= 0) {
    alignas(8) char entries[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* e = reinterpret_cast<struct dirent64*>(entries + at);
        at += e->d_reclen;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        long fd = strtol(e->d_name, nullptr, 10);
        if (fd <= 2 || fd == dir || fd == log_fd) continue;
        if (open_count++ > 0) put(",");
        put_number(fd);
      }
    }
    syscall(SYS_close, dir);
  } else {
    put("?");
  }
  if (open_count == 0) put("none");
  put(" live=");
  if (live_overflow) {
    put("?");
  } else {
    put_number(live_count);
  }
  put("\n");
  flush_record();
  if (log_fd >= 0) syscall(SYS_close, log_fd);
  log_fd = -1;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  using read_fn = ssize_t (*)(int, void*, size_t);
  static read_fn real = next<read_fn>("read");
  if (fd == 0 && cfg.enabled) armed = true;
  return wrapped(
      f_read, class_of(fd), static_cast<long long>(count), true,
      [&](bool cut) { return real(fd, buffer, cut && count > 1 ? 1 : count); });
}

ssize_t write(int fd, const void* data, size_t count) {
  using write_fn = ssize_t (*)(int, const void*, size_t);
  static write_fn real = next<write_fn>("write");
  return wrapped(f_write, class_of(fd), static_cast<long long>(count), true,
                 [&](bool cut) { return real(fd, data, cut && count > 1 ? 1 : count); });
}

int socket(int domain, int type, int protocol) {
  using socket_fn = int (*)(int, int, int);
  static socket_fn real = next<socket_fn>("socket");
  return wrapped(f_socket, t_any, 0, false,
                 [&](bool) { return real(domain, type, protocol); });
}

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  using connect_fn = int (*)(int, const struct sockaddr*, socklen_t);
  static connect_fn real = next<connect_fn>("connect");
  return wrapped(f_connect, t_any, length, false,
                 [&](bool) { return real(fd, address, length); });
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
  using poll_fn = int (*)(struct pollfd*, nfds_t, int);
  static poll_fn real = next<poll_fn>("poll");
  return wrapped(f_poll, t_any, timeout, false,
                 [&](bool) { return real(fds, count, timeout); });
}

int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  using getsockopt_fn = int (*)(int, int, int, void*, socklen_t*);
  static getsockopt_fn real = next<getsockopt_fn>("getsockopt");
  return wrapped(f_getsockopt, t_any, name, false,
                 [&](bool) { return real(fd, level, name, value, length); });
}

pid_t fork() {
  using fork_fn = pid_t (*)();
  static fork_fn real = next<fork_fn>("fork");
  int verdict = decide(f_fork, t_any);
  // Each process writes its own lines at once: a child leaves by _exit or
  // exec and never flushes.
  flush_record();
  pid_t r;
  if (verdict == 1) {
    r = -1;
    errno = cfg.error;
  } else {
    r = real();
  }
  int saved = errno;
  if (r != 0) {
    note(f_fork, t_any, 0, r, verdict);
    flush_record();
  }
  errno = saved;
  return r;
}

int open(const char* path, int flags, ...) {
  using open_fn = int (*)(const char*, int, ...);
  static open_fn real = next<open_fn>("open");
  mode_t permissions = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    permissions = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  int r = wrapped(f_open, t_any, flags, false,
                  [&](bool) { return real(path, flags, permissions); });
  int saved = errno;
  flush_record();
  errno = saved;
  return r;
}

void* malloc(size_t size) {
  int verdict = decide(f_malloc, t_any);
  void* p = verdict == 1 ? nullptr : __libc_malloc(size);
  if (verdict == 1) errno = ENOMEM;
  if (armed && cfg.enabled) {
    int saved = errno;
    live_add(p);
    note(f_malloc, t_any, static_cast<long long>(size), p != nullptr, verdict);
    errno = saved;
  }
  return p;
}

void* realloc(void* old, size_t size) {
  int verdict = decide(f_realloc, t_any);
  void* p = verdict == 1 ? nullptr : __libc_realloc(old, size);
  if (verdict == 1) errno = ENOMEM;
  if (armed && cfg.enabled) {
    int saved = errno;
    if (p != nullptr) {
      if (old == nullptr || live_remove(old)) live_add(p);
    }
    note(f_realloc, t_any, static_cast<long long>(size), p != nullptr, verdict);
    errno = saved;
  }
  return p;
}

void free(void* p) {
  if (armed && p != nullptr) live_remove(p);
  __libc_free(p);
}

}  // extern "C"
