// The id echo, on a request text as intake leaves it: the member id_of builds
// must have the echo's shape and equal what a plain index-walking scan of the
// text finds; the error object must be exactly the member framed by the fixed
// members, and never longer than the longest one possible, stamped or not.
#include <string>
#include <string_view>

#include "browser/channel.h"
#include "fuzz/fuzz_support.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The member for text (length n, zero-free), found without strstr or key_scan.
std::string reference_member(const char* t, std::size_t n) {
  std::size_t from = 0;
  std::size_t value = 0;
  for (;;) {
    std::size_t key = from;
    while (key + 4 <= n && std::string_view(t + key, 4) != "\"id\"") ++key;
    if (key + 4 > n) return "";
    std::size_t at = key + 4;
    while (at < n && blank(t[at])) ++at;
    if (at < n && t[at] == ':') {
      ++at;
      while (at < n && blank(t[at])) ++at;
      value = at;
      break;
    }
    from = key + 4;
  }

  std::size_t token = 0;
  if (value < n && t[value] == '"') {
    std::size_t close = value + 1;
    while (close < n && t[close] != '"') {
      if (t[close] == '\\') return "";
      ++close;
    }
    if (close == n || close - value - 1 > 40) return "";
    token = close - value + 1;
  } else if (value < n && (t[value] == '-' || digit(t[value]))) {
    const std::size_t sign = t[value] == '-' ? 1 : 0;
    std::size_t digits = 0;
    while (value + sign + digits < n && digit(t[value + sign + digits])) ++digits;
    if (digits == 0 || digits > 15) return "";
    token = sign + digits;
  } else {
    return "";
  }
  return "\"id\":" + std::string(t + value, token) + ",";
}

// The shape alone, judged from the member itself.
bool well_formed(std::string_view member) {
  if (member.empty()) return true;
  if (member.size() < 7 || member.substr(0, 5) != "\"id\":" || member.back() != ',') {
    return false;
  }
  std::string_view token = member.substr(5, member.size() - 6);
  if (token.front() == '"') {
    if (token.size() < 2 || token.size() > 42 || token.back() != '"') return false;
    std::string_view content = token.substr(1, token.size() - 2);
    return content.find_first_of("\"\\") == std::string_view::npos;
  }
  if (token.front() == '-') token.remove_prefix(1);
  if (token.empty() || token.size() > 15) return false;
  for (char c : token) {
    if (!digit(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  heap_bytes text = terminated_copy(data, size);
  clean_request(text.get(), size);

  heap_bytes member(static_cast<char*>(std::malloc(id_member_capacity)));
  if (!member) std::abort();
  std::memset(member.get(), 0x55, id_member_capacity);
  id_of(text.get(), member.get());
  require(std::memchr(member.get(), '\0', id_member_capacity) != nullptr,
          "member not terminated within its buffer");
  const std::string got(member.get());
  require(well_formed(got), "member has the wrong shape");
  require(got == reference_member(text.get(), size), "member differs from the scan");

  heap_bytes object(static_cast<char*>(std::malloc(error_object_capacity)));
  if (!object) std::abort();
  for (const char* state : {"busy", "notrunning", "badrequest"}) {
    const std::size_t length = compose_error(text.get(), state, object.get());
    const std::string expected = "{" + got + "\"ok\":false,\"state\":\"" + state + "\"}";
    require(length <= 81, "error object longer than the longest possible");
    require(std::string_view(object.get(), length) == expected &&
                object.get()[length] == '\0',
            "error object differs from its members");

    // What the browser receives: the same members behind the version member.
    const text_view trimmed = trim_reply(object.get(), length);
    require(needs_stamp(trimmed), "error object not stamped");
    char stamped[error_object_capacity + 23];
    const std::size_t stamped_length = stamp_into(stamped, trimmed);
    // The object less its brace, behind {"hv":"VERSION",
    const std::string stamp = std::string("{\"hv\":\"") + host_version + "\",";
    require(stamped_length <= 81 - 1 + stamp.size() &&
                std::string_view(stamped, stamped_length) == stamp + expected.substr(1),
            "stamped error object wrong");
  }
  return 0;
}
