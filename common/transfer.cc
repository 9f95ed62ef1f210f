#include "common/transfer.h"

#include <unistd.h>

#include <cerrno>

int read_all(int fd, void* buffer, std::size_t count) {
  char* at = static_cast<char*>(buffer);
  std::size_t received = 0;
  while (received < count) {
    ssize_t n = ::read(fd, at + received, count - received);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return received == 0 ? 0 : -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return 1;
}

int write_all(int fd, const void* data, std::size_t count,
              bool (*before_each_write)(void* context), void* context) {
  const char* at = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < count) {
    if (before_each_write != nullptr && !before_each_write(context)) return -1;
    ssize_t n = ::write(fd, at + written, count - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}
