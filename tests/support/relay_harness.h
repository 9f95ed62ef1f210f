// Everything the tests that drive built programs share, one header a
// concept: the clock and waits, frames and the relay's texts, environments,
// Unix sockets, temporary and runtime folders, processes on real pipes, a
// daemon process, /proc readers and the private /opt. The scriptable test
// daemon is in test_daemon.h.
#pragma once

#include "tests/support/daemon_process.h"
#include "tests/support/environment.h"
#include "tests/support/folders.h"
#include "tests/support/frames.h"
#include "tests/support/private_opt.h"
#include "tests/support/proc_files.h"
#include "tests/support/process.h"
#include "tests/support/socket.h"
#include "tests/support/waits.h"
