// Request cleaning: every zero, line-feed and carriage-return byte becomes a
// space, every other byte and the length stay, the terminator is not touched.
#include "browser/channel.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  heap_bytes text = terminated_copy(data, size);
  clean_request(text.get(), size);

  const char* cleaned = text.get();
  for (std::size_t i = 0; i < size; ++i) {
    const char original = static_cast<char>(data[i]);
    const bool breaks_line = original == '\0' || original == '\n' || original == '\r';
    require(cleaned[i] == (breaks_line ? ' ' : original), "byte cleaned wrongly");
  }
  require(cleaned[size] == '\0', "terminator changed");
  require(std::strlen(cleaned) == size, "cleaned text is not one zero-free line");
  return 0;
}
