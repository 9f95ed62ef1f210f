// The built relay started as a browser starts it: real pipes on descriptors
// 0 and 1, an origin argument it must ignore, standard error into a file, and
// this process's environment with XDG_RUNTIME_DIR and USER left out. Reads of
// its output are bounded by poll.
#pragma once

#include <string>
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
  // env holds NAME=value entries; they replace XDG_RUNTIME_DIR and USER of
  // this process's environment.
  explicit relay_process(const std::vector<std::string>& env)
      : relay_test::relay_process({relay_test::relay_program, "chrome-extension://abc/"},
                                  with(env)) {}

 private:
  static std::vector<std::string> with(const std::vector<std::string>& env) {
    std::vector<std::string> all =
        relay_test::inherited_environment({"XDG_RUNTIME_DIR=", "USER="});
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }
};

}  // namespace blackbox
