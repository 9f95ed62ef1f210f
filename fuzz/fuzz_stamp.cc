// The pure part of sending a reply: trim, decide, stamp. A reply is raw bytes
// delimited by its length alone, so it sits in a buffer of exactly that length.
// The trim must match a plain loop; a stamped copy must be the prefix with
// the right separator and then the object's rest, byte for byte, within its
// capacity; an unstamped reply goes out as trimmed; and stamping is final.
#include <string>
#include <string_view>

#include "browser/channel.h"
#include "fuzz/fuzz_support.h"

namespace {

const std::string prefix = std::string("{\"hv\":\"") + host_version + "\"";

bool blank(char c) { return c == ' ' || c == '\t'; }
bool trailing(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  heap_bytes reply = bare_copy(data, size);
  const char* r = reply.get();

  std::size_t begin = 0;
  while (begin < size && blank(r[begin])) ++begin;
  std::size_t end = size;
  while (end > begin && trailing(r[end - 1])) --end;
  const std::string_view expected_trim(r + begin, end - begin);

  const text_view trimmed = trim_reply(r, size);
  require(trimmed.data == r + begin && trimmed.length == end - begin,
          "trim differs from the plain loop");

  const bool object = !expected_trim.empty() && expected_trim.front() == '{';
  const bool stamped_already = expected_trim.substr(0, 6) == "{\"hv\":";
  const bool needs = needs_stamp(trimmed);
  require(needs == (object && !stamped_already), "stamp decision wrong");
  if (!needs) return 0;  // sent as trimmed, checked above

  std::string_view rest = expected_trim.substr(1);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  const bool closes = !rest.empty() && rest.front() == '}';

  const std::size_t capacity = stamped_capacity(trimmed.length);
  heap_bytes out(static_cast<char*>(std::malloc(capacity)));
  if (!out) std::abort();
  const std::size_t length = stamp_into(out.get(), trimmed);
  const std::string_view stamped(out.get(), length);

  const std::size_t head = prefix.size() + (closes ? 0 : 1);
  require(length <= capacity, "stamped copy exceeds its capacity");
  require(length == head + rest.size(), "stamped length wrong");
  require(stamped.substr(0, prefix.size()) == prefix, "stamp prefix wrong");
  require(closes || stamped[prefix.size()] == ',', "separator missing");
  require(stamped.substr(head) == rest, "rest of the object changed");

  const text_view again = trim_reply(out.get(), length);
  require(again.data == out.get() && again.length == length && !needs_stamp(again),
          "a stamped reply would be trimmed or stamped again");
  return 0;
}
