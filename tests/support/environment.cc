#include "tests/support/environment.h"
extern char** environ;

namespace relay_test {

std::vector<std::string> inherited_environment(
    const std::vector<std::string>& dropped_prefixes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool dropped = false;
    for (const std::string& prefix : dropped_prefixes) {
      if (entry.substr(0, prefix.size()) == prefix) dropped = true;
    }
    if (!dropped) out.emplace_back(entry);
  }
  return out;
}

}  // namespace relay_test
