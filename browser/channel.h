// The relay's end of the browser's native-messaging channel.
//
// Requests arrive on descriptor 0 and replies leave on descriptor 1, each as a
// 4-byte length in machine byte order followed by that many bytes of JSON.
// This is the only code that touches descriptors 0 and 1. It owns the four
// rules that shape what the browser sees: cleaning a request body into one
// line, stamping "hv" at the front of every reply object, composing error
// objects, and echoing the request's id in them.
//
// The byte rules are pure functions over buffers with explicit lengths; the
// senders are thin writers over them. Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/common.h"

// The largest request body a frame may announce.
inline constexpr std::uint32_t request_limit = 1000000;
// The id member ("\"id\":TOKEN,") and error object are built in buffers of
// these sizes; neither can be cut short at them.
inline constexpr std::size_t id_member_capacity = 64;
inline constexpr std::size_t error_object_capacity = 160;

// A request body, cleaned, followed by a zero byte the length does not count.
struct request_text {
  heap_bytes bytes;
  std::uint32_t length = 0;
};

enum class intake_result { request, end_of_input, bad_frame, out_of_memory };

// Reads one frame from descriptor 0. End of input exactly at a frame boundary
// is end_of_input; a short header or body, a failed read or a length above
// request_limit is bad_frame (an over-long body is not read); a buffer that
// cannot be had is out_of_memory.
intake_result read_request(request_text& out);

// Turns every zero, line-feed and carriage-return byte of body into a space,
// so the request is one line. The length is unchanged.
void clean_request(char* body, std::size_t length);

// The same rule one byte at a time: the reference clean_request is checked
// against, and what it uses for the few bytes around a line break.
void clean_request_bytewise(char* body, std::size_t length);

// Writes one frame: header, then body. 0 when whole, -1 when a write failed.
int send_message(const void* data, std::size_t length);

// A reply with its blanks trimmed: leading spaces and tabs, trailing tabs,
// carriage returns and spaces. Line feeds are kept.
struct text_view {
  const char* data;
  std::size_t length;
};
text_view trim_reply(const char* text, std::size_t length);

// Whether a trimmed reply is an object without "hv" directly after its brace.
bool needs_stamp(text_view trimmed);

// Room a stamped copy of a trimmed reply of this length needs.
inline constexpr std::size_t stamped_capacity(std::size_t trimmed_length) {
  return trimmed_length + 23;
}

// Writes the stamped form of a trimmed object (needs_stamp true) into out,
// which holds stamped_capacity(trimmed.length) bytes; returns its length.
std::size_t stamp_into(char* out, text_view trimmed);

// Trims, stamps when needed and sends one frame. -1 when a write failed or no
// memory could be had for the stamped copy (then nothing is written).
int send_stamped(const char* text, std::size_t length);

// Fills member (id_member_capacity bytes) with "\"id\":TOKEN," for the first
// "id" key of the zero-terminated request that is followed by a colon, or with
// the empty text when that value is not a short plain string or integer.
void id_of(const char* request, char* member);

// Composes the error object for the request's id and the state word into out
// (error_object_capacity bytes); returns its length.
std::size_t compose_error(const char* request, const char* state, char* out);

// Sends the error object for request and state, stamped. -1 on failure.
int send_error(const char* request, const char* state);
