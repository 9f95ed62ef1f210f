// The operations and the shape of every reply.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "standin-daemon/standin.h"

extern char** environ;

namespace standin {
namespace {

using json = nlohmann::ordered_json;

std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n < 0) return std::string();
  return std::string(target, static_cast<std::size_t>(n));
}

// Signal numbers set in a hexadecimal mask line of /proc/self/status.
std::vector<int> mask_signals(const std::string& status, const char* field) {
  std::vector<int> signals;
  std::size_t at = status.find(field);
  if (at == std::string::npos) return signals;
  unsigned long long mask =
      std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
  for (int sig = 1; sig <= 64; ++sig) {
    if (mask & (1ULL << (sig - 1))) signals.push_back(sig);
  }
  return signals;
}

// The controlling terminal's device number, 0 when there is none; the fields
// of /proc/self/stat after the command name are state, ppid, pgrp, session,
// tty_nr.
long tty_number() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  long ppid, pgrp, session, tty;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld %ld", &state, &ppid, &pgrp,
                  &session, &tty) != 5) {
    return -1;
  }
  return tty;
}

json environment() {
  json env = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr) continue;
    env[std::string(*entry, static_cast<std::size_t>(eq - *entry))] = eq + 1;
  }
  return env;
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Starts a reply: the request's id first, when it has one.
json head(const json* id) {
  json reply = json::object();
  if (id != nullptr) reply["id"] = *id;
  return reply;
}

json failure(const json* id, const char* error) {
  json reply = head(id);
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

json inspect(const json* id, const start_state& start) {
  json reply = head(id);
  reply["ok"] = true;
  reply["op"] = "inspect";
  reply["pid"] = ::getpid();
  reply["ppid"] = ::getppid();
  reply["sid"] = ::getsid(0);
  reply["pgid"] = ::getpgid(0);
  reply["uid"] = ::getuid();
  reply["euid"] = ::geteuid();
  reply["tty"] = tty_number();
  reply["argv"] = start.argv;
  json stdio = json::array();
  for (int fd = 0; fd < 3; ++fd)
    stdio.push_back(link_target("/proc/self/fd/" + std::to_string(fd)));
  reply["stdio"] = stdio;
  json fds = json::object();
  for (const auto& [fd, target] : start.fds) fds[std::to_string(fd)] = target;
  reply["start_fds"] = fds;
  reply["ignored_signals"] = start.ignored_signals;
  reply["blocked_signals"] = start.blocked_signals;
  reply["umask"] = start.umask;
  char cwd[PATH_MAX];
  reply["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  reply["env"] = environment();
  return reply;
}

json answer(const json& request, const start_state& start) {
  const json* id = nullptr;
  if (request.is_object()) {
    auto found = request.find("id");
    if (found != request.end()) id = &*found;
  }
  if (!request.is_object()) return failure(id, "not an object");

  auto op_member = request.find("op");
  const std::string op = op_member != request.end() && op_member->is_string()
                             ? op_member->get<std::string>()
                             : std::string();
  json reply = head(id);
  if (op == "ping") {
    reply["ok"] = true;
    reply["op"] = "ping";
    reply["pong"] = true;
    reply["pid"] = ::getpid();
  } else if (op == "echo") {
    reply["ok"] = true;
    reply["op"] = "echo";
    reply["request"] = request;
  } else if (op == "open") {
    reply["ok"] = true;
    reply["op"] = "open";
    reply["opened"] = true;
    reply["pid"] = ::getpid();
  } else if (op == "inspect") {
    reply = inspect(id, start);
  } else {
    reply = failure(id, "unknown op");
    reply["op"] = op_member != request.end() ? *op_member : json(nullptr);
  }
  return reply;
}

}  // namespace

start_state capture_start(int argc, char** argv) {
  start_state start;
  for (int i = 0; i < argc; ++i) start.argv.emplace_back(argv[i]);

  std::ifstream in("/proc/self/status");
  std::string status((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
  in.close();
  start.ignored_signals = mask_signals(status, "\nSigIgn:");
  start.blocked_signals = mask_signals(status, "\nSigBlk:");

  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd == own) continue;
      start.fds.emplace_back(fd,
                             link_target(std::string("/proc/self/fd/") + entry->d_name));
    }
    ::closedir(dir);
  }
  std::sort(start.fds.begin(), start.fds.end());

  mode_t mask = ::umask(0);
  ::umask(mask);
  start.umask = mask;
  return start;
}

namespace {

// The request line parsed; too_deep when it nests past depth_limit.
json parse_request(std::string_view line, bool& too_deep) {
  // Depth is bounded while parsing: replies are written recursively.
  too_deep = false;
  json::parser_callback_t guard = [&too_deep](int depth, json::parse_event_t event,
                                              json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= depth_limit) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  return json::parse(line.begin(), line.end(), guard, false);
}

}  // namespace

std::string reply_to(std::string_view line, const start_state& start, std::size_t cap) {
  bool too_deep = false;
  json request = parse_request(line, too_deep);
  if (too_deep) return dump(failure(nullptr, "too deep"));
  if (request.is_discarded()) return dump(failure(nullptr, "not JSON"));

  json reply = answer(request, start);
  std::string text = dump(reply);
  if (text.size() <= cap) return text;

  // Too large for a browser: an error instead, with the id and the op when
  // they leave it small.
  json small = failure(reply.contains("id") ? &reply["id"] : nullptr, "reply too large");
  small["op"] = reply.contains("op") ? reply["op"] : json(nullptr);
  small["limit"] = cap;
  const std::size_t room = std::min<std::size_t>(cap, 2048);
  text = dump(small);
  if (text.size() > room) {
    small["op"] = nullptr;
    text = dump(small);
  }
  if (text.size() > room) {
    small.erase("id");
    text = dump(small);
  }
  return text;
}

std::string reply_of_size(std::string_view line, std::size_t size) {
  bool too_deep = false;
  const json request = parse_request(line, too_deep);
  json reply = json::object();
  if (request.is_object() && request.contains("id")) reply["id"] = request["id"];
  reply["ok"] = true;
  reply["pad"] = "";
  std::string text = dump(reply);
  if (text.size() > size) {  // no room for the id
    reply.erase("id");
    text = dump(reply);
  }
  // The pad's string ends two bytes before the object does.
  text.insert(text.size() - 2, size - text.size(), 'x');
  return text;
}

std::string reply_too_long() {
  json reply = failure(nullptr, "request too long");
  reply["limit"] = line_limit;
  return dump(reply);
}

}  // namespace standin
