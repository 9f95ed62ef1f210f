// Full-length transfers on raw descriptors, and the RAII owners of the
// descriptors and heap buffers they move bytes through.
//
// Every transfer of a known length goes through read_all / write_all, so the
// rules for interrupted calls and writes that move nothing live in one place.
// Nothing here allocates on its own, logs or throws.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// Reads exactly count bytes (count >= 1) from fd. Returns 1 when all arrived,
// 0 when input ended before the first byte, -1 when it ended part-way or a
// read failed. Interrupted reads are repeated.
int read_all(int fd, void* buffer, std::size_t count);

// Writes all count bytes to fd. Returns 0 when all were written, -1 on the
// first failure other than EINTR, with errno left as the failed write set it.
// Interrupted writes and writes that move nothing are repeated. When given,
// before_each_write(context) runs ahead of every write call: a transfer under
// a time bound renews it there, and false ends the transfer with -1 and the
// errno it set.
int write_all(int fd, const void* data, std::size_t count,
              bool (*before_each_write)(void* context) = nullptr,
              void* context = nullptr);

// Owns a descriptor and closes it on every way out of a scope.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept;
  ~unique_fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Heap bytes from malloc/realloc, released with free: the relay's buffers must
// be able to report a failed allocation instead of throwing.
struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using heap_bytes = std::unique_ptr<char, free_deleter>;
