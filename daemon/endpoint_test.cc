#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "daemon/exchange.h"

namespace {

const std::string tail = "/corvanthel/browser.sock";  // 24 bytes

struct format_case {
  const char* name;
  std::optional<std::string> runtime_dir;  // nullopt: unset
  std::optional<std::string> user;
  std::string path;  // what the buffer holds afterwards
  bool ok;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const format_case& c, std::ostream* os) { *os << c.name; }

const format_case format_cases[] = {
    {"runtime_dir", "/run/user/1000", "ann", "/run/user/1000/corvanthel/browser.sock",
     true},
    {"runtime_dir_without_user", "/run/user/1000", std::nullopt,
     "/run/user/1000/corvanthel/browser.sock", true},
    {"runtime_dir_as_it_stands", "rel//dir/", "ann", "rel//dir//corvanthel/browser.sock",
     true},
    {"empty_runtime_dir_is_unset", "", "ann",
     "/tmp/corvanthel-ann/corvanthel/browser.sock", true},
    {"user", std::nullopt, "ann", "/tmp/corvanthel-ann/corvanthel/browser.sock", true},
    {"neither", std::nullopt, std::nullopt,
     "/tmp/corvanthel-user/corvanthel/browser.sock", true},
    {"empty_user_is_unset", std::nullopt, "",
     "/tmp/corvanthel-user/corvanthel/browser.sock", true},
    {"path_of_511", std::string(487, 'd'), std::nullopt, std::string(487, 'd') + tail,
     true},
    {"path_of_512_cut", std::string(488, 'd'), std::nullopt,
     (std::string(488, 'd') + tail).substr(0, 511), false},
    {"user_path_of_512_cut", std::nullopt, std::string(472, 'u'),
     ("/tmp/corvanthel-" + std::string(472, 'u') + tail).substr(0, 511), false},
};

class format_table : public testing::TestWithParam<format_case> {};

const char* or_null(const std::optional<std::string>& s) {
  return s ? s->c_str() : nullptr;
}

TEST_P(format_table, format_endpoint) {
  const format_case& c = GetParam();
  char path[endpoint_capacity];
  std::memset(path, 'x', sizeof path);
  EXPECT_EQ(format_endpoint(or_null(c.runtime_dir), or_null(c.user), path), c.ok);
  EXPECT_EQ(std::string(path), c.path);
}

// resolve_endpoint reads the process environment; each case sets it whole and
// puts the old values back.
class resolve_table : public testing::TestWithParam<format_case> {
 protected:
  void SetUp() override {
    save("XDG_RUNTIME_DIR", saved_dir_);
    save("USER", saved_user_);
  }
  void TearDown() override {
    restore("XDG_RUNTIME_DIR", saved_dir_);
    restore("USER", saved_user_);
  }
  static void save(const char* name, std::optional<std::string>& to) {
    const char* v = std::getenv(name);
    if (v != nullptr) to = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::optional<std::string> saved_dir_, saved_user_;
};

TEST_P(resolve_table, resolve_endpoint) {
  const format_case& c = GetParam();
  restore("XDG_RUNTIME_DIR", c.runtime_dir);
  restore("USER", c.user);
  char path[endpoint_capacity];
  EXPECT_EQ(resolve_endpoint(path), c.ok);
  EXPECT_EQ(std::string(path), c.path);
}

auto case_name = [](const testing::TestParamInfo<format_case>& info) {
  return std::string(info.param.name);
};

INSTANTIATE_TEST_SUITE_P(rules, format_table, testing::ValuesIn(format_cases), case_name);
INSTANTIATE_TEST_SUITE_P(rules, resolve_table, testing::ValuesIn(format_cases),
                         case_name);

}  // namespace
