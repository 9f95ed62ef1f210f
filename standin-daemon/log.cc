// The traffic log. A peer chooses the bytes of its request, and the log may
// be a terminal: control bytes, C1 controls and bytes that are not UTF-8 are
// shown as \xHH, so no line can move the cursor or change the terminal. A
// line shows at most log_text_limit bytes of the text it logs.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "standin-daemon/standin.h"

namespace standin {
namespace {

void hex_byte(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// The length of the valid UTF-8 sequence at text[at], 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

std::string timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

}  // namespace

std::string log_text(std::string_view text, bool cut_off) {
  const std::size_t shown = std::min(text.size(), log_text_limit);
  std::string out;
  out.reserve(shown + 32);
  for (std::size_t at = 0; at < shown;) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++at;
      continue;
    }
    const std::size_t length = c < 0x80 ? 0 : utf8_length(text.substr(0, shown), at);
    // U+0080 to U+009F are controls too.
    if (length == 0 || (c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0)) {
      hex_byte(out, c);
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  if (cut_off) {
    out += " ... [more than " + std::to_string(text.size() - 1) + " bytes]";
  } else if (shown < text.size()) {
    out += " ... [" + std::to_string(text.size()) + " bytes]";
  }
  return out;
}

bool traffic_log::open(const std::string& target, std::string& message) {
  if (target == "-") {
    struct stat info {};
    if (::fstat(1, &info) != 0) {
      message = std::string("--log -: standard output: ") + std::strerror(errno);
      return false;
    }
    if (S_ISSOCK(info.st_mode)) {
      socket_ = true;  // sent with MSG_DONTWAIT
      fd_ = unique_fd(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    } else if (S_ISREG(info.st_mode)) {
      fd_ = unique_fd(::fcntl(1, F_DUPFD_CLOEXEC, 3));  // a file does not block
    } else {
      // A pipe or a terminal: opened anew, so that it is nonblocking for us
      // and stays as it was for whoever shares it (the shell that started us).
      fd_ = unique_fd(
          ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (!fd_.valid()) {
      // A terminal of another user (after su) cannot be opened anew.
      message = std::string("--log -: cannot write to standard output without blocking (") +
                std::strerror(errno) + "): log to a file, or through a pipe (--log - | cat)";
      return false;
    }
    return true;
  }
  // O_NONBLOCK: a FIFO planted there fails the open instead of holding it.
  fd_ = unique_fd(::open(target.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK |
                             O_NOCTTY | O_CLOEXEC,
                         0600));
  if (!fd_.valid()) {
    // ELOOP is O_NOFOLLOW's refusal, ENXIO a FIFO that nobody reads.
    message = "--log " + target + ": " +
              (errno == ELOOP    ? std::string("a symbolic link")
               : errno == ENXIO ? std::string("not a regular file")
                                : std::string(std::strerror(errno)));
    return false;
  }
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    message = "--log " + target + ": not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    message = "--log " + target + ": not this user's file";
  } else {
    return true;
  }
  fd_ = unique_fd();
  return false;
}

void traffic_log::line(long pid, const char* arrow, std::string_view text, bool cut_off) {
  if (!on()) return;
  std::string entry = timestamp() + " pid " + std::to_string(pid) + " " + arrow + " " +
                      log_text(text, cut_off) + "\n";
  flush();
  if (left_out_ == 0 && buffer_.size() + entry.size() <= log_buffer_limit) {
    buffer_ += entry;
    flush();
  } else {
    ++left_out_;
  }
}

void traffic_log::flush() {
  for (;;) {
    std::size_t written = 0;
    while (written < buffer_.size()) {
      const std::size_t count = buffer_.size() - written;
      ssize_t n = socket_ ? ::send(fd_.get(), buffer_.data() + written, count,
                                   MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd_.get(), buffer_.data() + written, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          stop();  // the reader has gone, or the disk is full: the log ends
          return;
        }
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    buffer_.erase(0, written);
    // Lines were left out: said once the reader has taken what waited.
    if (left_out_ == 0 || !buffer_.empty()) return;
    buffer_ = timestamp() + " -- " + std::to_string(left_out_) +
              " lines left out: the log's reader fell behind\n";
    left_out_ = 0;
  }
}

void traffic_log::stop() {
  fd_ = unique_fd();
  std::string().swap(buffer_);
  left_out_ = 0;
}

}  // namespace standin
