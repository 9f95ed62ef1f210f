// Shared ground of the relay and its tools: the clock, full-length transfers
// with their RAII owners, the key scan, the version the relay stamps, and the
// few facts more than one part of the tree needs. A limit or timing that one
// module alone uses lives with that module.
#pragma once

#include "common/clock.h"
#include "common/key_scan.h"
#include "common/transfer.h"
#include "common/version.h"

// Where the daemon is installed: the relay launches it from here, and the
// registration tool and the installer look for it here.
inline constexpr char launch_path[] = "/opt/corvanthel/bin/corvanthel";
