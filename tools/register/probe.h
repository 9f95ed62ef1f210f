// Starts a native-messaging host the way a browser does and asks it one
// ping, to learn what a browser would get from it.
//
// The host is the program a manifest's "path" names. It runs with the
// browser's arguments (browser_argv), its own folder as working directory,
// this process's environment, default signal dispositions, pipes on 0 and 1,
// standard error read back, and no other descriptors. It gets one frame,
// {"op":"ping","id":"check"}, and its first frame back is judged. The host
// is always ended and reaped before probe_host returns; nothing here prints.
// Probes may run in several threads at once: each host gets only its own
// pipes, whatever the others have open.
//
// The caller ignores SIGPIPE: a host that exits before reading its input must
// not end the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "tools/register/browsers.h"

enum class probe_outcome {
  answered,      // the relay passed on a reply from the daemon
  notrunning,    // the relay reached no daemon
  busy,          // the daemon took the ping but did not answer in time
  badrequest,    // the relay could not read the ping
  wrong_answer,  // a frame or bytes came back, but not what the relay sends
  exited,        // it ended its output without answering
  no_reply,      // nothing came back within the bound
  not_started,   // it could not be started: error holds the errno
};

// "answered", "notrunning", ... as the JSON report spells them.
const char* outcome_name(probe_outcome outcome);

struct probe_result {
  probe_outcome outcome = probe_outcome::no_reply;
  int error = 0;            // not_started: errno of the failed exec
  int exit_status = -1;     // exited: its status, 128 + signal, or -1 if still running
  std::string reply = {};   // the body of the frame it sent, if any (at most 1 MiB)
  std::string stamp = {};   // the "hv" value of a relay's frame
  std::string stderr_text = {};  // what it wrote to standard error, at most 4 KiB
  std::int64_t elapsed_ms = 0;
};

// The ping the probe sends.
inline constexpr char probe_ping[] = "{\"op\":\"ping\",\"id\":\"check\"}";

// The first wait for a reply: the relay answers "notrunning" after about
// 0.5 s, so this is slack for a loaded machine, not a daemon's time.
inline constexpr int probe_bound_ms = 3000;
// Only when that passes and a daemon takes connections at endpoint is the
// relay still on its way to an answer; its "busy" comes within this bound.
inline constexpr int probe_busy_bound_ms = 12000;

// How a browser of family starts the host at path: Chromium passes the
// extension's origin, Firefox the manifest's path and the add-on id.
std::vector<std::string> browser_argv(browser_family family, const std::string& path,
                                      const std::string& manifest_file,
                                      const std::string& extension_id);

// What a first frame's body says: a relay's error object (notrunning, busy,
// badrequest), a daemon's reply passed on by a relay (answered), or anything
// else (wrong_answer). stamp gets the relay's "hv" value.
probe_outcome judge_reply(std::string_view body, std::string& stamp);

// Runs argv as described above and judges its answer. endpoint is the
// daemon's socket path, used only to decide whether a silent relay is worth
// waiting for past probe_bound_ms.
probe_result probe_host(const std::vector<std::string>& argv,
                        const std::string& endpoint);

