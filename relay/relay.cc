#include "relay/relay.h"

#include <malloc.h>

#include <csignal>

#include "browser/channel.h"

exchange_outcome deliver(const char* path, const char* request, std::size_t length,
                         heap_bytes& reply, std::size_t& reply_length) {
  for (std::int32_t gap : gaps) {
    pause_ms(gap);
    exchange_outcome outcome = attempt(path, request, length, reply, reply_length);
    if (outcome != unreachable) return outcome;
  }
  return launch_step(path, request, length, reply, reply_length);
}

namespace {

// Left to its defaults, malloc maps each buffer of a large message afresh, or
// trims the heap once it is freed, so every large message starts on untouched
// pages: about 460 page faults per megabyte, most of a 1 MB echo's cost. Every
// buffer is still freed each cycle; up to 8 MiB of the freed heap is kept for
// the next message instead of going back to the kernel.
constexpr int heap_mapping_threshold = 32 << 20;  // the most glibc allows
constexpr int heap_kept_after_free = 8 << 20;

void keep_freed_heap() {
  mallopt(M_MMAP_THRESHOLD, heap_mapping_threshold);
  mallopt(M_TRIM_THRESHOLD, heap_kept_after_free);
}

}  // namespace

int run_relay() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_IGN);
  keep_freed_heap();

  char path[endpoint_capacity];
  const bool endpoint_ok = resolve_endpoint(path);

  for (;;) {
    request_text request;
    switch (read_request(request)) {
      case intake_result::end_of_input:
      case intake_result::out_of_memory:
        return 0;
      case intake_result::bad_frame:
        send_error("", "badrequest");
        return 0;  // a bad frame ends the run
      case intake_result::request:
        break;
    }

    exchange_outcome outcome = unreachable;
    heap_bytes reply;
    std::size_t reply_length = 0;
    if (endpoint_ok) {
      outcome = deliver(path, request.bytes.get(), request.length, reply, reply_length);
    }

    int written;
    if (outcome == replied) {
      written = send_stamped(reply.get(), reply_length);
    } else {
      written =
          send_error(request.bytes.get(), outcome == timed_out ? "busy" : "notrunning");
    }
    if (written == -1) return 0;  // the browser has gone
  }
}
