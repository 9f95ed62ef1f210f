// corvanthel-register: registers the relay as a native-messaging host with the
// browsers, removes that registration, or checks it.
// Exit status: 0 done / all sound, 1 a problem, 2 a usage error.
#include <string_view>

#include "tools/register/check.h"
#include "tools/register/options.h"
#include "tools/register/register.h"

namespace {

struct command {
  std::string_view name;
  int (*run)(const options&);
};

// parse knows these names too: it refuses any other.
constexpr command commands[] = {
    {"register", do_register},
    {"unregister", do_unregister},
    {"check", do_check},
};

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (int status = parse(argc, argv, opts); status >= 0) return status;
  for (const command& c : commands) {
    if (c.name == opts.command) return c.run(opts);
  }
  return 2;
}
