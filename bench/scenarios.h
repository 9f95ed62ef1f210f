// The process benchmark's scenarios, each printing its figures and adding
// its rows to the summary.
#pragma once

#include "bench/context.h"

namespace bench {

// 100-byte requests through one long-lived host each.
void small_request(const context& c);
// 1,000,000-byte requests echoed through one long-lived host each.
void large_echo(const context& c);
// One process per 100-byte request, start to exit.
void one_process_per_request(const context& c);
// A reply at the relay's size limit, and one of half that size.
void size_limit_reply(const context& c);
// System calls per request, and of a whole one-request process.
void system_calls(const context& c);

}  // namespace bench
