// Relay control: the request loop, the retry schedule and the daemon launch.
//
// run_relay serves the browser until its input ends or the channel fails: one
// request in, one delivery to the daemon, exactly one reply frame out. It never
// writes to standard error and its run always ends with exit status 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/common.h"
#include "daemon/exchange.h"

// Pauses before the three tries of one delivery, in milliseconds.
inline constexpr std::int32_t gaps[3] = {0, 150, 350};

// The daemon's launch: launch_path with this one argument, then a try every
// launch_pause_ms until launch_window_ms have passed.
inline constexpr char launch_argument[] = "--browser";
inline constexpr std::int64_t launch_window_ms = 20000;
inline constexpr std::int32_t launch_pause_ms = 250;

// The whole run: start-up, then the cycle. Returns the exit status, 0.
int run_relay();

// Up to three exchanges, after the pauses in gaps; the launch step takes over
// when all three find no daemon. Returns the outcome that decides the answer.
exchange_outcome deliver(const char* path, const char* request, std::size_t length,
                         heap_bytes& reply, std::size_t& reply_length);

// Whether the zero-terminated request holds an "op" member, at any depth, whose
// value is the string "open".
bool is_open_request(const char* request);

// For an open request: starts the daemon detached and retries every
// launch_pause_ms until it answers or launch_window_ms have passed. Any other
// request gives unreachable at once.
exchange_outcome launch_step(const char* path, const char* request, std::size_t length,
                             heap_bytes& reply, std::size_t& reply_length);
