#include "browser/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Expected texts spell the stamped version as @VERSION@.
std::string versioned(std::string text) {
  const std::string mark = "@VERSION@";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), host_version);
  }
  return text;
}

using namespace std::string_literals;

std::string header(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

std::string frame(const std::string& body) {
  return header(static_cast<std::uint32_t>(body.size())) + body;
}

std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Runs fn with descriptor 1 on a pipe and returns what it wrote there, and
// fn's result in *result. Outputs here are far below a pipe's capacity.
std::string capture_stdout(const std::function<int()>& fn, int* result) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  *result = fn();
  dup2(saved, 1);
  close(saved);
  std::string out = drain(fds[0]);
  close(fds[0]);
  return out;
}

// --- request cleaning

struct clean_case {
  const char* name;
  std::string body;
  std::string cleaned;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const clean_case& c, std::ostream* os) { *os << c.name; }

class clean_table : public testing::TestWithParam<clean_case> {};

TEST_P(clean_table, replaces_zero_lf_cr_by_space_and_keeps_the_length) {
  const clean_case& c = GetParam();
  std::vector<char> buffer(c.body.begin(), c.body.end());
  buffer.push_back('#');  // past the length: must stay untouched
  clean_request(buffer.data(), c.body.size());
  EXPECT_EQ(std::string(buffer.data(), c.body.size()), c.cleaned);
  EXPECT_EQ(buffer.back(), '#');
}

INSTANTIATE_TEST_SUITE_P(
    rules, clean_table,
    testing::Values(clean_case{"empty", "", ""},
                    clean_case{"untouched", "{\"a\":\t\"\x7f\xff\x01\"}",
                               "{\"a\":\t\"\x7f\xff\x01\"}"},
                    clean_case{"each_kind", "a\0b\nc\rd"s, "a b c d"},
                    clean_case{"crlf_run", "\r\n\r\n", "    "},
                    clean_case{"trailing_zero", "{}\0"s, "{} "}),
    [](const auto& info) { return std::string(info.param.name); });

// The cleaning walks blocks of vector lanes: line breaks at each place in a
// lane, a block and the tail, at every alignment of the body, next to bytes that differ
// from the three by one bit or sit just beside them.
struct clean_layout {
  const char* name;
  std::size_t length;
  std::vector<std::size_t> breaks;  // offsets of zero, line-feed or CR bytes
};

void PrintTo(const clean_layout& c, std::ostream* os) { *os << c.name; }

class clean_layouts : public testing::TestWithParam<clean_layout> {};

TEST_P(clean_layouts, every_alignment_and_tail_is_cleaned) {
  const clean_layout& c = GetParam();
  static constexpr char near[] = {'\x01', '\x09', '\x0b', '\x0c', '\x0e', '\x2a',
                                  '\x80', '\x8a', '\x8d', '\xff', 'a',    '}'};
  static constexpr char line_breaks[] = {'\0', '\n', '\r'};
  for (std::size_t offset = 0; offset < 8; ++offset) {
    std::string body(c.length, ' ');
    for (std::size_t i = 0; i < c.length; ++i)
      body[i] = near[(i * 7 + offset) % sizeof near];
    std::string want = body;
    for (std::size_t k = 0; k < c.breaks.size(); ++k) {
      body[c.breaks[k]] = line_breaks[(k + offset) % 3];
      want[c.breaks[k]] = ' ';
    }
    std::vector<char> buffer(offset, '#');
    buffer.insert(buffer.end(), body.begin(), body.end());
    buffer.push_back('\0');  // past the length: must stay untouched
    clean_request(buffer.data() + offset, c.length);
    EXPECT_EQ(std::string(buffer.data() + offset, c.length), want) << "offset " << offset;
    EXPECT_EQ(buffer.back(), '\0') << "offset " << offset;
    EXPECT_EQ(std::string(buffer.data(), offset), std::string(offset, '#'));
  }
}

std::vector<std::size_t> every(std::size_t step, std::size_t length) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < length; i += step) at.push_back(i);
  return at;
}

