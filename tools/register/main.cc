// corvanthel-register: registers the relay as a native-messaging host with the
// browsers, removes that registration, or checks it.
// Exit status: 0 done / all sound, 1 a problem, 2 a usage error.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "tools/register/check.h"
#include "tools/register/options.h"
#include "tools/register/register.h"
#include "tools/register/trust.h"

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
  // Before anything is read or written: as root, every base folder in use
  // is root's alone.
  if (const std::string why = base_refusal(bases_in_use(opts)); !why.empty()) {
    std::cout << why << "\n";
    return 1;
  }
  // What the command starts ends with it.
  end_children_when_interrupted();
  for (const command& c : commands) {
    if (c.name == opts.command) return c.run(opts);
  }
  return 2;
}
