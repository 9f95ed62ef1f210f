// corvanthel-register register (and --refresh) and unregister: the commands
// that write and remove the relay's manifests.
//
// They write only their own manifests and remove only those (written_by_us):
// a manifest of the same name written by anyone else is reported and left
// alone. Each says what it does, a line as it goes.
#pragma once

#include "tools/register/options.h"
#include "tools/register/register_lines.h"

// Each returns its exit status: 0 done, 1 a problem, 2 a usage error.
int do_register(const options& opts);
int do_unregister(const options& opts);

// Says line: as text, or with --json as one JSON object a line.
void say(const options& opts, const said& line);