INSTANTIATE_TEST_SUITE_P(
    words, clean_layouts,
    testing::Values(clean_layout{"shorter_than_a_lane", 7, {3}},
                    clean_layout{"one_lane", 16, {15}},
                    clean_layout{"clean_block", 64, {}},
                    clean_layout{"first_byte_of_block", 128, {0}},
                    clean_layout{"last_byte_of_block", 128, {63}},
                    clean_layout{"first_of_second_block", 128, {64}},
                    clean_layout{"lane_edges", 80, {15, 16, 31, 32, 47, 48, 63}},
                    clean_layout{"only_in_tail", 100, {64, 99}},
                    clean_layout{"last_byte_after_blocks", 191, {190}},
                    clean_layout{"every_byte", 140, every(1, 140)},
                    clean_layout{"every_third", 203, every(3, 203)},
                    clean_layout{"long_and_clean", 1000, {}},
                    clean_layout{"long_with_few", 1000, {1, 500, 998, 999}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(clean_request, matches_the_bytewise_rule_on_every_byte_value) {
  // All 256 byte values, in every order of a few rotations, through both.
  for (std::size_t shift = 0; shift < 256; shift += 37) {
    std::string body(512, ' ');
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<char>((i + shift) & 0xff);
    }
    std::string fast = body, plain = body;
    clean_request(fast.data(), fast.size());
    clean_request_bytewise(plain.data(), plain.size());
    EXPECT_EQ(fast, plain) << "shift " << shift;
    EXPECT_EQ(fast.find_first_of(std::string("\0\n\r", 3)), std::string::npos);
  }
}

// --- request intake, through a pipe on descriptor 0

struct intake_case {
  const char* name;
  std::string input;
  intake_result result;
  std::string text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const intake_case& c, std::ostream* os) { *os << c.name; }

class intake_table : public testing::TestWithParam<intake_case> {};

TEST_P(intake_table, reads_one_frame_from_descriptor_0) {
  const intake_case& c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write_all(fds[1], c.input.data(), c.input.size()), 0);
  close(fds[1]);
  int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  request_text request;
  intake_result got = read_request(request);
  dup2(saved, 0);
  close(saved);

  EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.result));
  if (got == intake_result::request) {
    ASSERT_EQ(request.length, c.text.size());
    EXPECT_EQ(std::string(request.bytes.get(), request.length), c.text);
    EXPECT_EQ(request.bytes.get()[request.length], '\0');
  }
}

