#include "tools/register/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "tools/register/files.h"
#include "tools/register/flatpak.h"

namespace fs = std::filesystem;

namespace {

// Far above any profile's prefs.js, and far below what would strain the time
// it takes to read.
constexpr std::size_t profile_file_limit = std::size_t{64} << 20;
// A line of profiles.ini, or a statement of prefs.js, longer than this is
// none that matters here: it is skipped, never held whole.
constexpr std::size_t piece_limit = 64 * 1024;

// Hands a profile's file to take a piece at a time; false, with nothing
// handed over, when it is no plain file or is larger than the limit (a
// sandbox writes its own profile: a pipe, a device or a huge sparse file
// there must not hold the check up, nor fill its memory).
template <class Take>
bool stream(const std::string& file, Take take) {
  unique_fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > profile_file_limit)
    return false;
  char buffer[65536];
  for (std::size_t total = 0; total < profile_file_limit;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t kept = std::min<std::size_t>(n, profile_file_limit - total);
    total += kept;
    take(std::string_view(buffer, kept));
  }
  return true;
}

// Each line of file (ended by LF or CRLF) to each; lines past piece_limit
// are skipped.
template <class Each>
void for_each_line(const std::string& file, Each each) {
  std::string line;
  bool overlong = false;
  auto end_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!overlong) each(line);
    line.clear();
    overlong = false;
  };
  const bool read = stream(file, [&](std::string_view piece) {
    for (char c : piece) {
      if (c == '\n') {
        end_line();
      } else if (line.size() < piece_limit) {
        line += c;
      } else {
        overlong = true;
      }
    }
  });
  if (read && (!line.empty() || overlong)) end_line();
}

// The statements of a prefs.js or user.js, as Firefox's parser sees them:
// split at ";" outside strings, with "//", "#" and "/* */" comments left
// out. Each goes to each; one past piece_limit is skipped.
class statement_splitter {
 public:
  explicit statement_splitter(std::function<void(const std::string&)> each)
      : each_(std::move(each)) {}
  void take(std::string_view piece) {
    for (char c : piece) take(c);
  }

 private:
  enum class state { code, in_string, line_comment, block_comment };

  void take(char c) {
    switch (state_) {
      case state::code:
        return in_code(c);
      case state::in_string:
        return in_string(c);
      case state::line_comment:
        if (c == '\n') state_ = state::code;
        return;
      case state::block_comment:
        if (star_ && c == '/') state_ = state::code;
        star_ = c == '*';
        return;
    }
  }

  void in_code(char c) {
    // A slash waits for the next character: "//" and "/*" start comments.
    if (slash_) {
      slash_ = false;
      if (c == '/' || c == '*') {
        state_ = c == '/' ? state::line_comment : state::block_comment;
        add(' ');
        return;
      }
      add('/');
    }
    switch (c) {
      case '/':
        slash_ = true;
        return;
      case '#':
        state_ = state::line_comment;
        return;
      case '"':
      case '\'':
        quote_ = c;
        state_ = state::in_string;
        return add(c);
      case ';':
        if (!overlong_) each_(statement_);
        statement_.clear();
        overlong_ = false;
        return;
      default:
        return add(c);
    }
  }

  void in_string(char c) {
    add(c);
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == quote_) {
      state_ = state::code;
    }
  }

  void add(char c) {
    if (statement_.size() < piece_limit) {
      statement_ += c;
    } else {
      overlong_ = true;
    }
  }

  std::function<void(const std::string&)> each_;
  state state_ = state::code;
  char quote_ = 0;
  bool escape_ = false, slash_ = false, star_ = false, overlong_ = false;
  std::string statement_;
};

template <class Each>
void for_each_statement(const std::string& file, Each each) {
  statement_splitter splitter(each);
  stream(file, [&](std::string_view piece) { splitter.take(piece); });
}

// The profile profiles.ini names as the one Firefox starts, from its lines:
// an install's Default= first, then a profile marked Default=1; "" when
// neither.
class profiles_ini {
 public:
  explicit profiles_ini(std::string root) : root_(std::move(root)) {}

  void take(const std::string& line) {
    if (!line.empty() && line[0] == '[') {
      close_profile();
      in_install_ = line.rfind("[Install", 0) == 0;
      in_profile_ = line.rfind("[Profile", 0) == 0;
      return;
    }
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) take(line.substr(0, eq), line.substr(eq + 1));
  }

  std::string chosen() {
    close_profile();
    return !install_default_.empty() ? install_default_ : marked_;
  }

 private:
  void take(const std::string& key, const std::string& value) {
    if (in_install_ && key == "Default" && install_default_.empty()) {
      install_default_ = value[0] == '/' ? value : root_ + "/" + value;
    } else if (in_profile_ && key == "Path") {
      path_ = value;
    } else if (in_profile_ && key == "IsRelative") {
      relative_ = value != "0";
    } else if (in_profile_ && key == "Default") {
      is_default_ = value == "1";
    }
  }

  void close_profile() {
    if (in_profile_ && is_default_ && marked_.empty() && !path_.empty())
      marked_ = relative_ ? root_ + "/" + path_ : path_;
    path_.clear();
    relative_ = true;
    is_default_ = false;
  }

  std::string root_, install_default_, marked_, path_;
  bool relative_ = true, in_install_ = false, in_profile_ = false, is_default_ = false;
};

