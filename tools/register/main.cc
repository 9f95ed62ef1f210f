// corvanthel-register: registers the relay as a native-messaging host with the
// browsers, removes that registration, or checks it.
// Exit status: 0 done / all sound, 1 a problem, 2 a usage error.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "tools/register/check.h"
#include "tools/register/options.h"
#include "tools/register/register.h"
#include "tools/register/relay_safety.h"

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
  // Folders given with --dir alone do not depend on HOME.
  bool home_used = opts.browsers.empty() || opts.all;
  for (const browser_info* browser : opts.browsers)
    home_used = home_used || !is_custom(*browser);
  if (const std::string why = opts.system || !home_used
                                  ? std::string()
                                  : root_home_refusal(std::getenv("HOME"));
      !why.empty()) {
    std::cout << why << "\n";
    return 1;
  }
  for (const command& c : commands) {
    if (c.name == opts.command) return c.run(opts);
  }
  return 2;
}
