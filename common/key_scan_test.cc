// The key scan: which occurrence of a key is taken, where its value starts,
// and where a rejected match lets the search go on.
#include "common/key_scan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct key_scan_case {
  const char* name;
  std::string text;  // may hold a zero byte: the scan must stop there
  const char* key;
  int value_at;   // offset of the value's first byte, -1 for none
  int resume_at;  // offset of the byte after the matched key
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const key_scan_case& c, std::ostream* os) { *os << c.name; }

class key_scan_table : public testing::TestWithParam<key_scan_case> {};

TEST_P(key_scan_table, finds_the_value_of_the_first_key_with_a_colon) {
  const key_scan_case& c = GetParam();
  const char* text = c.text.c_str();
  const char* resume = nullptr;
  const char* value = key_scan(text, c.key, &resume);
  if (c.value_at < 0) {
    EXPECT_EQ(value, nullptr);
    return;
  }
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value - text, c.value_at);
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume - text, c.resume_at);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    rules, key_scan_table,
    testing::Values(
        key_scan_case{"plain", R"({"id":7})", "\"id\"", 6, 5},
        key_scan_case{"blanks_around_colon", "{\"id\" \t: \t7}", "\"id\"", 10, 5},
        key_scan_case{"line_feed_is_not_blank", "{\"id\"\n:7}", "\"id\"", -1, 0},
        key_scan_case{"carriage_return_is_not_blank", "{\"id\":\r7}", "\"id\"", 6, 5},
        key_scan_case{"absent", R"({"ident":7})", "\"id\"", -1, 0},
        key_scan_case{"key_at_end", R"({"x":"id")", "\"id\"", -1, 0},
        key_scan_case{"string_value_passed_over", R"({"x":"id","id":3})", "\"id\"", 15,
                      14},
        key_scan_case{"value_then_key", R"({"id" "id":3})", "\"id\"", 11, 10},
        // The next search starts after the four matched bytes, so a key that
        // begins on the rejected match's closing quote is not seen.
        key_scan_case{"overlap_not_seen", R"("id"id":5)", "\"id\"", -1, 0},
        key_scan_case{"nested_first", R"({"a":{"id":1},"id":2})", "\"id\"", 11, 10},
        key_scan_case{"stops_at_zero", "{\"x\":1}\0\"id\":2"s, "\"id\"", -1, 0},
        key_scan_case{"value_is_empty_end", R"({"id":)", "\"id\"", 6, 5},
        key_scan_case{"other_key", R"({"id":1,"op":"open"})", "\"op\"", 13, 12}),
    [](const testing::TestParamInfo<key_scan_case>& info) {
      return std::string(info.param.name);
    });

TEST(key_scan, resume_continues_the_search) {
  const char* text = R"({"op":"x","op" :"open"})";
  const char* resume = nullptr;
  const char* first = key_scan(text, "\"op\"", &resume);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first - text, 6);
  const char* second = key_scan(resume, "\"op\"", &resume);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second - text, 16);
  EXPECT_EQ(key_scan(resume, "\"op\"", &resume), nullptr);
}

}  // namespace