INSTANTIATE_TEST_SUITE_P(
    rules, intake_table,
    testing::Values(
        intake_case{"end_of_input", "", intake_result::end_of_input, ""},
        intake_case{"short_header", "\x05\x00"s, intake_result::bad_frame, ""},
        intake_case{"header_then_end", header(5), intake_result::bad_frame, ""},
        intake_case{"end_inside_body", header(5) + "{\"id", intake_result::bad_frame, ""},
        intake_case{"zero_length", header(0), intake_result::request, ""},
        intake_case{"cleaned", frame("{\"a\":\"x\ny\r\0\"}"s), intake_result::request,
                    "{\"a\":\"x y  \"}"},
        intake_case{"over_limit", header(1000001) + "{}", intake_result::bad_frame, ""},
        intake_case{"all_ones", "\xff\xff\xff\xff"s, intake_result::bad_frame, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- id echo

struct id_case {
  const char* name;
  std::string request;
  std::string member;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const id_case& c, std::ostream* os) { *os << c.name; }

class id_table : public testing::TestWithParam<id_case> {};

TEST_P(id_table, echoes_only_a_short_plain_token) {
  const id_case& c = GetParam();
  char member[id_member_capacity];
  std::memset(member, 'x', sizeof member);
  id_of(c.request.c_str(), member);
  EXPECT_EQ(std::string(member), c.member);
}

const std::string forty(40, 'a');
const std::string e_acute = "\xc3\xa9";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    rules, id_table,
    testing::Values(
        id_case{"none", R"({"op":"status"})", ""},
        id_case{"string", R"({"id":"r1"})", R"("id":"r1",)"},
        id_case{"empty_string", R"({"id":""})", R"("id":"",)"},
        id_case{"string_40", "{\"id\":\"" + forty + "\"}", "\"id\":\"" + forty + "\","},
        id_case{"string_41", "{\"id\":\"" + forty + "b\"}", ""},
        id_case{"multibyte_40_bytes", "{\"id\":\"" + repeat(e_acute, 20) + "\"}",
                "\"id\":\"" + repeat(e_acute, 20) + "\","},
        id_case{"multibyte_42_bytes", "{\"id\":\"" + repeat(e_acute, 21) + "\"}", ""},
        id_case{"backslash", R"({"id":"a\"b"})", ""},
        id_case{"unclosed", R"({"id":"abc)", ""},
        id_case{"inner_blank_kept", R"({"id":"a b"})", R"("id":"a b",)"},
        id_case{"digits_15", R"({"id":123456789012345})", R"("id":123456789012345,)"},
        id_case{"minus_digits_15", R"({"id":-123456789012345})",
                R"("id":-123456789012345,)"},
        id_case{"digits_16", R"({"id":1234567890123456})", ""},
        id_case{"fraction", R"({"id":12.5})", R"("id":12,)"},
        id_case{"exponent", R"({"id":1e5})", R"("id":1,)"},
        id_case{"leading_zeros", R"({"id":007})", R"("id":007,)"},
        id_case{"digits_at_end", R"({"id":42)", R"("id":42,)"},
        id_case{"minus_alone", R"({"id":-})", ""},
        id_case{"minus_letter", R"({"id":-x})", ""}, id_case{"plus", R"({"id":+1})", ""},
        id_case{"null", R"({"id":null})", ""}, id_case{"true", R"({"id":true})", ""},
        id_case{"object", R"({"id":{"id":3}})", ""},
        id_case{"array", R"({"id":[3]})", ""},
        id_case{"first_unusable_wins", R"({"id":null,"x":{"id":5}})", ""},
        id_case{"nested_first", R"({"a":{"id":"in"},"id":"out"})", R"("id":"in",)"},
        id_case{"string_value_passed_over", R"({"k":"id","id":9})", R"("id":9,)"},
        id_case{"string_value_before_brace", R"({"k":["id"],"id":4})", R"("id":4,)"},
        id_case{"blanks_around_colon", "{\"id\" \t:\t 5}", R"("id":5,)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- trim and stamp

struct stamp_case {
  const char* name;
  std::string reply;
  std::string sent;  // the frame's body
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const stamp_case& c, std::ostream* os) { *os << c.name; }

class stamp_table : public testing::TestWithParam<stamp_case> {};

TEST_P(stamp_table, trim_and_stamp) {
  const stamp_case& c = GetParam();
  text_view trimmed = trim_reply(c.reply.data(), c.reply.size());
  std::string got;
  if (needs_stamp(trimmed)) {
    // Exactly the advertised room, so an overrun shows under AddressSanitizer.
    std::vector<char> out(stamped_capacity(trimmed.length));
    std::size_t n = stamp_into(out.data(), trimmed);
    ASSERT_LE(n, out.size());
    got.assign(out.data(), n);
  } else {
    got.assign(trimmed.data, trimmed.length);
  }
  EXPECT_EQ(got, versioned(c.sent));
}

TEST_P(stamp_table, send_stamped_writes_one_frame) {
  const stamp_case& c = GetParam();
  int result = 1;
  std::string out = capture_stdout(
      [&] { return send_stamped(c.reply.data(), c.reply.size()); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, frame(versioned(c.sent)));
}

INSTANTIATE_TEST_SUITE_P(
    rules, stamp_table,
    testing::Values(
        stamp_case{"object", R"({"a":1})", R"({"hv":"@VERSION@","a":1})"},
        stamp_case{"blanks_trimmed", " \t{\"a\":1} \t\r \r",
                   R"({"hv":"@VERSION@","a":1})"},
        stamp_case{"blanks_after_brace", "{ \t\"a\":1}", R"({"hv":"@VERSION@","a":1})"},
        stamp_case{"empty_object", "{}", R"({"hv":"@VERSION@"})"},
        stamp_case{"empty_object_blank", "{ \t}", R"({"hv":"@VERSION@"})"},
        stamp_case{"brace_only", "{ ", R"({"hv":"@VERSION@",)"},
        stamp_case{"rest_starts_with_close", "{}}", R"({"hv":"@VERSION@"}})"},
        stamp_case{"rest_starts_with_comma", "{ ,}", R"({"hv":"@VERSION@",,})"},
        stamp_case{"already_stamped", R"({"hv":"9.9","a":1})", R"({"hv":"9.9","a":1})"},
        stamp_case{"six_bytes_unchanged", R"({"hv":)", R"({"hv":)"},
        stamp_case{"five_bytes_not", R"({"hv")", R"({"hv":"@VERSION@","hv")"},
        stamp_case{"blank_before_key", R"({ "hv":1})", R"({"hv":"@VERSION@","hv":1})"},
        stamp_case{"blank_before_colon", R"({"hv" :1})", R"({"hv":"@VERSION@","hv" :1})"},
        stamp_case{"array", "[1,2] ", "[1,2]"}, stamp_case{"word", "\tready\t", "ready"},
        stamp_case{"empty", "", ""}, stamp_case{"blanks_only", " \t\r \r\t", ""},
        stamp_case{"leading_cr_not_object", "\r{\"a\":1}\r", "\r{\"a\":1}"},
        stamp_case{"crlf_left_by_line", "{\"a\":1}\r", R"({"hv":"@VERSION@","a":1})"},
        stamp_case{"zero_bytes_kept", "{\"a\":\"x\0y\"}\0"s,
                   "{\"hv\":\"@VERSION@\",\"a\":\"x\0y\"}\0"s},
        stamp_case{"zero_byte_alone", "\0"s, "\0"s},
        stamp_case{"line_feed_kept", "{\"a\":1}\n \r",
                   "{\"hv\":\"@VERSION@\",\"a\":1}\n"},
        stamp_case{"line_feed_alone", "\n", "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- error objects

struct error_case {
  const char* name;
  std::string request;
  const char* state;
  std::string sent;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

class error_table : public testing::TestWithParam<error_case> {};

TEST_P(error_table, send_error_writes_the_stamped_object) {
  const error_case& c = GetParam();
  int result = 1;
  std::string out =
      capture_stdout([&] { return send_error(c.request.c_str(), c.state); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, frame(versioned(c.sent)));
}

INSTANTIATE_TEST_SUITE_P(
    rules, error_table,
    testing::Values(
        error_case{"badrequest", "", "badrequest",
                   R"({"hv":"@VERSION@","ok":false,"state":"badrequest"})"},
        error_case{"busy_number", R"({"id":3,"op":"x"})", "busy",
                   R"({"hv":"@VERSION@","id":3,"ok":false,"state":"busy"})"},
        error_case{"notrunning_string", R"({"id":"q-7"})", "notrunning",
                   R"({"hv":"@VERSION@","id":"q-7","ok":false,"state":"notrunning"})"},
        error_case{"no_usable_id", R"({"id":true})", "busy",
                   R"({"hv":"@VERSION@","ok":false,"state":"busy"})"},
        // The longest object there can be: 81 bytes, 95 once stamped with a
        // version of six bytes.
        error_case{"longest", "{\"id\":\"" + forty + "\"}", "notrunning",
                   "{\"hv\":\"@VERSION@\",\"id\":\"" + forty +
                       "\",\"ok\":false,\"state\":\"notrunning\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(compose_error, longest_object_fits) {
  char out[error_object_capacity];
  std::string request = "{\"id\":\"" + forty + "\"}";
  std::size_t n = compose_error(request.c_str(), "notrunning", out);
  EXPECT_EQ(n, 81u);
  EXPECT_EQ(std::string(out, n),
            "{\"id\":\"" + forty + "\",\"ok\":false,\"state\":\"notrunning\"}");
}

// --- framing

TEST(send_message, header_is_little_endian_length) {
  int result = 1;
  std::string body(300, 'z');
  std::string out =
      capture_stdout([&] { return send_message(body.data(), body.size()); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "\x2c\x01\x00\x00"s + body);
  out = capture_stdout([&] { return send_message("", 0); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "\0\0\0\0"s);
}

TEST(send_message, fails_when_the_reader_is_gone) {
  std::fflush(stdout);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  sighandler_t old = signal(SIGPIPE, SIG_IGN);
  int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  int sent = send_stamped("{}", 2);
  int error = send_error("", "busy");
  dup2(saved, 1);
  close(saved);
  signal(SIGPIPE, old);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(error, -1);
}

}  // namespace
