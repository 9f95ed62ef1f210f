/*
 * Keeps a record of the override file's bytes before and after register's grant, so that the grant
 * can be withdrawn later without losing what the user had. look_at_override is to be called before
 * the grant is made and its result handed to note_grant afterwards, which stores two files per
 * app, ".before" and ".granted". withdraw_grant compares the present override file with
 * ".granted": unchanged, it goes back to ".before"; changed, just the one entry is cut out. The
 * state on disk is all these calls share.
 */
#include "tools/register/grant_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tools/register/files.h"

namespace {

// The entry register's grant adds to the [Context] group's filesystems=.
constexpr char grant_entry[] = "xdg-run/corvanthel:ro";

// A relative XDG_DATA_HOME is passed over for HOME. An empty result means there is no place to
// use, and the callers pass it on as an empty path.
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
  // lstat does not follow a link, so a link to a folder is refused as no folder. Of the modes,
  // 0755 passes and 0775 does not (0775 & 022 is 020).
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
  // A file that is there but cannot be read whole within the limit ends up present and not known,
  // so callers must test both.
  state.present = true;
  state.known = read_whole(file, state.bytes, override_file_limit).empty();
  return state;
}

// Puts file back to state: its bytes, or no file.
std::string put_back(const std::string& file, const override_state& state) {
  const std::string dir = parent_of(file), name = file.substr(dir.size() + 1);
  if (!state.present) return remove_file(dir, name);
  // Mode as flatpak makes it.
  return write_atomically(dir, name, state.bytes, 0644);
}

// A filesystems= value without register's entry, when removed is not yet
// set; its empty entries go too.
std::string without_grant(const std::string& value, bool& removed) {
  // "home;xdg-run/corvanthel:ro;" becomes "home;" and sets removed. With removed already set, a
  // further copy of the entry is kept.
  std::string kept;
  for (const std::string& entry : pieces_of(value + ";", ';')) {
    if (entry == grant_entry && !removed) {
      removed = true;
      continue;
    }
    if (!entry.empty()) kept += entry + ";";
  }
  return kept;
}

// lines, each ended by a newline but the last unless ended.
std::string joined(const std::vector<std::string>& lines, bool ended) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i)
    text += lines[i] + (i + 1 < lines.size() || ended ? "\n" : "");
  return text;
}

// A [Context] group at header left with no keys goes, with the blank lines
// that parted it from the next.
void drop_empty_group(std::vector<std::string>& lines, std::size_t header, std::size_t keys) {
  // Erasing "[Context]", "" before "[Environment]" leaves that header first, while a group with
  // any key is left as it stands.
  if (keys != 0 || header >= lines.size() || lines[header] != "[Context]") return;
  std::size_t end = header + 1;
  while (end < lines.size() && lines[end].empty()) ++end;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
              lines.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

// Sets out only when it returns true. One removed flag serves all lines, so a single entry is
// taken from the whole text.
bool without_grant_entry(const std::string& bytes, std::string& out) {
  bool removed = false, context = false;
  std::size_t header = 0, keys = 0;
  std::vector<std::string> kept;
  // pieces_of keeps an unended last line too.
  for (std::string line : pieces_of(bytes, '\n')) {
    if (!line.empty() && line[0] == '[') {
      context = line == "[Context]";
      // header indexes kept, not the input, since dropped lines would shift the two apart.
      if (context) header = kept.size(), keys = 0;
      kept.push_back(line);
      continue;
    }
    if (context && line.rfind("filesystems=", 0) == 0) {
      const std::string value = without_grant(line.substr(12), removed);
      // A filesystems= line left without entries is dropped before it is counted, so it cannot
      // keep its group alive.
      if (value.empty()) continue;
      line = "filesystems=" + value;
    }
    if (context && !line.empty()) ++keys;
    kept.push_back(line);
  }
  if (!removed) return false;
  drop_empty_group(kept, header, keys);
  out = joined(kept, !bytes.empty() && bytes.back() == '\n');
  return true;
}

// For restored, put stays unset and the caller fills it from the ".before" record. For gone there
// is nothing to write.
grant_undo grant_undo_for(const std::string& granted, const override_state& now) {
  if (now.present && now.bytes == granted) return {.what = withdrawal::kind::restored};
  std::string edited;
  if (!now.present || !without_grant_entry(now.bytes, edited))
    return {.what = withdrawal::kind::gone};
  // "[Context]\nfilesystems=xdg-run/corvanthel:ro;\n" is edited down to nothing, so present is
  // false and put_back removes the file instead of leaving an empty one.
  const bool empty = edited.find_first_not_of(" \t\n") == std::string::npos;
  return {.what = withdrawal::kind::edited,
          .put = override_state{.known = true, .present = !empty, .bytes = edited}};
}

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
  // Say the first grant turned A into B, and a second turns B into C: ".granted" holds B, equal to
  // before, so ".before" stays A and withdrawal leads back to A. Had the user changed B in
  // between, ".before" would be written anew.
  const bool still_ours = recorded.present && recorded.known && before.present &&
                          recorded.bytes == before.bytes;
  if (!still_ours) {
    // No ".before" file stands for no override file, so a leftover one must go or withdrawal would
    // bring back old bytes.
    std::string why = before.present
                          ? write_atomically(folder, app + ".before", before.bytes, 0600)
                      : read_state(folder + "/" + app + ".before").present
                          ? remove_file(folder, app + ".before")
                          : "";
    if (!why.empty()) return why;
  }
  // Written last because ".granted" is what marks a record as existing: on a first grant, a
  // failure earlier leaves no record.
  return write_atomically(folder, app + ".granted", after.bytes, 0600);
}

bool grants_socket_folder_by_name(const std::string& app) {
  const override_state now = look_at_override(app);
  bool context = false, named = false;
  for (const std::string& line : pieces_of(now.bytes + "\n", '\n')) {
    if (!line.empty() && line[0] == '[') context = line == "[Context]";
    if (!context || line.rfind("filesystems=", 0) != 0) continue;
    // The mode is cut off, so "xdg-run/corvanthel:ro" and "xdg-run/corvanthel" both count; a
    // folder above it does not.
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
  const std::string folder = record_folder();
  if (folder.empty() || !own_folder(folder).empty()) return {};
  const std::string record = folder + "/" + app + ".granted";
  const override_state granted = read_state(record);
  if (!granted.present) return {};
  const std::string file = flatpak_override_file(app);
  const override_state now = read_state(file);
  const auto failed = [](std::string why) {
    return withdrawal{.what = withdrawal::kind::failed, .why = std::move(why)};
  };
  if (!granted.known || !now.known) return failed("cannot read " + (granted.known ? file : record));
  grant_undo undo = grant_undo_for(granted.bytes, now);
  if (undo.what == withdrawal::kind::restored) {
    // An absent ".before" reads as known and not present, which makes put_back remove the override
    // file.
    undo.put = read_state(folder + "/" + app + ".before");
    if (!undo.put->known) return failed("cannot read " + folder + "/" + app + ".before");
  }
  // A dry run has read everything by now, so it reports the same outcome or read failure but
  // changes nothing.
  if (dry_run) return {.what = undo.what, .why = ""};
  if (undo.put) {
    if (std::string why = put_back(file, *undo.put); !why.empty()) return failed(why);
  }
  // The record goes only after the override file is put back, so a failed write leaves it for
  // another try.
  remove_file(folder, app + ".granted");
  if (read_state(folder + "/" + app + ".before").present)
    remove_file(folder, app + ".before");
  rmdir(folder.c_str());  // only when empty: other apps' records stay
  return {.what = undo.what, .why = ""};
}
