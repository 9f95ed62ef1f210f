// What the fuzz targets share: exact-size copies of an input, so that
// AddressSanitizer reports any read past its end, and a check that stops the
// run with a message when an invariant breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/common.h"

// The input in a buffer of size + 1 bytes, the last one zero: a request text
// before intake cleans it.
inline heap_bytes terminated_copy(const std::uint8_t* data, std::size_t size) {
  heap_bytes bytes(static_cast<char*>(std::malloc(size + 1)));
  if (!bytes) std::abort();
  if (size > 0) std::memcpy(bytes.get(), data, size);
  bytes.get()[size] = '\0';
  return bytes;
}

// The input in a buffer of exactly size bytes (one byte for an empty input,
// never read): a reply, which only its length delimits.
inline heap_bytes bare_copy(const std::uint8_t* data, std::size_t size) {
  heap_bytes bytes(static_cast<char*>(std::malloc(size > 0 ? size : 1)));
  if (!bytes) std::abort();
  if (size > 0) std::memcpy(bytes.get(), data, size);
  return bytes;
}

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
