#include "tools/register/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "tools/register/host.h"
#include "tools/register/trust.h"

namespace {

constexpr std::size_t record_limit = 64 * 1024;

std::string failed(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// ".NAME.XXXXXXXXXXXXXXXX": 64 random bits, so no one can guess it ahead.
bool random_name(const std::string& name, std::string& out) {
  unsigned char bits[8];
  if (getrandom(bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return false;
  static constexpr char hex[] = "0123456789abcdef";
  out = "." + name + ".";
  for (unsigned char b : bits) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return true;
}

// Whether folder is dir or lies above it.
bool holds(const std::string& folder, const std::string& dir) {
  if (folder == dir) return true;
  if (folder.empty() || folder.size() >= dir.size()) return false;
  return dir.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || dir[folder.size()] == '/');
}

// "/a/b/c" -> "c".
std::string name_of(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens folder dir: by the confined walk, or as a path. 0 or an errno.
int open_folder(const std::string& dir, const untrusted_root& confine, unique_fd& folder) {
  if (!confine.empty()) return open_below(confine, dir, folder);
  folder = unique_fd(open(dir.c_str(), folder_flags));
  return folder.valid() ? 0 : errno;
}

std::string open_failure(int error, const std::string& dir, const untrusted_root& confine) {
  std::string why = walk_refusal(error, dir, confine);
  if (!why.empty()) return why;
  errno = error;
  return failed("cannot open the folder");
}

}  // namespace

namespace {

// Opens the folder name in current, without following a link; with made, a
// missing one is made first (mode) and where recorded in made. 0 or the errno.
int open_step(int current, const std::string& name, const std::string& where,
              std::vector<std::string>* made, mode_t mode, unique_fd& next) {
  if (name.empty() || name == "." || name == "..") return ELOOP;
  int fd = openat(current, name.c_str(), folder_flags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && made != nullptr) {
    if (mkdirat(current, name.c_str(), mode) != 0) return errno;
    made->push_back(where);
    fd = openat(current, name.c_str(), folder_flags | O_NOFOLLOW);
    // The umask narrowed it; the mode is set through the folder itself.
    if (fd >= 0 && fchmod(fd, mode) != 0) {
      const int error = errno;
      close(fd);
      return error;
    }
  }
  if (fd < 0) return errno == ENOTDIR ? ELOOP : errno;
  next = unique_fd(fd);
  return 0;
}

}  // namespace

int open_below(const untrusted_root& confine, const std::string& dir, unique_fd& folder,
               std::string* at, std::vector<std::string>* made, mode_t mode) {
  std::string where = confine;
  auto fault = [&](int error) {
    if (at != nullptr) *at = where;
    return error;
  };
  if (!holds(confine, dir)) return fault(EXDEV);
  unique_fd current(open(confine.c_str(), folder_flags));
  if (!current.valid()) return fault(errno);
  for (std::size_t from = confine.size(); from < dir.size();) {
    std::size_t to = dir.find('/', from + 1);
    if (to == std::string::npos) to = dir.size();
    const std::string name = dir.substr(from + 1, to - from - 1);
    where = dir.substr(0, to);
    from = to;
    unique_fd next;
    if (int error = open_step(current.get(), name, where, made, mode, next); error != 0)
      return fault(error);
    current = std::move(next);
  }
  folder = std::move(current);
  return 0;
}

std::string walk_refusal(int error, const std::string& at, const untrusted_root& confine) {
  if (error == 0 || error == ENOENT || confine.empty()) return "";
  if (error == ELOOP)
    return at + " is a symbolic link or not a folder, in " + confine +
           ", which its sandbox can write";
  if (error == EXDEV) return at + " is not in " + confine;
  return at + " cannot be opened: " + std::strerror(error);
}

std::string write_atomically(const std::string& dir, const std::string& name,
                             std::string_view bytes, mode_t mode,
                             const untrusted_root& confine) {
  unique_fd folder;
  if (int error = open_folder(dir, confine, folder); error != 0)
    return open_failure(error, dir, confine);
  std::string temporary;
  unique_fd file;
  for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    if (!random_name(name, temporary)) return failed("no random name");
    file = unique_fd(openat(folder.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() && errno != EEXIST) return failed("cannot create a new file");
  }
  if (!file.valid()) return "cannot create a new file: every name taken";
  std::string why;
  if (fchmod(file.get(), mode) != 0) {
    why = failed("cannot set its mode");
  } else if (!bytes.empty() && write_all(file.get(), bytes.data(), bytes.size()) != 0) {
    why = failed("cannot write it");
  } else if (fsync(file.get()) != 0) {
    why = failed("cannot sync it");
  } else if (renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    why = failed("cannot rename it into place");
  }
  if (!why.empty()) {
    unlinkat(folder.get(), temporary.c_str(), 0);
    return why;
  }
  fsync(folder.get());
  return "";
}

int read_bounded(int fd, std::string& bytes, std::size_t limit) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      bytes.append(buffer, limit - std::min(limit, bytes.size()));
      return EFBIG;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_whole(const std::string& file, std::string& bytes, std::size_t limit,
                       bool follow) {
  // Not blocking: a pipe in its place is refused below, not waited on.
  unique_fd fd(
      open(file.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return failed("cannot open it");
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "not a regular file";
  bytes.clear();
  const int error = read_bounded(fd.get(), bytes, limit);
  if (error == 0) return "";
  bytes.clear();
  if (error == EFBIG) return "larger than " + std::to_string(limit >> 20) + " MiB";
  errno = error;
  return failed("cannot read it");
}

namespace {

// Whether copy holds what original holds, and no more; both plain files of
// one size. "" or why they could not be read.
std::string compare_contents(int original, int copy, const std::string& trusted, bool& same) {
  char x[65536], y[sizeof x];
  for (;;) {
    ssize_t n = read(original, x, sizeof x);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(trusted.c_str());
    if (n == 0) break;
    if (read_all(copy, y, static_cast<std::size_t>(n)) != 1 ||
        std::memcmp(x, y, static_cast<std::size_t>(n)) != 0)
      return "";
  }
  // Nothing more in the copy than in the original.
  same = read(copy, y, 1) == 0;
  return "";
}

}  // namespace

std::string same_bytes(const std::string& file, const untrusted_root& confine,
                       const std::string& trusted, bool& same) {
  same = false;
  unique_fd folder;
  if (int error = open_folder(parent_of(file), confine, folder); error != 0)
    return open_failure(error, parent_of(file), confine);
  unique_fd copy(openat(folder.get(), name_of(file).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!copy.valid()) return failed(file.c_str());
  unique_fd original(open(trusted.c_str(), O_RDONLY | O_CLOEXEC));
  if (!original.valid()) return failed(trusted.c_str());
  struct stat a {}, b{};
  if (fstat(copy.get(), &a) != 0 || !S_ISREG(a.st_mode)) return file + " is not a regular file";
  if (fstat(original.get(), &b) != 0 || !S_ISREG(b.st_mode))
    return trusted + " is not a regular file";
  if (a.st_size != b.st_size) return "";
  return compare_contents(original.get(), copy.get(), trusted, same);
}

std::string make_folders(const std::string& dir, mode_t mode,
                         std::vector<std::string>& made, const untrusted_root& confine) {
  if (dir.empty() || dir[0] != '/') return "not an absolute folder";
  if (!confine.empty()) {
    unique_fd folder;
    std::string at;
    int error = open_below(confine, dir, folder, &at, &made, mode);
    if (error == 0) return "";
    std::string why = walk_refusal(error, at, confine);
    errno = error;
    return why.empty() ? failed(("cannot make " + at).c_str()) : why;
  }
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = dir.find('/', at + 1);
    std::string prefix = dir.substr(0, at);
    struct stat info {};
    if (stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return prefix + " is not a folder";
      continue;
    }
    if (errno != ENOENT) return failed(prefix.c_str());
    if (mkdir(prefix.c_str(), mode) != 0)
      return failed(("cannot make " + prefix).c_str());
    made.push_back(prefix);
    // The umask narrowed it; the mode is set through the folder itself.
    unique_fd folder(
        open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() || fchmod(folder.get(), mode) != 0)
      return failed(("cannot set the mode of " + prefix).c_str());
  }
  return "";
}

std::string record_file(const std::string& dir) {
  return dir + "/." + host_name() + ".folders";
}

namespace {

// The folders listed in the record in dir; none when there is no record or
// it is not a regular file of this user's.
std::vector<std::string> read_record(const std::string& dir, const untrusted_root& confine) {
  std::vector<std::string> folders;
  unique_fd folder;
  if (open_folder(dir, confine, folder) != 0) return folders;
  unique_fd fd(openat(folder.get(), name_of(record_file(dir)).c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid() || static_cast<std::size_t>(info.st_size) > record_limit) {
    return folders;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (!text.empty() && read_all(fd.get(), text.data(), text.size()) != 1) return folders;
  for (std::string& folder : pieces_of(text, '\n'))
    if (!folder.empty()) folders.push_back(std::move(folder));
  return folders;
}

}  // namespace

std::string add_to_record(const std::string& dir, const std::vector<std::string>& folders,
                          const untrusted_root& confine) {
  if (folders.empty()) return "";
  std::vector<std::string> all = read_record(dir, confine);
  for (const std::string& f : folders) {
    if (!listed_in(f, all)) all.push_back(f);
  }
  std::string text;
  for (const std::string& f : all) text += f + "\n";
  return write_atomically(dir, "." + host_name() + ".folders", text, 0644, confine);
}

std::vector<std::string> recorded_to_remove(const std::vector<std::string>& recorded,
                                            const std::string& dir,
                                            const std::vector<std::string>& also,
                                            const untrusted_root& confine) {
  std::vector<std::string> ours;
  for (const std::string& f : recorded) {
    // What a sandbox may have written into its record never reaches out of it.
    const bool confined = confine.empty() || (f != confine && holds(confine, f));
    if (confined && (holds(f, dir) || listed_in(f, also))) ours.push_back(f);
  }
  // Innermost first: a longer path never holds a shorter one.
  std::stable_sort(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  return ours;
}

namespace {

// Removes the record of folders in dir, when it is this user's plain file.
bool remove_record(const std::string& dir, const untrusted_root& confine) {
  unique_fd folder;
  const std::string record = name_of(record_file(dir));
  struct stat info {};
  return !(open_folder(dir, confine, folder) == 0 &&
           fstatat(folder.get(), record.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
           unlinkat(folder.get(), record.c_str(), 0) != 0);
}

// Removes the empty folder f, through confine's folders when it is given.
bool remove_folder(const std::string& f, const untrusted_root& confine) {
  if (confine.empty()) return rmdir(f.c_str()) == 0;
  unique_fd parent;
  return open_below(confine, parent_of(f), parent) == 0 &&
         unlinkat(parent.get(), name_of(f).c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::string remove_recorded(const std::string& dir, const std::vector<std::string>& also,
                            std::vector<std::string>& removed, const untrusted_root& confine) {
  const std::vector<std::string> folders = read_record(dir, confine);
  if (!remove_record(dir, confine)) return failed("cannot remove the record of folders");
  for (const std::string& f : recorded_to_remove(folders, dir, also, confine))
    if (remove_folder(f, confine)) removed.push_back(f);
  return "";
}

std::string remove_file(const std::string& dir, const std::string& name,
                        const untrusted_root& confine) {
  unique_fd folder;
  if (int error = open_folder(dir, confine, folder); error != 0)
    return open_failure(error, dir, confine);
  struct stat info {};
  if (fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return failed("cannot examine it");
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (unlinkat(folder.get(), name.c_str(), 0) != 0) return failed("cannot remove it");
  return "";
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_executable_file(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(file.c_str(), X_OK) == 0;
}

bool on_noexec_mount(const std::string& path) {
  struct statvfs info {};
  return statvfs(path.c_str(), &info) == 0 && (info.f_flag & ST_NOEXEC) != 0;
}

std::vector<std::string> pieces_of(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find(separator, from);
    if (to == std::string_view::npos) to = text.size();
    pieces.emplace_back(text.substr(from, to - from));
    from = to + 1;
  }
  return pieces;
}

std::string find_program(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const std::string& folder : pieces_of(path, ':')) {
    // Relative entries (and empty ones, the working folder) are not looked in.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = folder + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return "";
}

namespace {

// argv as execv takes it; the strings stay argv's.
std::vector<char*> exec_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// The exit status of child pid, the leader of its own group, once it ends
// before deadline; else -1, with the group killed.
int exit_status_of(pid_t pid, std::int64_t deadline, bool* late = nullptr) {
  const int status = end_group(pid, deadline);
  if (late != nullptr) *late = status < 0;
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks a child leading a group of its own, recorded so that an interruption
// ends it.
pid_t fork_group() {
  const pid_t pid = fork();
  if (pid == 0) setpgid(0, 0);
  if (pid > 0) {
    setpgid(pid, pid);
    watch_group(pid);
  }
  return pid;
}

}  // namespace

namespace {

// What fd gives until it ends or deadline, the first MiB kept in output: a
// program that never answers, or leaves a child holding the pipe, is not
// waited on past it.
void drain(int fd, std::int64_t deadline, std::string& output) {
  char buffer[4096];
  for (std::int64_t left; (left = deadline - now_ms()) > 0;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno != EINTR) return;
    if (polled <= 0) continue;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (output.size() < 1024 * 1024) output.append(buffer, static_cast<std::size_t>(n));
  }
}

// The one runner: argv in a group of its own until it ends or the deadline.
// With output, its standard output is kept there and its standard input and
// error are /dev/null; without, it shares this process's.
int run_child(const std::vector<std::string>& argv, int deadline_ms, std::string* output,
              bool* late) {
  const std::int64_t deadline = now_ms() + deadline_ms;
  if (late != nullptr) *late = false;
  unique_fd reading, writing;
  if (output != nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    reading = unique_fd(out[0]);
    writing = unique_fd(out[1]);
  }
  std::vector<char*> args = exec_args(argv);
  pid_t pid = fork_group();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (output != nullptr) {
      const int none = open("/dev/null", O_RDWR);
      if (none < 0 || dup2(none, 0) < 0 || dup2(writing.get(), 1) < 0 || dup2(none, 2) < 0)
        _exit(127);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  writing = unique_fd();
  if (output != nullptr) {
    output->clear();
    drain(reading.get(), deadline, *output);
  }
  return exit_status_of(pid, deadline, late);
}

}  // namespace

int run_program(const std::vector<std::string>& argv, int deadline_ms) {
  return run_child(argv, deadline_ms, nullptr, nullptr);
}

int run_capturing(const std::vector<std::string>& argv, std::string& output,
                  int deadline_ms, bool* late) {
  return run_child(argv, deadline_ms, &output, late);
}

bool valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t point = 0, least = 0;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2, point = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, point = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, point = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - at < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xc0) != 0x80) return false;
      point = point << 6 | (byte(at + i) & 0x3f);
    }
    // No overlong form, no surrogate, nothing past U+10FFFF.
    if (point < least || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff)
      return false;
    at += length;
  }
  return true;
}

std::string absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}
