#include "bench/context.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_process: %s\n", what.c_str());
  std::exit(1);
}

process start_program(const context& c, const std::vector<std::string>& argv) {
  process p = spawn(argv, c.env);
  if (p.pid < 0) fail("cannot start " + argv[0]);
  return p;
}

process start_host(const context& c, const program& p) {
  return start_program(c, {p.path, "chrome-extension://benchmark/"});
}

}  // namespace bench
