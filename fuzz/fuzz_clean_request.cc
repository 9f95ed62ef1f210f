// Request cleaning: the word-at-a-time walk gives what the byte-at-a-time rule
// gives, at any alignment: every zero, line-feed and carriage-return byte
// becomes a space, every other byte and the length stay, the terminator and
// the bytes before the body are not touched.
#include <cstring>

#include "browser/channel.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte places the body 0 to 7 bytes into its buffer.
  const std::size_t offset = size > 0 ? data[0] % 8 : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  heap_bytes text(static_cast<char*>(std::malloc(offset + size + 1)));
  if (!text) std::abort();
  std::memset(text.get(), '#', offset);
  if (size > 0) std::memcpy(text.get() + offset, data, size);
  text.get()[offset + size] = '\0';
  heap_bytes reference = terminated_copy(data, size);

  char* cleaned = text.get() + offset;
  clean_request(cleaned, size);
  clean_request_bytewise(reference.get(), size);

  require(std::memcmp(cleaned, reference.get(), size) == 0,
          "differs from the bytewise rule");
  for (std::size_t i = 0; i < size; ++i) {
    const char original = static_cast<char>(data[i]);
    const bool breaks_line = original == '\0' || original == '\n' || original == '\r';
    require(cleaned[i] == (breaks_line ? ' ' : original), "byte cleaned wrongly");
  }
  for (std::size_t i = 0; i < offset; ++i)
    require(text.get()[i] == '#', "byte before changed");
  require(cleaned[size] == '\0', "terminator changed");
  require(std::strlen(cleaned) == size, "cleaned text is not one zero-free line");
  return 0;
}