std::string default_profile(const std::string& root) {
  profiles_ini ini(root);
  for_each_line(root + "/profiles.ini", [&](const std::string& line) { ini.take(line); });
  return ini.chosen();
}

// The pref's value in a prefs.js or user.js, as the last statement setting
// it says.
bool pref_in(const std::string& file, const char* name, int& value) {
  bool found = false;
  const std::string key = std::string("\"") + name + "\"";
  for_each_statement(file, [&](const std::string& line) {
    std::size_t at = line.find(key);
    if (at == std::string::npos) return;
    const std::size_t start = line.rfind("pref(", at);
    if (start == std::string::npos) return;
    at = line.find(',', at + key.size());
    if (at == std::string::npos) return;
    ++at;
    while (at < line.size() &&
           (line[at] == ' ' || line[at] == '\t' || line[at] == '\n' || line[at] == '\r'))
      ++at;
    const std::string rest = line.substr(at);
    if (rest.rfind("true", 0) == 0) {
      value = 1;
    } else if (rest.rfind("false", 0) == 0) {
      value = 0;
    } else {
      char* end = nullptr;
      const long v = std::strtol(rest.c_str(), &end, 10);
      if (end == rest.c_str()) return;
      value = static_cast<int>(v);
    }
    found = true;
  });
  return found;
}

// How long dbus-send is given: its own --reply-timeout bounds only the
// reply, not a bus that takes the connection and never says hello.
constexpr int bus_deadline_ms = 4000;

// The "version" property of interface at name/path, or 0 when none answers;
// late when dbus-send had to be killed at its deadline.
// dbus-send is started without a shell: its path comes from PATH and may hold
// any byte.
unsigned version_of(const std::string& dbus_send, const char* name, const char* path,
                    const char* interface, bool& late) {
  std::string text;
  const int status = run_capturing(
      {dbus_send, "--session", "--print-reply=literal", "--reply-timeout=3000",
       std::string("--dest=") + name, path, "org.freedesktop.DBus.Properties.Get",
       std::string("string:") + interface, "string:version"},
      text, bus_deadline_ms, &late);
  if (status != 0) return 0;
  // "   variant       uint32 1"
  const std::size_t at = text.find("uint32 ");
  if (at == std::string::npos) return 0;
  return static_cast<unsigned>(std::strtoul(text.c_str() + at + 7, nullptr, 10));
}

}  // namespace

std::vector<std::string> statements_of(std::string_view text) {
  std::vector<std::string> statements;
  statement_splitter splitter([&](const std::string& s) { statements.push_back(s); });
  splitter.take(text);
  return statements;
}

std::string default_profile_of(const std::string& root, std::string_view ini) {
  profiles_ini reader(root);
  for (std::string& line : pieces_of(ini, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reader.take(line);
  }
  return reader.chosen();
}

portal_pref read_portal_pref(const std::string& root, const char* pref_name) {
  portal_pref pref;
  std::string profile = default_profile(root);
  if (profile.empty() || !is_directory(profile)) {
    std::set<std::string> found;
    std::error_code error;
    for (const fs::directory_entry& e : fs::directory_iterator(root, error)) {
      const std::string dir = e.path().string();
      if (exists(dir + "/prefs.js") || exists(dir + "/user.js")) found.insert(dir);
    }
    profile = found.empty() ? "" : *found.begin();
  }
  pref.profile = profile;
  if (profile.empty()) return pref;
  for (const char* name : {"prefs.js", "user.js"}) {
    const std::string file = profile + "/" + name;
    if (pref_in(file, pref_name, pref.value)) {
      pref.set = true;
      pref.file = file;
    }
  }
  return pref;
}

std::string profiles_root(const browser_info& browser, const char* home) {
  if (browser.family != browser_family::firefox || browser.profiles_dir[0] == '\0')
    return "";
  if (home == nullptr || home[0] != '/') return "";
  if (is_snap(browser))
    return std::string(home) + "/snap/" + browser.snap_name + "/common/" +
           browser.profiles_dir;
  if (is_flatpak(browser)) return flatpak_app_dir(browser, home) + "/" + browser.profiles_dir;
  return "";
}

bus_answer ask_session_bus() {
  bus_answer answer;
  const std::string dbus_send = find_program("dbus-send");
  if (dbus_send.empty()) {
    answer.why_not = "dbus-send is not on PATH (Debian's dbus-bin)";
    return answer;
  }
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool default_bus =
      runtime != nullptr && runtime[0] == '/' && exists(std::string(runtime) + "/bus");
  if ((address == nullptr || address[0] == '\0') && !default_bus) {
    answer.why_not = "no session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    return answer;
  }
  bool late = false;
  answer.portal_version =
      version_of(dbus_send, portal_bus_name, portal_bus_path, portal_bus_interface, late);
  if (!late) {
    answer.proxy_version =
        version_of(dbus_send, proxy_bus_name, proxy_bus_path, proxy_bus_name, late);
  }
  if (late) {
    answer.why_not = "the session bus gave dbus-send no answer within " +
                     std::to_string(bus_deadline_ms / 1000) + " s";
  }
  return answer;
}

bool asks_portal(const browser_info& browser, const environment& env) {
  const std::string root = profiles_root(browser, env.home);
  return !root.empty() && (read_portal_pref(root).value != 0 ||
                           read_portal_pref(root, proxy_pref_name).value != 0);
}
