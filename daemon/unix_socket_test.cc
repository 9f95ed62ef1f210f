#include "daemon/unix_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

TEST(unix_address, holds_the_path_and_its_zero_byte_in_a_zeroed_address) {
  const std::string path(socket_path_capacity - 1, 'a');
  sockaddr_un address;
  std::memset(&address, 0x55, sizeof address);
  ASSERT_TRUE(unix_address(path.c_str(), path.size(), address));
  EXPECT_EQ(address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address.sun_path), path);
  EXPECT_EQ(address.sun_path[path.size()], '\0');
  EXPECT_EQ(unix_address_length, 110u);

  ASSERT_TRUE(unix_address("/s", 2, address));
  for (std::size_t i = 2; i < sizeof address.sun_path; ++i)
    ASSERT_EQ(address.sun_path[i], '\0') << i;
}

TEST(unix_address, a_path_without_room_for_its_zero_byte_does_not_fit) {
  const std::string path(socket_path_capacity, 'a');
  sockaddr_un address{};
  address.sun_family = AF_INET;
  EXPECT_FALSE(unix_address(path.c_str(), path.size(), address));
  EXPECT_EQ(address.sun_family, AF_INET);  // untouched
  errno = 0;
  EXPECT_FALSE(connect_unix(path.c_str()).valid());
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// A folder of its own under /tmp for each case, removed afterwards.
struct scratch {
  std::string dir;
  scratch() {
    char pattern[] = "/tmp/unix-socket-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
  }
  ~scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

unique_fd listening(const std::string& path, int backlog) {
  sockaddr_un address;
  if (!unix_address(path.c_str(), path.size(), address)) return unique_fd();
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
             unix_address_length) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return unique_fd();
  }
  return fd;
}

// What a case leaves at the path before listener_at looks: held keeps a
// listener and its queued connections open while it looks.
struct setup {
  std::vector<unique_fd> held;
};

struct listener_case {
  const char* name;
  std::function<void(const std::string& path, setup& s)> make;
  listener expected;
};

void PrintTo(const listener_case& c, std::ostream* os) { *os << c.name; }

const listener_case listener_cases[] = {
    {"a_listener_that_accepts", [](const std::string& path, setup& s) {
       s.held.push_back(listening(path, 8));
     }, listener::present},
    // The relay waits on a daemon whose queue is full: it is there.
    {"a_full_queue", [](const std::string& path, setup& s) {
       s.held.push_back(listening(path, 0));
       for (int i = 0; i < 64; ++i) {
         unique_fd filler = connect_unix(path.c_str(), SOCK_NONBLOCK);
         if (!filler.valid()) break;
         s.held.push_back(std::move(filler));
       }
     }, listener::present},
    {"nothing_at_the_path", [](const std::string&, setup&) {}, listener::absent},
    {"a_file_that_is_no_socket", [](const std::string& path, setup&) {
       unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
     }, listener::absent},
    // A daemon that died leaves its socket file: nobody takes a connection.
    {"a_socket_nobody_listens_on", [](const std::string& path, setup&) {
       unique_fd gone = listening(path, 8);
     }, listener::absent},
    {"a_datagram_socket", [](const std::string& path, setup& s) {
       sockaddr_un address;
       unix_address(path.c_str(), path.size(), address);
       unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
       if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                  unix_address_length) == 0)
         s.held.push_back(std::move(fd));
     }, listener::absent},
};

class listener_table : public testing::TestWithParam<listener_case> {};

TEST_P(listener_table, says_whether_the_relay_would_find_a_daemon) {
  const listener_case& c = GetParam();
  scratch where;
  const std::string path = where.dir + "/browser.sock";
  setup s;
  c.make(path, s);
  for (const unique_fd& fd : s.held) ASSERT_TRUE(fd.valid());
  EXPECT_EQ(listener_at(path.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(unix_socket, listener_table, testing::ValuesIn(listener_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(listener_at, a_path_too_long_for_an_address_has_none) {
  // With a listener at its first 107 bytes: only the whole path counts.
  scratch where;
  std::string path = where.dir + "/";
  path.append(socket_path_capacity - 1 - path.size(), 's');
  unique_fd held = listening(path, 8);
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(listener_at(path.c_str()), listener::present);
  EXPECT_EQ(listener_at((path + "x").c_str()), listener::absent);
}

// A listener the caller may not connect to is none for its relay either: a
// socket of root's, mode 0600, seen from another user.
TEST(listener_at, a_socket_the_caller_may_not_connect_to_has_none) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another user";
  scratch where;
  ASSERT_EQ(::chmod(where.dir.c_str(), 0755), 0);
  const std::string path = where.dir + "/browser.sock";
  unique_fd held = listening(path, 8);
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    unique_fd refused = connect_unix(path.c_str(), SOCK_NONBLOCK);
    if (refused.valid() || errno != EACCES) _exit(11);
    _exit(listener_at(path.c_str()) == listener::absent ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: could not become another user, 11: the connect was not refused "
         "with EACCES, 12: listener_at said a daemon is there";
  // Root itself may connect: for it the daemon is there.
  EXPECT_EQ(listener_at(path.c_str()), listener::present);
}

}  // namespace
