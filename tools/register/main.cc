// corvanthel-register: registers the relay as a native-messaging host with the
// browsers, removes that registration, or checks it.
//
// It writes only its own manifests and removes only those (written_by_us): a
// manifest of the same name written by anyone else is reported and left alone.
// Exit status: 0 done / all sound, 1 a problem, 2 a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/exchange.h"
#include "host_manifest.h"
#include "tools/register/check.h"
#include "tools/register/command.h"
#include "tools/register/registry.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes text to file through a temporary file in the same folder, so a
// browser never reads half a manifest. Returns "" or what went wrong.
std::string write_file(const std::string& file, const std::string& text) {
  std::error_code error;
  fs::create_directories(fs::path(file).parent_path(), error);
  if (error) return error.message();
  std::string temporary = file + ".tmp-" + std::to_string(getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::string why = std::strerror(errno);
      fs::remove(temporary, error);
      return why;
    }
  }
  chmod(temporary.c_str(), 0644);
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::string why = std::strerror(errno);
    fs::remove(temporary, error);
    return why;
  }
  return "";
}

int do_register(const options& opts) {
  std::vector<const browser_info*> browsers = chosen(opts);
  bool any = false;
  for (const browser_info* browser : browsers) {
    bool has_ids = !ids_for(opts, *browser).empty();
    if (!has_ids && !opts.browsers.empty()) {
      return usage_error(std::string(browser->name) + " needs at least one " +
                         (browser->family == browser_family::chromium ? "--extension-id"
                                                                      : "--firefox-id"));
    }
    any = any || has_ids;
  }
  if (!any) return usage_error("give at least one --extension-id or --firefox-id");

  const std::string relay = relay_path(opts);
  if (!is_executable_file(relay)) {
    std::cerr << "corvanthel-register: relay " << relay << " is not an executable file\n";
    return 1;
  }

  int status = 0;
  for (const browser_info* browser : browsers) {
    const std::vector<std::string>& ids = ids_for(opts, *browser);
    if (ids.empty()) {
      std::cout << browser->name << ": skipped (no "
                << (browser->family == browser_family::chromium ? "--extension-id"
                                                                : "--firefox-id")
                << " given)\n";
      continue;
    }
    std::string dir = manifest_dir(opts, *browser);
    if (dir.empty()) return 1;
    std::string file = manifest_file(dir);
    found_manifest found = look_at(file, false);
    if (found.state == file_state::foreign || found.state == file_state::unreadable) {
      std::cout << browser->name << ": refused: " << file << " is " << found.why
                << "; left as it is\n";
      status = 1;
      continue;
    }
    json manifest = make_manifest(browser->family, relay, ids);
    std::string why = write_file(file, manifest.dump(2) + "\n");
    if (!why.empty()) {
      std::cout << browser->name << ": failed to write " << file << ": " << why << "\n";
      status = 1;
      continue;
    }
    std::cout << browser->name << ": wrote " << file << " (relay " << relay << ", "
              << ids.size() << (ids.size() == 1 ? " extension)\n" : " extensions)\n");
  }
  return status;
}

int do_unregister(const options& opts) {
  int status = 0;
  for (const browser_info* browser : chosen(opts)) {
    std::string dir = manifest_dir(opts, *browser);
    if (dir.empty()) return 1;
    std::string file = manifest_file(dir);
    found_manifest found = look_at(file, false);
    if (found.state == file_state::absent) {
      std::cout << browser->name << ": nothing to remove at " << file << "\n";
      continue;
    }
    if (found.state != file_state::ours) {
      std::cout << browser->name << ": refused: " << file << " is " << found.why
                << "; left as it is\n";
      status = 1;
      continue;
    }
    std::error_code error;
    fs::remove(file, error);
    if (error) {
      std::cout << browser->name << ": failed to remove " << file << ": "
                << error.message() << "\n";
      status = 1;
      continue;
    }
    std::cout << browser->name << ": removed " << file << "\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  int status = parse(argc, argv, opts);
  if (status >= 0) return status;
  if (opts.command == "register") return do_register(opts);
  if (opts.command == "unregister") return do_unregister(opts);
  return do_check(opts);
}
