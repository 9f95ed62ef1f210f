// Page faults of a running host, from /proc: a relay that takes fresh pages
// for every large message shows here first.
#pragma once

#include <sys/types.h>

namespace bench {

// The minor page faults of pid so far, or -1 when /proc does not say.
long minor_faults(pid_t pid);

}  // namespace bench
