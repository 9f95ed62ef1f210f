// corvanthel-register: registers the relay as a native-messaging host with the
// browsers, removes that registration, or checks it.
// Exit status: 0 done / all sound, 1 a problem, 2 a usage error.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "tools/register/check.h"
#include "tools/register/options.h"
#include "tools/register/register.h"
#include "tools/register/repair.h"
#include "tools/register/trust.h"

namespace {

// The commands: what parse takes, what runs, and the usage, from this table.
constexpr command commands[] = {
    {"register", do_register,
     "corvanthel-register register   [--system] [--browser NAME]... "
     "[--dir DIR --family F]\n"
     "                                      --extension-id ID... [--firefox-id ID]... "
     "[--relay PATH]\n"
     "                                      [--dry-run] [--json]\n"
     "corvanthel-register register --refresh [--system] [--browser NAME]... "
     "[--relay PATH]\n"
     "                                      [--json]\n"},
    {"unregister", do_unregister,
     "corvanthel-register unregister [--system] [--browser NAME]... "
     "[--dir DIR --family F]\n"
     "                                      [--dry-run] [--json]\n"},
    {"check", do_check_and_fix,
     "corvanthel-register check      [--system] [--browser NAME]... "
     "[--dir DIR --family F]\n"
     "                                      [--extension-id ID]... [--firefox-id ID]... "
     "[--json]\n"
     "                                      [--fix [--yes]]\n"},
};

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (int status = parse(argc, argv, opts, commands); status >= 0) return status;
  // Before anything is read or written: as root, every base folder in use
  // is root's alone.
  if (const std::string why = base_refusal(bases_in_use(opts)); !why.empty()) {
    if (opts.json && opts.command != "check") {
      say(opts, {.kind = said_kind::base_refused, .why = why});
    } else {
      std::cout << why << "\n";
    }
    return 1;
  }
  // What the command starts ends with it.
  end_children_when_interrupted();
  return find_command(commands, opts.command)->run(opts);
}
