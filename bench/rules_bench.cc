// Micro-benchmarks of the browser channel's byte rules: the id echo, the
// open-request test, cleaning a request body and stamping a reply, at the
// sizes the relay allows (requests up to 1,000,000 bytes, replies of MiBs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "browser/channel.h"
#include "relay/relay.h"

namespace {

constexpr std::size_t large = 1000000;

// A request text of exactly size bytes: a long string member, then tail.
std::string request_of(std::size_t size, const std::string& tail) {
  const std::string head = "{\"op\":\"status\",\"data\":\"";
  const std::string close = "\"" + tail + "}";
  return head + std::string(size - head.size() - close.size(), 'x') + close;
}

void BM_id_of_short(benchmark::State& state) {
  const std::string request = R"({"op":"status","id":"tab-17:req-0042","args":[1,2]})";
  char member[id_member_capacity];
  for (auto _ : state) {
    id_of(request.c_str(), member);
    benchmark::DoNotOptimize(member);
  }
}
BENCHMARK(BM_id_of_short);

void BM_id_of_large_id_last(benchmark::State& state) {
  const std::string request = request_of(large, ",\"id\":123456789");
  char member[id_member_capacity];
  for (auto _ : state) {
    id_of(request.c_str(), member);
    benchmark::DoNotOptimize(member);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_id_of_large_id_last);

void BM_id_of_large_no_id(benchmark::State& state) {
  const std::string request = request_of(large, "");
  char member[id_member_capacity];
  for (auto _ : state) {
    id_of(request.c_str(), member);
    benchmark::DoNotOptimize(member);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_id_of_large_no_id);

void BM_is_open_request_short(benchmark::State& state) {
  const std::string request = R"({"id":3,"op" : "open","args":{}})";
  for (auto _ : state) benchmark::DoNotOptimize(is_open_request(request.c_str()));
}
BENCHMARK(BM_is_open_request_short);

void BM_is_open_request_large_not_open(benchmark::State& state) {
  // The test reads the whole text when no "op" is "open".
  const std::string request = request_of(large, ",\"id\":1");
  for (auto _ : state) benchmark::DoNotOptimize(is_open_request(request.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_is_open_request_large_not_open);

void BM_clean_request_large(benchmark::State& state) {
  // Line breaks every 80 bytes, as a pretty-printed body would have; after
  // the first pass they are spaces, so every pass walks the same bytes.
  std::string body = request_of(large, "");
  for (std::size_t i = 79; i < body.size(); i += 80) body[i] = '\n';
  for (auto _ : state) {
    clean_request(body.data(), body.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_clean_request_large);

void BM_clean_request_large_no_breaks(benchmark::State& state) {
  // The common body: one line already, nothing to replace.
  std::string body = request_of(large, "");
  for (auto _ : state) {
    clean_request(body.data(), body.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_clean_request_large_no_breaks);

// The floor for the scans above: the C library's search for one byte that
// is not there, over the same 1,000,000 bytes.
void BM_memchr_large(benchmark::State& state) {
  const std::string body = request_of(large, "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(body.data(), '\n', body.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_memchr_large);

std::string reply_of(std::size_t size) {
  const std::string head = "{\"ok\":true,\"data\":\"";
  return head + std::string(size - head.size() - 3, 'y') + "\"}\r";
}

void BM_stamp_1mib(benchmark::State& state) {
  const std::string reply = reply_of(1 << 20);
  std::vector<char> out(stamped_capacity(reply.size()));
  for (auto _ : state) {
    text_view trimmed = trim_reply(reply.data(), reply.size());
    benchmark::DoNotOptimize(needs_stamp(trimmed));
    benchmark::DoNotOptimize(stamp_into(out.data(), trimmed));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_stamp_1mib);

// The whole send: trim, allocate the stamped copy, stamp, write the frame to
// descriptor 1, here /dev/null, so the write costs only the syscalls.
void BM_send_stamped_1mib_devnull(benchmark::State& state) {
  const std::string reply = reply_of(1 << 20);
  unique_fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  unique_fd saved(::dup(1));
  if (!null_fd.valid() || !saved.valid() || ::dup2(null_fd.get(), 1) < 0) {
    state.SkipWithError("cannot point descriptor 1 at /dev/null");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(send_stamped(reply.data(), reply.size()));
  }
  ::dup2(saved.get(), 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_send_stamped_1mib_devnull);

}  // namespace

BENCHMARK_MAIN();
