// The open-request test, on a request text as intake leaves it, against a
// plain loop over the text: every "op" key followed by blanks, a colon and
// blanks is compared with "open" in quotes, and each new search starts after
// the four bytes of the previous key.
#include <string_view>

#include "browser/channel.h"
#include "fuzz/fuzz_support.h"
#include "relay/relay.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool reference_open(const char* t, std::size_t n) {
  std::size_t key = 0;
  while (key + 4 <= n) {
    if (std::string_view(t + key, 4) != "\"op\"") {
      ++key;
      continue;
    }
    std::size_t at = key + 4;
    while (at < n && blank(t[at])) ++at;
    if (at < n && t[at] == ':') {
      ++at;
      while (at < n && blank(t[at])) ++at;
      if (n - at >= 6 && std::string_view(t + at, 6) == "\"open\"") return true;
    }
    key += 4;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  heap_bytes text = terminated_copy(data, size);
  clean_request(text.get(), size);
  require(is_open_request(text.get()) == reference_open(text.get(), size),
          "open-request test differs from the plain loop");
  return 0;
}
