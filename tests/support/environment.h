// The environment a test gives the programs it starts.
#pragma once

#include <string>
#include <vector>

namespace relay_test {

// This process's environment without the entries that start with one of
// the prefixes (such as "USER=").
std::vector<std::string> inherited_environment(
    const std::vector<std::string>& dropped_prefixes);

}  // namespace relay_test
