// What /proc says of a process: its descriptors, its memory, its links.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace relay_test {

// Descriptors open in a process, and a line of its /proc status in KiB
// ("VmRSS", "VmHWM"); -1 when it cannot be read.
int fd_count(pid_t pid);
long status_kib(pid_t pid, std::string_view field);
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// Where a symbolic link such as /proc/PID/exe points; empty when it cannot
// be read.
std::string link_target(const std::string& path);

}  // namespace relay_test
