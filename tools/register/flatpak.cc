#include "tools/register/flatpak.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tools/register/files.h"
#include "tools/register/grant_record.h"

namespace {

// flatpak's own account of what it grants an app: its permissions, then
// the overrides for every app, then the app's own; nothing when flatpak is
// not here. The flatpak found is the one register runs and names.
std::optional<std::string> flatpak_grants(const char* app) {
  const std::string flatpak = find_program("flatpak");
  if (flatpak.empty()) return std::nullopt;
  std::string all, text;
  // An app flatpak does not know has no permissions of its own to show.
  if (run_capturing({flatpak, "info", "--show-permissions", app}, text, 10000) == 0)
    all += text + "\n";
  if (run_capturing({flatpak, "override", "--user", "--show"}, text, 10000) == 0)
    all += text + "\n";
  if (run_capturing({flatpak, "override", "--user", "--show", app}, text, 10000) != 0)
    return std::nullopt;
  return all + text;
}

// The user's override files, where flatpak keeps them: the app's own after
// the global one.
std::string flatpak_override_files(const char* app) {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string dir = data != nullptr && data[0] == '/' ? data
                    : home != nullptr && home[0] == '/'
                        ? std::string(home) + "/.local/share"
                        : "";
  if (dir.empty()) return "";
  // Through a link, as flatpak reads them, but held to the bound of every
  // override file read here: one that is larger or no plain file (a sandbox
  // granted the home may put a pipe there) counts as empty.
  std::string text;
  for (std::string name : {std::string("global"), std::string(app)}) {
    std::string bytes;
    if (read_whole(dir + "/flatpak/overrides/" + name, bytes, override_file_limit, true)
            .empty())
      text += bytes;
    text += "\n";
  }
  return text;
}

// Whether folder is path or a folder above it.
bool reaches(std::string folder, const std::string& path) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder == path || (path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

// Calls each(entry, negated) for every entry of the KEY= lines (such as
// "filesystems") in a [Context] group, in the order flatpak applies them:
// the entry without a leading "!", and whether that "!" takes it back.
template <class Each>
void each_context_entry(const std::string& permissions, std::string_view key, Each each) {
  bool context = false;
  for (const std::string& line : pieces_of(permissions, '\n')) {
    if (!line.empty() && line[0] == '[') context = line == "[Context]";
    if (!context || line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=')
      continue;
    for (std::string entry : pieces_of(std::string_view(line).substr(key.size() + 1), ';')) {
      const bool negated = !entry.empty() && entry[0] == '!';
      if (negated) entry.erase(0, 1);
      each(entry, negated);
    }
  }
}

// Calls each(where, mode, negated) for every filesystems= entry: where
// without its ":mode" ("" when there is none).
template <class Each>
void each_filesystem(const std::string& permissions, Each each) {
  each_context_entry(permissions, "filesystems", [&](const std::string& entry, bool negated) {
    const std::size_t colon = entry.find(':');
    const std::string mode = colon == std::string::npos ? "" : entry.substr(colon + 1);
    each(entry.substr(0, colon), mode, negated);
  });
}

}  // namespace

std::vector<std::string> flatpak_override_args(const browser_info& browser) {
  return {"override", "--user", "--filesystem=xdg-run/corvanthel:ro", browser.flatpak_app};
}

std::string flatpak_override_command(const browser_info& browser) {
  std::string command = "flatpak";
  for (const std::string& arg : flatpak_override_args(browser)) command += " " + arg;
  return command;
}

socket_grant grant_in(const std::string& permissions, const std::string& runtime) {
  socket_grant granted = socket_grant::none;
  const std::string socket_folder = runtime + "/corvanthel";
  each_filesystem(permissions, [&](std::string where, const std::string& mode, bool negated) {
    // xdg-run/... lies below the runtime folder; an absolute path is itself.
    if (runtime.empty()) {
      if (where != "xdg-run/corvanthel") return;
    } else {
      if (where == "xdg-run" || where.rfind("xdg-run/", 0) == 0)
        where = runtime + where.substr(7);
      if (where.empty() || where[0] != '/' || !reaches(where, socket_folder)) return;
    }
    granted = negated         ? socket_grant::none
              : mode == "ro" ? socket_grant::read_only
                             : socket_grant::read_write;
  });
  return granted;
}

bool talk_allowed_in(const std::string& keyfiles, const char* name) {
  bool allowed = false, policy = false;
  const std::string key = std::string(name) + "=";
  for (std::string line : pieces_of(keyfiles, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') policy = line == "[Session Bus Policy]";
    if (!policy || line.rfind(key, 0) != 0) continue;
    const std::string value = line.substr(key.size());
    allowed = value == "talk" || value == "own";
  }
  return allowed;
}

bool may_talk_to(const browser_info& browser, const char* name) {
  const char* home = std::getenv("HOME");
  const std::string app = browser.flatpak_app;
  std::string text;
  std::vector<std::string> files = {"/var/lib/flatpak/app/" + app +
                                    "/current/active/metadata"};
  if (home != nullptr && home[0] == '/')
    files.push_back(std::string(home) + "/.local/share/flatpak/app/" + app +
                    "/current/active/metadata");
  files.push_back("/var/lib/flatpak/overrides/" + app);
  for (const std::string& file : files) {
    std::string bytes;
    if (read_whole(file, bytes, override_file_limit).empty()) text += bytes + "\n";
  }
  std::optional<std::string> shown = flatpak_grants(browser.flatpak_app);
  if (!shown) shown = flatpak_override_files(browser.flatpak_app);
  return talk_allowed_in(text + *shown, name);
}

bool home_in(const std::string& permissions) {
  bool home = false;
  each_filesystem(permissions, [&](const std::string& where, const std::string& mode,
                                   bool negated) {
    if (where != "home" && where != "host" && where != "~") return;
    home = !negated && mode != "ro";
  });
  return home;
}

bool persisted_in(const std::string& permissions, const std::string& folder) {
  bool kept = false;
  each_context_entry(permissions, "persistent", [&](const std::string& entry, bool negated) {
    if (entry == "." || reaches(entry, folder)) kept = !negated;
  });
  return kept;
}

sandbox_grants grants_of(const browser_info& browser) {
  std::optional<std::string> shown = flatpak_grants(browser.flatpak_app);
  // Without flatpak here, its files say the same.
  if (!shown) shown = flatpak_override_files(browser.flatpak_app);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return {
      .socket = grant_in(*shown, runtime != nullptr && runtime[0] == '/' ? runtime : ""),
      .home = home_in(*shown),
      .persisted = browser.persist[0] == '\0' || persisted_in(*shown, browser.persist)};
}

socket_grant socket_folder_grant(const browser_info& browser) {
  return grants_of(browser).socket;
}
