#include "tools/register/check.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/exchange.h"
#include "host_manifest.h"

using nlohmann::json;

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
