#include "common/common.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(std::int32_t ms) {
  if (ms <= 0) return;
  timespec ts{};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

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

int write_all(int fd, const void* data, std::size_t count) {
  const char* at = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < count) {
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

const char* key_scan(const char* from, const char* key, const char** resume) {
  const std::size_t key_length = std::strlen(key);
  for (const char* match = std::strstr(from, key); match != nullptr;
       match = std::strstr(match + key_length, key)) {
    const char* at = match + key_length;
    while (is_blank(*at)) ++at;
    if (*at != ':') continue;
    ++at;
    while (is_blank(*at)) ++at;
    *resume = match + key_length;
    return at;
  }
  return nullptr;
}
