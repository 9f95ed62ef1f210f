// The open-request test: which request texts make an "open" that finds no
// daemon start one.
#include <gtest/gtest.h>

#include <string>

#include "browser/channel.h"
#include "relay/relay.h"

namespace {

struct open_case {
  const char* body;  // the frame's body, before intake cleans it
  bool open;
};

// Control bytes are spelled out, so case names stay on one line.
std::ostream& operator<<(std::ostream& os, const open_case& c) {
  os << '\'';
  for (const char* at = c.body; *at != '\0'; ++at) {
    switch (*at) {
      case '\t':
        os << "\\t";
        break;
      case '\n':
        os << "\\n";
        break;
      case '\r':
        os << "\\r";
        break;
      case '\v':
        os << "\\v";
        break;
      default:
        os << *at;
    }
  }
  return os << "' -> " << (c.open ? "open" : "not open");
}

class open_request : public testing::TestWithParam<open_case> {};

TEST_P(open_request, decides_like_the_rules) {
  // Run the body through intake's cleaning, as the relay does, so line breaks
  // arrive as spaces.
  std::string text = GetParam().body;
  clean_request(text.data(), text.size());
  EXPECT_EQ(is_open_request(text.c_str()), GetParam().open) << text;
}

const open_case open_cases[] = {
    {R"({"op":"open"})", true},
    {R"({"id":7,"op":"open","path":"/tmp/a"})", true},
    // Blanks on either side of the colon.
    {R"({"op" : "open"})", true},
    {"{\"op\"\t:\t\"open\"}", true},
    {R"({"op"    :"open"})", true},
    // Line breaks there become spaces at intake and count as blanks.
    {"{\"op\"\n:\r\n\"open\"}", true},
    {"{\r\n  \"op\":\n  \"open\"\r\n}", true},
    // At any depth, and a later "op" after an earlier one with another value.
    {R"({"id":1,"args":{"op":"open"}})", true},
    {R"({"a":{"b":{"c":[{"op":"open"}]}}})", true},
    {R"({"op":"close","then":{"op":"open"}})", true},
    {R"({"op":"ping","op":"open"})", true},
    // "op" as a string value, not followed by a colon, is passed over.
    {R"({"k":"op","op":"open"})", true},
    // A rejected value that is itself "op" followed by a colon is the next match.
    {R"({"op":"op":"open"})", true},
    // Adjacent but not overlapping the previous match: seen.
    {R"("op""op":"open")", true},
    // Only the six bytes count: whatever follows, or nothing at all.
    {R"("op":"open")", true},
    {R"({"op":"open"garbage)", true},

    {"", false},
    {"{}", false},
    {R"({"id":1})", false},
    {R"({"open":"op"})", false},
    {R"({"cmd":"open"})", false},
    {R"({"stop":"open"})", false},
    // Other capitals.
    {R"({"op":"Open"})", false},
    {R"({"op":"OPEN"})", false},
    {R"({"Op":"open"})", false},
    // A longer value, and a value that is not a string.
    {R"({"op":"opened"})", false},
    {R"({"op":"open "})", false},
    {R"({"op":open})", false},
    {R"({"op":["open"]})", false},
    {R"({"op":{"v":"open"}})", false},
    // No colon, or something other than blanks around it.
    {R"({"op" "open"})", false},
    {R"({"op"::"open"})", false},
    {"{\"op\":\v\"open\"}", false},
    {R"({"op",:"open"})", false},
    // The text ends right after the colon or inside the value.
    {R"({"op":)", false},
    {R"({"op":   )", false},
    {R"({"op":")", false},
    {R"({"op":"ope)", false},
    {R"({"op":"open)", false},
    // An occurrence that starts on the closing quote of the previous match is
    // not seen: here it is the only one followed by a colon.
    {R"({"op"op":"open"})", false},
    {R"("op"op" : "open")", false},
};

INSTANTIATE_TEST_SUITE_P(table, open_request, testing::ValuesIn(open_cases));

}  // namespace
