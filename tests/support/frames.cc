#include "tests/support/frames.h"

#include <cstring>

#include "common/version.h"

namespace relay_test {

std::string versioned(std::string_view text) {
  constexpr std::string_view placeholder = "@VERSION@";
  std::string out;
  for (;;) {
    std::size_t at = text.find(placeholder);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(host_version);
    text.remove_prefix(at + placeholder.size());
  }
}

std::string header(std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

std::string frame(std::string_view body) {
  std::string out = header(static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

std::uint32_t length_at(const char* at) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  }
  return length;
}

bool split_frames(std::string_view stream, std::vector<std::string>& bodies) {
  bodies.clear();
  while (!stream.empty()) {
    if (stream.size() < 4) return false;
    std::uint32_t length = length_at(stream.data());
    if (stream.size() - 4 < length) return false;
    bodies.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + std::size_t{length});
  }
  return true;
}

std::string error_object(std::string_view id_member, std::string_view state) {
  std::string out = versioned("{\"hv\":\"@VERSION@\",");
  out.append(id_member);
  out.append("\"ok\":false,\"state\":\"");
  out.append(state);
  out.append("\"}");
  return out;
}

std::string stamped(std::string_view object) {
  return versioned("{\"hv\":\"@VERSION@\",") + std::string(object.substr(1));
}

}  // namespace relay_test
