#include "tools/register/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "tools/register/manifest.h"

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

}  // namespace

std::string write_atomically(const std::string& dir, const std::string& name,
                             std::string_view bytes, mode_t mode) {
  unique_fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return failed("cannot open the folder");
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

std::string read_whole(const std::string& file, std::string& bytes) {
  unique_fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failed("cannot open it");
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "not a regular file";
  bytes.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot read it");
    if (n == 0) return "";
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string make_folders(const std::string& dir, mode_t mode,
                         std::vector<std::string>& made) {
  if (dir.empty() || dir[0] != '/') return "not an absolute folder";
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
std::vector<std::string> read_record(const std::string& dir) {
  std::vector<std::string> folders;
  unique_fd fd(open(record_file(dir).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid() || static_cast<std::size_t>(info.st_size) > record_limit) {
    return folders;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (!text.empty() && read_all(fd.get(), text.data(), text.size()) != 1) return folders;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) folders.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

}  // namespace

std::string add_to_record(const std::string& dir,
                          const std::vector<std::string>& folders) {
  if (folders.empty()) return "";
  std::vector<std::string> all = read_record(dir);
  for (const std::string& f : folders) {
    if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
  }
  std::string text;
  for (const std::string& f : all) text += f + "\n";
  return write_atomically(dir, "." + host_name() + ".folders", text, 0644);
}

std::string remove_recorded(const std::string& dir, const std::vector<std::string>& also,
                            std::vector<std::string>& removed) {
  std::vector<std::string> folders = read_record(dir);
  std::string record = record_file(dir);
  struct stat info {};
  if (lstat(record.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_uid == geteuid() && unlink(record.c_str()) != 0) {
    return failed("cannot remove the record of folders");
  }
  std::vector<std::string> ours;
  for (const std::string& f : folders) {
    bool allowed = holds(f, dir) || std::find(also.begin(), also.end(), f) != also.end();
    if (allowed) ours.push_back(f);
  }
  // Innermost first: a longer path never holds a shorter one.
  std::sort(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  for (const std::string& f : ours) {
    if (rmdir(f.c_str()) == 0) removed.push_back(f);
  }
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

std::string find_program(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string all(path);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + program;
    if (end > start && candidate[0] == '/' && is_executable_file(candidate))
      return candidate;
    start = end + 1;
  }
  return "";
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
