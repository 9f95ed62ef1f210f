// corvanthel-register check: a diagnosis, browser by browser, of whether the
// relay would work there, each problem with the command that fixes it.
//
// For each chosen browser it finds the manifest the browser would read (the
// user's first, then the system-wide ones, as browsers look), judges it, reads
// the managed policies that could stop it, starts the relay from the
// manifest's "path" exactly as that browser does and pings it; for a Flatpak
// browser it also looks at the sandbox's grant. Then it asks the daemon.
//
// Each line is written out as soon as it is decided, so a check cut short
// keeps what it found; with --json the same comes as one JSON object, written
// a browser at a time. SIGPIPE is ignored: a relay or daemon that goes away
// mid-write is a finding, not the end of the check.
#pragma once

#include "tools/register/command.h"

// The check command; returns its exit status: 0 when every chosen browser
// would work, 1 when one would not.
int do_check(const options& opts);
