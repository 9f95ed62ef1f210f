#include "bench/round_trip.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "daemon/unix_socket.h"
#include "tests/support/frames.h"

namespace bench {

std::string request_of(std::size_t size) {
  const std::string head = "{\"id\":4711,\"op\":\"status\",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

long host_round_trip(process& host, const std::string& frame, std::vector<char>& reply) {
  if (write_all(host.to.get(), frame.data(), frame.size()) != 0) return -1;
  char header[4];
  if (read_all(host.from.get(), header, 4) != 1) return -1;
  const std::uint32_t length = relay_test::length_at(header);
  if (length > reply.size()) return -1;
  if (length > 0 && read_all(host.from.get(), reply.data(), length) != 1) return -1;
  return static_cast<long>(length);
}

long direct_round_trip(const std::string& socket_path, const std::string& line,
                       std::vector<char>& reply) {
  unique_fd sock = connect_unix(socket_path.c_str());
  if (!sock.valid()) return -1;
  if (write_all(sock.get(), line.data(), line.size()) != 0) return -1;
  std::size_t received = 0;
  for (;;) {
    ssize_t n = ::read(sock.get(), reply.data() + received, reply.size() - received);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    char* lf = static_cast<char*>(
        std::memchr(reply.data() + received, '\n', static_cast<std::size_t>(n)));
    received += static_cast<std::size_t>(n);
    if (lf != nullptr) return static_cast<long>(lf - reply.data());
    if (received == reply.size()) return -1;
  }
}

bool reply_is(const std::vector<char>& reply, long got, std::size_t size, bool stamped) {
  // The stamp takes the place of the reply's opening brace.
  static const std::string stamp = relay_test::versioned("{\"hv\":\"@VERSION@\",");
  const std::size_t want = stamped ? size + stamp.size() - 1 : size;
  return got >= 0 && static_cast<std::size_t>(got) == want &&
         (!stamped || std::memcmp(reply.data(), stamp.data(), stamp.size()) == 0);
}

}  // namespace bench
