// Checks every black-box case ends with: the relay gone by itself, exit
// status 0, nothing on standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/blackbox/relay_process.h"

namespace blackbox {

// Compares byte strings without printing megabytes when they differ.
inline testing::AssertionResult same_bytes(const std::string& got,
                                           const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  if (got.size() + want.size() < 400) {
    return testing::AssertionFailure() << "got " << testing::PrintToString(got)
                                       << "\nwant " << testing::PrintToString(want);
  }
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want "
                                     << want.size() << ", first difference at " << at;
}

inline void expect_clean_exit(relay_process& relay) {
  exit_report report = relay.wait_exit(10000);
  EXPECT_TRUE(report.exited) << "relay did not end by itself";
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.stderr_text, "");
}

// Closes the browser's end of the input: the relay must end with no output.
inline void expect_quiet_end(relay_process& relay) {
  relay.close_input();
  auto [ended, rest] = relay.read_to_end(10000);
  EXPECT_TRUE(ended) << "output did not end";
  EXPECT_TRUE(same_bytes(rest, ""));
  expect_clean_exit(relay);
}

}  // namespace blackbox
