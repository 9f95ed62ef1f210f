// The built relay started as a browser starts it: real pipes on descriptors
// 0 and 1, an origin argument it must ignore, standard error into a file, and
// the relay's environment with XDG_RUNTIME_DIR and USER left out unless the
// case sets them. Reads of its output are bounded by poll.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/folders.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/waits.h"

namespace blackbox {

using relay_test::clock_ms;
using relay_test::exit_report;
using relay_test::frame;
using relay_test::header;
using relay_test::runtime_dir;
using relay_test::versioned;

class relay_process : public relay_test::relay_process {
 public:
  explicit relay_process(relay_test::env_changes env)
      : relay_test::relay_process({relay_test::relay_program, "chrome-extension://abc/"},
                                  with(std::move(env))) {}

 private:
  static std::vector<std::string> with(relay_test::env_changes env) {
    env.emplace("XDG_RUNTIME_DIR", std::nullopt);
    env.emplace("USER", std::nullopt);
    return relay_test::relay_environment(env);
  }
};

}  // namespace blackbox
