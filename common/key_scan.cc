#include "common/key_scan.h"

#include <cstring>

const char* key_scan(const char* from, const char* key, const char** resume) {
  const std::size_t key_length = std::strlen(key);
  for (const char* match = std::strstr(from, key); match != nullptr;
       match = std::strstr(match + key_length, key)) {
    const char* at = match + key_length;
    while (is_blank(*at)) ++at;
    if (*at != ':') continue;
    ++at;
    while (is_blank(*at)) ++at;
    *resume = match + key_length;
    return at;
  }
  return nullptr;
}
