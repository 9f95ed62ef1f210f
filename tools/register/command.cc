#include "tools/register/command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "host_manifest.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char usage_text[] =
    "usage: corvanthel-register register|unregister|check [--system]\n"
    "         [--browser NAME]... [--extension-id ID]... [--firefox-id ID]... [--relay "
    "PATH]\n"
    "  register    write the relay's manifest for each browser (default: all of them)\n"
    "  unregister  remove the manifests this command wrote\n"
    "  check       say, browser by browser, whether the relay is registered soundly,\n"
    "              and whether the daemon answers\n"
    "  --system    the system-wide folders instead of the user's (needs root)\n"
    "  --browser   chrome, chromium, brave, edge, vivaldi or firefox\n"
    "  --extension-id  a Chromium-family extension id (32 letters a-p)\n"
    "  --firefox-id    a Firefox add-on id (name@domain or {uuid})\n"
    "  --relay     the relay executable (default: corvanthel-relay beside this "
    "command)\n";

}  // namespace

int usage_error(const std::string& message) {
  std::cerr << "corvanthel-register: " << message << "\n" << usage_text;
  return 2;
}

int parse(int argc, char** argv, options& opts) {
  if (argc < 2) return usage_error("no command given");
  opts.command = argv[1];
  if (opts.command == "-h" || opts.command == "--help") {
    std::cout << usage_text;
    return 0;
  }
  if (opts.command != "register" && opts.command != "unregister" &&
      opts.command != "check") {
    return usage_error("unknown command \"" + opts.command + "\"");
  }
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (std::size_t eq = arg.find('=');
        arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    if (arg == "--system" && !has_value) {
      opts.system = true;
      continue;
    }
    if (arg != "--browser" && arg != "--extension-id" && arg != "--firefox-id" &&
        arg != "--relay") {
      return usage_error("unknown option \"" + std::string(argv[i]) + "\"");
    }
    if (!has_value) {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--browser") {
      const browser_info* browser = find_browser(value);
      if (browser == nullptr) return usage_error("unknown browser \"" + value + "\"");
      bool seen = false;
      for (const browser_info* b : opts.browsers) seen = seen || b == browser;
      if (!seen) opts.browsers.push_back(browser);
    } else if (arg == "--extension-id") {
      if (!valid_extension_id(browser_family::chromium, value)) {
        return usage_error("bad extension id \"" + value + "\": 32 letters a-p expected");
      }
      opts.extension_ids.push_back(value);
    } else if (arg == "--firefox-id") {
      if (!valid_extension_id(browser_family::firefox, value)) {
        return usage_error("bad Firefox add-on id \"" + value +
                           "\": name@domain or {uuid} expected");
      }
      opts.firefox_ids.push_back(value);
    } else {
      if (value.empty()) return usage_error("--relay needs a path");
      opts.relay = value;
    }
  }
  return -1;
}

const std::vector<std::string>& ids_for(const options& opts,
                                        const browser_info& browser) {
  return browser.family == browser_family::chromium ? opts.extension_ids
                                                    : opts.firefox_ids;
}

std::string manifest_dir(const options& opts, const browser_info& browser) {
  if (opts.system) return browser.system_dir;
  std::string dir =
      user_manifest_dir(browser, std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"));
  if (dir.empty())
    std::cerr << "corvanthel-register: HOME is not set to an absolute path\n";
  return dir;
}

found_manifest look_at(const std::string& file, bool follow) {
  found_manifest found;
  std::error_code error;
  fs::file_status status =
      follow ? fs::status(file, error) : fs::symlink_status(file, error);
  if (status.type() == fs::file_type::not_found) return found;
  if (error || status.type() != fs::file_type::regular) {
    found.state = file_state::foreign;
    found.why = "not a regular file";
    return found;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    found.state = file_state::unreadable;
    found.why = "cannot be read";
    return found;
  }
  found.manifest = json::parse(text.str(), nullptr, false);
  if (found.manifest.is_discarded()) {
    found.state = file_state::unreadable;
    found.why = "not valid JSON";
    return found;
  }
  found.state = written_by_us(found.manifest) ? file_state::ours : file_state::foreign;
  if (found.state == file_state::foreign)
    found.why = "not written by corvanthel-register";
  return found;
}

std::string relay_path(const options& opts) {
  if (opts.relay) return fs::absolute(*opts.relay).lexically_normal().string();
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path beside = self.parent_path() / "corvanthel-relay";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return relay_default_path;
}

bool is_executable_file(const std::string& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(file.c_str(), X_OK) == 0;
}

std::vector<const browser_info*> chosen(const options& opts) {
  if (!opts.browsers.empty()) return opts.browsers;
  std::vector<const browser_info*> all;
  for (const browser_info& browser : known_browsers()) all.push_back(&browser);
  return all;
}
