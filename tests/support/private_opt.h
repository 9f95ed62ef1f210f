// A private /opt, so that the relay's fixed launch path can hold a test's
// program without touching the machine's; and private /etc and /usr beside
// it, for system-wide registrations.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

namespace relay_test {

// Moves this process into a mount namespace of its own, every mount private,
// with an empty tmpfs over /opt, so the fixed launch path can hold a test
// program. The empty text on success, otherwise why it could not.
std::string isolate_opt();

// isolate_opt, then each folder named ("etc", "usr") overlaid with a
// writable layer under layers (a tmpfs mounted there), so what a test writes
// below it goes with the namespace. The empty text on success, otherwise
// why not; a folder is never left the machine's own after success.
std::string isolate_system(const std::filesystem::path& layers,
                           std::initializer_list<const char*> folders);

}  // namespace relay_test
