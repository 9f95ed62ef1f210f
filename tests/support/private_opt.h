// A private /opt, so that the relay's fixed launch path can hold a test's
// program without touching the machine's.
#pragma once

#include <string>

namespace relay_test {

// Moves this process into a mount namespace of its own, every mount private,
// with an empty tmpfs over /opt, so the fixed launch path can hold a test
// program. The empty text on success, otherwise why it could not.
std::string isolate_opt();

}  // namespace relay_test
