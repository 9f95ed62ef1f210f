#include "bench/syscall_count.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/round_trip.h"
#include "tests/support/frames.h"

namespace bench {

bool strace_runs(const context& c) {
  spawn_options quiet;
  quiet.piped = false;
  quiet.quiet = true;
  process p = spawn({"strace", "-V"}, c.env, quiet);
  return p.pid > 0 && exited_cleanly(reap(p.pid));
}

bool traced_calls(const context& c, const program& p, std::size_t size, int requests,
                  std::map<std::string, long>& calls) {
  const std::string out = c.scratch_dir + "/strace-" + std::to_string(requests) + ".txt";
  ::unlink(out.c_str());
  process h = start_program(c, {"strace", "-f", "-c", "-o", out, "--", p.path,
                                "chrome-extension://benchmark/"});
  const std::string frame = relay_test::frame(request_of(size));
  std::vector<char> reply(size + 4096);
  bool ok = true;
  for (int i = 0; i < requests && ok; ++i) {
    ok = reply_is(reply, host_round_trip(h, frame, reply), size, p.stamps);
  }
  ok = exited_cleanly(finish(h)) && ok;
  FILE* f = std::fopen(out.c_str(), "r");
  if (f == nullptr) return false;
  // Rows: % time, seconds, usecs/call, calls, [errors], name, between the
  // first rule and the second; the total comes after the second.
  char line[512];
  int rules = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '-') {
      ++rules;
      continue;
    }
    if (rules != 1) continue;
    std::vector<std::string> words;
    for (char* w = std::strtok(line, " \t\n"); w != nullptr;
         w = std::strtok(nullptr, " \t\n")) {
      words.push_back(w);
    }
    if (words.size() >= 5)
      calls[words.back()] += std::strtol(words[3].c_str(), nullptr, 10);
  }
  std::fclose(f);
  ::unlink(out.c_str());
  return ok && !calls.empty();
}

long total(const std::map<std::string, long>& calls) {
  long sum = 0;
  for (const auto& [name, n] : calls) sum += n;
  return sum;
}

}  // namespace bench
