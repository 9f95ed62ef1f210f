#include "tools/register/grant_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tools/register/files.h"

namespace {

// An override file is a few lines; flatpak's own never comes near this.
constexpr std::size_t override_limit = std::size_t{1} << 20;

// The entry register's grant adds to the [Context] group's filesystems=.
constexpr char grant_entry[] = "xdg-run/corvanthel:ro";

std::string data_home() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
  return "";
}

std::string record_folder() {
  const std::string data = data_home();
  return data.empty() ? "" : data + "/corvanthel-register";
}

// Whether folder is this user's own folder, which no one else may write;
// "" when it is or is not there at all.
std::string own_folder(const std::string& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0)
    return errno == ENOENT ? "" : "cannot examine " + folder;
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if (info.st_uid != geteuid() || (info.st_mode & 022) != 0)
    return folder + " is not yours alone to write";
  return "";
}

// Reads file into state: absent is known too.
override_state read_state(const std::string& file) {
  override_state state;
  if (file.empty()) return state;
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0) {
    state.known = errno == ENOENT;
    return state;
  }
  state.present = true;
  state.known = read_whole(file, state.bytes, override_limit).empty();
  return state;
}

// Puts file back to state: its bytes, or no file.
std::string put_back(const std::string& file, const override_state& state) {
  const std::string dir = parent_of(file), name = file.substr(dir.size() + 1);
  if (!state.present) return remove_file(dir, name);
  // Mode as flatpak makes it.
  return write_atomically(dir, name, state.bytes, 0644);
}

// bytes without register's entry in [Context] filesystems=; the line goes
// when it held nothing else, the group when it is left empty. false when the
// entry is not there.
bool without_entry(const std::string& bytes, std::string& out) {
  std::vector<std::string> lines = pieces_of(bytes, '\n');
  const bool ends_in_newline = !bytes.empty() && bytes.back() == '\n';
  if (!bytes.empty() && !ends_in_newline) {
    // pieces_of leaves out what follows a last separator: the unended line.
    lines.push_back(bytes.substr(bytes.rfind('\n') + 1));
  }
  bool removed = false, context = false;
  std::size_t header = 0, keys = 0;
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '[') {
      context = line == "[Context]";
      if (context) header = kept.size(), keys = 0;
      kept.push_back(line);
      continue;
    }
    if (context && line.rfind("filesystems=", 0) == 0) {
      std::string value;
      for (const std::string& entry : pieces_of(line.substr(12) + ";", ';')) {
        if (entry == grant_entry && !removed) {
          removed = true;
          continue;
        }
        if (!entry.empty()) value += entry + ";";
      }
      if (value.empty()) continue;
      kept.push_back("filesystems=" + value);
      ++keys;
      continue;
    }
    if (context && !line.empty()) ++keys;
    kept.push_back(line);
  }
  if (!removed) return false;
  if (keys == 0 && header < kept.size() && kept[header] == "[Context]") {
    // An empty group goes, with the blank line that parted it from the next.
    std::size_t end = header + 1;
    while (end < kept.size() && kept[end].empty()) ++end;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(header),
               kept.begin() + static_cast<std::ptrdiff_t>(end));
  }
  out.clear();
  for (std::size_t i = 0; i < kept.size(); ++i)
    out += kept[i] + (i + 1 < kept.size() || ends_in_newline ? "\n" : "");
  return true;
}

}  // namespace

std::string flatpak_override_file(const std::string& app) {
  const std::string data = data_home();
  return data.empty() ? "" : data + "/flatpak/overrides/" + app;
}

override_state look_at_override(const std::string& app) {
  return read_state(flatpak_override_file(app));
}

std::string note_grant(const std::string& app, const override_state& before) {
  if (!before.known) return "";
  const override_state after = look_at_override(app);
  if (!after.known || (after.present == before.present && after.bytes == before.bytes))
    return "";
  const std::string folder = record_folder();
  if (folder.empty()) return "no data folder (HOME is unset)";
  if (std::string why = own_folder(folder); !why.empty()) return why;
  std::vector<std::string> made;
  if (std::string why = make_folders(folder, 0700, made); !why.empty()) return why;
  // A record of an earlier register keeps the state before that one, while
  // the store is still as that register left it; else the record is stale.
  const override_state recorded = read_state(folder + "/" + app + ".granted");
  const bool still_ours = recorded.present && recorded.known && before.present &&
                          recorded.bytes == before.bytes;
  if (!still_ours) {
    std::string why = before.present
                          ? write_atomically(folder, app + ".before", before.bytes, 0600)
                      : read_state(folder + "/" + app + ".before").present
                          ? remove_file(folder, app + ".before")
                          : "";
    if (!why.empty()) return why;
  }
  return write_atomically(folder, app + ".granted", after.bytes, 0600);
}

bool grants_socket_folder_by_name(const std::string& app) {
  const override_state now = look_at_override(app);
  bool context = false, named = false;
  for (const std::string& line : pieces_of(now.bytes + "\n", '\n')) {
    if (!line.empty() && line[0] == '[') context = line == "[Context]";
    if (!context || line.rfind("filesystems=", 0) != 0) continue;
    for (const std::string& entry : pieces_of(line.substr(12) + ";", ';'))
      named = named || entry.substr(0, entry.find(':')) == "xdg-run/corvanthel";
  }
  return named;
}

bool has_grant_record(const std::string& app) {
  const std::string folder = record_folder();
  return !folder.empty() && own_folder(folder).empty() &&
         read_state(folder + "/" + app + ".granted").present;
}

withdrawal withdraw_grant(const std::string& app, bool dry_run) {
  withdrawal done;
  const std::string folder = record_folder();
  if (folder.empty() || !own_folder(folder).empty()) return done;
  const override_state granted = read_state(folder + "/" + app + ".granted");
  if (!granted.present) return done;
  const std::string file = flatpak_override_file(app);
  const override_state now = read_state(file);
  if (!granted.known || !now.known) {
    done.what = withdrawal::kind::failed;
    done.why = "cannot read " + (granted.known ? file : folder + "/" + app + ".granted");
    return done;
  }
  std::string why;
  if (now.present && now.bytes == granted.bytes) {
    done.what = withdrawal::kind::restored;
    override_state before = read_state(folder + "/" + app + ".before");
    if (!before.known) {
      done.what = withdrawal::kind::failed;
      done.why = "cannot read " + folder + "/" + app + ".before";
      return done;
    }
    if (!dry_run) why = put_back(file, before);
  } else {
    std::string edited;
    if (!now.present || !without_entry(now.bytes, edited)) {
      done.what = withdrawal::kind::gone;
    } else {
      done.what = withdrawal::kind::edited;
      const bool empty = edited.find_first_not_of(" \t\n") == std::string::npos;
      if (!dry_run)
        why = put_back(file, {.known = true, .present = !empty, .bytes = edited});
    }
  }
  if (dry_run) return done;
  if (!why.empty()) {
    done.what = withdrawal::kind::failed;
    done.why = why;
    return done;
  }
  remove_file(folder, app + ".granted");
  if (read_state(folder + "/" + app + ".before").present)
    remove_file(folder, app + ".before");
  rmdir(folder.c_str());  // only when empty: other apps' records stay
  return done;
}
