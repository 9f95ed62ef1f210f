// Shared ground of the relay and its tools: the fixed limits and timings, the
// monotonic clock, full-length transfers on raw descriptors, and RAII owners
// for descriptors and heap buffers.
//
// Nothing here allocates on its own, logs or throws. Every transfer of a known
// length goes through read_all / write_all, so the rules for interrupted calls
// and zero-byte writes live in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/version.h"

// Browser channel.
inline constexpr std::uint32_t request_limit = 1000000;  // largest request body
inline constexpr std::size_t id_member_capacity = 64;
inline constexpr std::size_t error_object_capacity = 160;

// Pauses before the three tries of one delivery, in milliseconds.
inline constexpr std::int32_t gaps[3] = {0, 150, 350};

// Daemon link.
inline constexpr std::size_t endpoint_capacity = 512;
inline constexpr std::size_t socket_path_capacity = 108;  // sun_path
inline constexpr std::int64_t reply_deadline_ms = 9000;
// Bounds connect and the request write, which the reply deadline does not cover.
inline constexpr std::int64_t send_timeout_ms = 9000;
inline constexpr std::size_t reply_initial_capacity = 65536;
inline constexpr std::size_t reply_min_room = 4096;
inline constexpr std::size_t reply_growth_ceiling = 8000000;
inline constexpr std::size_t reply_largest_capacity = 8388608;
inline constexpr std::size_t reply_size_limit = reply_largest_capacity - reply_min_room;

// Daemon launch.
inline constexpr char launch_path[] = "/opt/corvanthel/bin/corvanthel";
inline constexpr char launch_argument[] = "--browser";
inline constexpr std::int64_t launch_window_ms = 20000;
inline constexpr std::int32_t launch_pause_ms = 250;

// CLOCK_MONOTONIC in whole milliseconds.
std::int64_t now_ms();

// Sleeps ms milliseconds; a sleep cut short by a signal is not resumed.
void pause_ms(std::int32_t ms);

// Reads exactly count bytes (count >= 1) from fd. Returns 1 when all arrived,
// 0 when input ended before the first byte, -1 when it ended part-way or a
// read failed. Interrupted reads are repeated.
int read_all(int fd, void* buffer, std::size_t count);

// Writes all count bytes to fd. Returns 0 when all were written, -1 on the
// first failure other than EINTR, with errno left as the failed write set it.
// Interrupted writes and writes that move nothing are repeated.
int write_all(int fd, const void* data, std::size_t count);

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

// The textual member search shared by the id echo and the open-request test.
// Finds, at or after from, the next occurrence of key (quotes included) that is
// followed, past blanks, by a colon, and returns the first byte of its value,
// past blanks. *resume is set to the byte after the matched key, where a caller
// that rejects the value goes on searching. Returns nullptr when no occurrence
// is left. text is zero-terminated; nothing past its zero byte is read.
const char* key_scan(const char* from, const char* key, const char** resume);

// A blank is a space or a horizontal tab.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
