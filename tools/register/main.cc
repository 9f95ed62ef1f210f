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
#include "tools/register/registry.h"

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

struct options {
  std::string command;
  bool system = false;
  std::vector<const browser_info*> browsers;  // empty: all
  std::vector<std::string> extension_ids;
  std::vector<std::string> firefox_ids;
  std::optional<std::string> relay;
};

int usage_error(const std::string& message) {
  std::cerr << "corvanthel-register: " << message << "\n" << usage_text;
  return 2;
}

// Fills opts from argv; returns -1 when it did, else the exit status.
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

// The manifest folder of browser, or "" (with a message) when there is none.
std::string manifest_dir(const options& opts, const browser_info& browser) {
  if (opts.system) return browser.system_dir;
  std::string dir =
      user_manifest_dir(browser, std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"));
  if (dir.empty())
    std::cerr << "corvanthel-register: HOME is not set to an absolute path\n";
  return dir;
}

enum class file_state { absent, ours, foreign, unreadable };

struct found_manifest {
  file_state state = file_state::absent;
  json manifest;
  std::string why;  // for foreign and unreadable
};

// What lies at file. Writing and removing never go through a symbolic link
// (follow false: a link is foreign); reading for check does, as browsers do.
found_manifest look_at(const std::string& file, bool follow) {
  found_manifest found;
  std::error_code error;
  fs::file_status status = follow ? fs::status(file, error) : fs::symlink_status(file, error);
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

// The relay's absolute path: --relay, else the relay beside this command, else
// where the build installs it.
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

// Whether the daemon answers a ping; prints one line. Returns false on a
// problem: a daemon that does not answer, or none and none to start.
bool check_daemon() {
  char path[endpoint_capacity];
  if (!resolve_endpoint(path)) {
    std::cout << "daemon: problem: the socket path from XDG_RUNTIME_DIR is too long\n";
    return false;
  }
  static constexpr char ping[] = "{\"op\":\"ping\",\"id\":\"check\"}";
  heap_bytes reply;
  std::size_t reply_length = 0;
  switch (attempt(path, ping, sizeof ping - 1, reply, reply_length)) {
    case replied: {
      std::string text(reply.get(), reply_length < 200 ? reply_length : 200);
      std::cout << "daemon: ok: answers at " << path << ": " << text << "\n";
      return true;
    }
    case timed_out:
      std::cout << "daemon: problem: " << path << " took a ping but gave no answer in "
                << reply_deadline_ms / 1000 << " s (the relay answers \"busy\")\n";
      return false;
    case unreachable:
      break;
  }
  if (is_executable_file(launch_path)) {
    std::cout << "daemon: not running at " << path << "; an \"open\" request starts "
              << launch_path << "\n";
    return true;
  }
  std::cout << "daemon: problem: not running at " << path << ", and " << launch_path
            << " is missing, so the relay cannot start it\n";
  return false;
}

int do_check(const options& opts) {
  int status = 0;
  int sound = 0;
  const bool named = !opts.browsers.empty();
  std::optional<std::string> relay;
  if (opts.relay) relay = relay_path(opts);
  for (const browser_info* browser : chosen(opts)) {
    std::string dir = manifest_dir(opts, *browser);
    if (dir.empty()) return 1;
    std::string file = manifest_file(dir);
    found_manifest found = look_at(file, true);
    if (found.state == file_state::absent) {
      std::cout << browser->name << ": " << (named ? "problem: " : "")
                << "not registered (no " << file << ")\n";
      if (named) status = 1;
      continue;
    }
    if (found.state == file_state::unreadable ||
        (found.state == file_state::foreign && found.manifest.is_null())) {
      std::cout << browser->name << ": problem: " << file << " is " << found.why << "\n";
      status = 1;
      continue;
    }
    std::vector<std::string> problems =
        manifest_problems(found.manifest, browser->family, host_name());
    std::vector<std::string> allowed = allowed_ids(found.manifest, browser->family);
    for (const std::string& id : ids_for(opts, *browser)) {
      bool present = false;
      for (const std::string& a : allowed) present = present || a == id;
      if (!present) problems.push_back("does not allow " + id);
    }
    if (relay && found.manifest.value("path", json()) != *relay) {
      problems.push_back("names another relay than " + *relay);
    }
    const char* owner =
        found.state == file_state::ours ? "" : " (not written by corvanthel-register)";
    if (!problems.empty()) {
      std::cout << browser->name << ": problem: " << file << owner << ":";
      for (std::size_t i = 0; i < problems.size(); ++i) {
        std::cout << (i == 0 ? " " : "; ") << problems[i];
      }
      std::cout << "\n";
      status = 1;
      continue;
    }
    ++sound;
    std::cout << browser->name << ": ok: " << file << owner << " -> "
              << found.manifest.at("path").get<std::string>() << ", " << allowed.size()
              << (allowed.size() == 1 ? " extension\n" : " extensions\n");
  }
  if (!named && sound == 0 && status == 0) {
    std::cout << "problem: no browser has the relay registered"
              << (opts.system ? " system-wide" : " for this user") << "\n";
    status = 1;
  }
  if (!check_daemon()) status = 1;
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
