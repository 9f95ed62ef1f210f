#include "browser/channel.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int browser_in = 0;
constexpr int browser_out = 1;

constexpr char hv_key[] = "{\"hv\":";  // an object already stamped starts so
constexpr std::size_t hv_key_length = sizeof hv_key - 1;

}  // namespace

void clean_request_bytewise(char* body, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    char c = body[i];
    if (c == '\0' || c == '\n' || c == '\r') body[i] = ' ';
  }
}

namespace {

// Sixteen bytes compared at once; the compiler maps this to the machine's
// vector instructions (SSE2 on x86-64) and to plain words elsewhere.
typedef signed char bytes16 __attribute__((vector_size(16)));

inline bytes16 load16(const char* at) {
  bytes16 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// All bits of a byte set where v holds a zero, line feed or carriage return.
inline bytes16 line_breaks(bytes16 v) {
  const bytes16 none{};
  return (v == none) | (v == none + '\n') | (v == none + '\r');
}

inline bool any_set(bytes16 v) {
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace

// Request bodies are JSON text, where the three bytes are rare: a block of 64
// bytes that holds none is passed over at once, and only a block that does is
// walked byte by byte.
void clean_request(char* body, std::size_t length) {
  constexpr std::size_t block = 4 * sizeof(bytes16);
  std::size_t at = 0;
  for (; at + block <= length; at += block) {
    const char* p = body + at;
    bytes16 found = line_breaks(load16(p)) | line_breaks(load16(p + 16)) |
                    line_breaks(load16(p + 32)) | line_breaks(load16(p + 48));
    if (any_set(found)) clean_request_bytewise(body + at, block);
  }
  clean_request_bytewise(body + at, length - at);
}

intake_result read_request(request_text& out) {
  std::uint32_t length = 0;
  int got = read_all(browser_in, &length, sizeof length);
  if (got == 0) return intake_result::end_of_input;
  if (got < 0) return intake_result::bad_frame;
  if (length > request_limit) return intake_result::bad_frame;

  heap_bytes bytes(static_cast<char*>(std::malloc(std::size_t{length} + 1)));
  if (!bytes) return intake_result::out_of_memory;
  if (length > 0 && read_all(browser_in, bytes.get(), length) != 1) {
    return intake_result::bad_frame;
  }
  bytes.get()[length] = '\0';
  clean_request(bytes.get(), length);
  out.bytes = std::move(bytes);
  out.length = length;
  return intake_result::request;
}

int send_message(const void* data, std::size_t length) {
  std::uint32_t header = static_cast<std::uint32_t>(length);
  if (write_all(browser_out, &header, sizeof header) != 0) return -1;
  return write_all(browser_out, data, length);
}

text_view trim_reply(const char* text, std::size_t length) {
  while (length > 0 && is_blank(*text)) {
    ++text;
    --length;
  }
  while (length > 0) {
    char last = text[length - 1];
    if (last != '\t' && last != '\r' && last != ' ') break;
    --length;
  }
  return {text, length};
}

bool needs_stamp(text_view trimmed) {
  if (trimmed.length == 0 || trimmed.data[0] != '{') return false;
  return !(trimmed.length > 5 && std::memcmp(trimmed.data, hv_key, hv_key_length) == 0);
}

std::size_t stamp_into(char* out, text_view trimmed) {
  const char* rest = trimmed.data + 1;
  std::size_t rest_length = trimmed.length - 1;
  while (rest_length > 0 && is_blank(*rest)) {
    ++rest;
    --rest_length;
  }
  const bool closes = rest_length > 0 && rest[0] == '}';

  std::size_t n = 0;
  std::memcpy(out + n, hv_key, hv_key_length);
  n += hv_key_length;
  out[n++] = '"';
  std::memcpy(out + n, host_version, sizeof host_version - 1);
  n += sizeof host_version - 1;
  out[n++] = '"';
  if (!closes) out[n++] = ',';
  std::memcpy(out + n, rest, rest_length);
  return n + rest_length;
}

int send_stamped(const char* text, std::size_t length) {
  text_view trimmed = trim_reply(text, length);
  if (!needs_stamp(trimmed)) return send_message(trimmed.data, trimmed.length);

  heap_bytes stamped(static_cast<char*>(std::malloc(stamped_capacity(trimmed.length))));
  if (!stamped) return -1;
  std::size_t stamped_length = stamp_into(stamped.get(), trimmed);
  return send_message(stamped.get(), stamped_length);
}

void id_of(const char* request, char* member) {
  member[0] = '\0';
  const char* resume = nullptr;
  const char* value = key_scan(request, "\"id\"", &resume);
  if (value == nullptr) return;

  std::size_t token_length = 0;
  if (*value == '"') {
    std::size_t content = 0;
    for (;;) {
      char c = value[1 + content];
      if (c == '"') break;
      if (c == '\\' || c == '\0' || content == 40) return;
      ++content;
    }
    token_length = content + 2;
  } else if (*value == '-' || (*value >= '0' && *value <= '9')) {
    std::size_t sign = *value == '-' ? 1 : 0;
    std::size_t digits = 0;
    while (value[sign + digits] >= '0' && value[sign + digits] <= '9') {
      if (++digits > 15) return;
    }
    if (digits == 0) return;
    token_length = sign + digits;
  } else {
    return;
  }
  if (token_length + 8 > id_member_capacity - 1) return;

  std::size_t n = 0;
  std::memcpy(member, "\"id\":", 5);
  n += 5;
  std::memcpy(member + n, value, token_length);
  n += token_length;
  member[n++] = ',';
  member[n] = '\0';
}

std::size_t compose_error(const char* request, const char* state, char* out) {
  char member[id_member_capacity];
  id_of(request, member);
  int n = std::snprintf(out, error_object_capacity, "{%s\"ok\":false,\"state\":\"%s\"}",
                        member, state);
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < error_object_capacity ? static_cast<std::size_t>(n)
                                                             : error_object_capacity - 1;
}

int send_error(const char* request, const char* state) {
  char object[error_object_capacity];
  std::size_t length = compose_error(request, state, object);
  return send_stamped(object, length);
}
