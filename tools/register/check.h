// corvanthel-register check: says, browser by browser, whether the relay is
// registered soundly, and whether the daemon answers.
#pragma once

#include "tools/register/command.h"

// Whether the daemon answers a ping; prints one line. Returns false on a
// problem: a daemon that does not answer, or none and none to start.
bool check_daemon();

// The check command; returns its exit status.
int do_check(const options& opts);
