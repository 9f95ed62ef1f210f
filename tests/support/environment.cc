#include "tests/support/environment.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace relay_test {

namespace {

constexpr const char* sanitizer_settings[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS",
                                              "LSAN_OPTIONS"};

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

void add_set(const env_changes& changes, std::vector<std::string>& env) {
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
}

}  // namespace

std::vector<std::string> relay_environment(
    const env_changes& changes, const std::vector<std::string>& dropped_prefixes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool dropped = changes.count(std::string(name_of(entry))) != 0;
    for (const std::string& prefix : dropped_prefixes) {
      if (entry.substr(0, prefix.size()) == prefix) dropped = true;
    }
    if (!dropped) env.emplace_back(entry);
  }
  add_set(changes, env);
  return env;
}

std::vector<std::string> bare_relay_environment(const env_changes& changes) {
  std::vector<std::string> env;
  add_set(changes, env);
  for (const char* name : sanitizer_settings) {
    const char* value = std::getenv(name);
    if (value != nullptr && changes.count(name) == 0)
      env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace relay_test
