// What the browser and the relay write to each other: frames, the version the
// relay stamps, and its error objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relay_test {

// Expected bytes name the relay's version as @VERSION@; this fills it in from
// the version the build generates, so the texts stay readable.
std::string versioned(std::string_view text);

// A frame as the browser writes it: 4-byte little-endian length, then body.
std::string header(std::uint32_t length);
std::string frame(std::string_view body);
// The length a frame's 4-byte header at at gives.
std::uint32_t length_at(const char* at);

// Splits a stream of frames; false when it does not end on a frame boundary.
bool split_frames(std::string_view stream, std::vector<std::string>& bodies);

// The error object the relay writes, stamped, for a request id member such
// as "\"id\":3," (or empty) and a state word.
std::string error_object(std::string_view id_member, std::string_view state);

// The relay's stamp applied to an object that starts with "{" and a member.
std::string stamped(std::string_view object);

}  // namespace relay_test
