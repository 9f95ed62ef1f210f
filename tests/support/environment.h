// The environment a test gives the relay it starts, and the other programs
// it starts as a browser would, built one way: from this process's own or
// from nothing, with names set and names left out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

// Names a test sets (to a value) or leaves out (nullopt) for a program.
using env_changes = std::map<std::string, std::optional<std::string>>;

// This process's environment without the entries whose names start with one
// of dropped_prefixes (such as "CORVANTHEL_"), with changes made: a name set
// takes the place of the entry of that name, a name left out goes.
std::vector<std::string> relay_environment(
    const env_changes& changes, const std::vector<std::string>& dropped_prefixes = {});

// Only the names changes sets, and the sanitizers' settings when this
// process has them, so that a sanitized program reports as the test asks.
std::vector<std::string> bare_relay_environment(const env_changes& changes);

}  // namespace relay_test
