#include "common/transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

TEST(transfers, read_all_reports_whole_empty_and_short_input) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write_all(fds[1], "abcdef", 6), 0);
  ASSERT_EQ(close(fds[1]), 0);
  char buffer[8] = {};
  EXPECT_EQ(read_all(fds[0], buffer, 4), 1);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(read_all(fds[0], buffer, 4), -1);  // two bytes, then the end
  EXPECT_EQ(read_all(fds[0], buffer, 4), 0);   // nothing at all
  close(fds[0]);
}

TEST(transfers, write_all_fails_on_a_closed_reader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  sighandler_t old = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(fds[1], "x", 1), -1);
  signal(SIGPIPE, old);
  close(fds[1]);
}

}  // namespace
