// The script of replies and its grammar, one step a line:
//
//   [wait MS] answer      the usual reply
//   [wait MS] reply TEXT  TEXT (the rest of the line, as it stands)
//   [wait MS] bytes N     a reply of exactly N bytes
//   [wait MS] close       close without a reply
//   silent                send nothing; keep the connection until the peer goes
//   loop                  start over from the first step (last line only)
//
// Blank lines and lines starting with # are skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "standin-daemon/standin.h"

namespace standin {
namespace {

constexpr std::size_t script_size_limit = 1 << 20;

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The first word of text, which is left holding what follows it (one
// separating blank taken off, the rest kept as it stands).
std::string_view next_word(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && !blank(text[end])) ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end < text.size() ? end + 1 : end);
  return word;
}

// A whole decimal number from low to high.
bool number_in(std::string_view word, std::int64_t low, std::int64_t high,
               std::int64_t& value) {
  if (word.empty()) return false;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size() && value >= low &&
         value <= high;
}

}  // namespace

const step* script::take() {
  if (next >= steps.size()) {
    if (!loop || steps.empty()) return nullptr;
    next = 0;
  }
  return &steps[next++];
}

bool add_step(script& to, std::string_view line, std::string& message) {
  std::string_view rest = trimmed(line);
  if (rest.empty() || rest.front() == '#') return true;
  if (to.loop) {
    message = "nothing may follow \"loop\"";
    return false;
  }
  step made;
  made.written = std::string(rest);
  std::string_view word = next_word(rest);
  if (word == "loop") {
    if (!trimmed(rest).empty()) {
      message = "\"loop\" takes nothing after it";
      return false;
    }
    if (to.steps.empty()) {
      message = "\"loop\" needs a step before it";
      return false;
    }
    to.loop = true;
    return true;
  }
  if (word == "wait") {
    if (!number_in(next_word(rest), 0, step_wait_max_ms, made.wait_ms)) {
      message = "wait takes milliseconds from 0 to " + std::to_string(step_wait_max_ms);
      return false;
    }
    word = next_word(rest);
  }
  if (word == "reply") {
    made.what = action::reply;
    made.text = std::string(rest);  // as it stands, but for the line's end
    while (!made.text.empty() && made.text.back() == '\r') made.text.pop_back();
    rest = {};
  } else if (word == "bytes") {
    std::int64_t size = 0;
    if (!number_in(next_word(rest), reply_of_size_min, reply_of_size_max, size)) {
      message = "bytes takes a size from " + std::to_string(reply_of_size_min) + " to " +
                std::to_string(reply_of_size_max);
      return false;
    }
    made.what = action::bytes;
    made.size = static_cast<std::size_t>(size);
  } else if (word == "answer") {
    made.what = action::answer;
  } else if (word == "close") {
    made.what = action::close;
  } else if (word == "silent") {
    if (made.wait_ms != 0) {
      message = "silent takes no wait: it never replies";
      return false;
    }
    made.what = action::silent;
  } else {
    // Built from a std::string on the left: GCC 12 at -O3 takes a literal
    // prepended to a temporary for an overlapping copy (-Wrestrict).
    message = word.empty() ? std::string("a step is missing after wait")
                           : std::string("unknown step \"") + log_text(word) +
                                 "\" (answer, reply TEXT, bytes N, close, silent, loop)";
    return false;
  }
  if (!trimmed(rest).empty()) {
    message = std::string("\"") + log_text(trimmed(rest)) +
              "\" after a step that takes nothing more";
    return false;
  }
  made.number = to.steps.size() + 1;
  to.steps.push_back(std::move(made));
  return true;
}

bool read_script(script& to, const std::string& path, std::string& message) {
  // Not blocking on a FIFO or a device: only a regular file is read.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    message = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    message = path + ": not a regular file";
    return false;
  }
  if (static_cast<std::size_t>(info.st_size) > script_size_limit) {
    message = path + ": longer than " + std::to_string(script_size_limit) + " bytes";
    return false;
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (!text.empty() && read_all(fd.get(), text.data(), text.size()) != 1) {
    message = path + ": cannot read it";
    return false;
  }
  std::size_t number = 1;
  for (std::size_t at = 0; at < text.size(); ++number) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (!add_step(to, std::string_view(text).substr(at, end - at), message)) {
      message = path + " line " + std::to_string(number) + ": " + message;
      return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace standin
