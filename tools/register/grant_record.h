// The Flatpak grant register makes, remembered so that unregister takes back
// that one and nothing else: flatpak's override file for the app as it was
// before register ran flatpak and as flatpak left it. The record is kept in
// the user's data folder, beside flatpak's own store, never in the app's
// folder: its sandbox writes that, and what unregister puts back into the
// store from the record would then be the sandbox's choice of grants.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// An override file is a few lines; flatpak's own never comes near this. One
// larger is read no further.
inline constexpr std::size_t override_file_limit = std::size_t{1} << 20;

// The app's own override file, where flatpak --user keeps it
// (XDG_DATA_HOME, else HOME/.local/share, then flatpak/overrides/APP_ID);
// "" when neither is set to an absolute path.
std::string flatpak_override_file(const std::string& app);

// The override file as it is now, to be compared after flatpak ran.
struct override_state {
  bool known = false;    // could be read (or is not there)
  bool present = false;  // there, holding bytes
  std::string bytes;
};
override_state look_at_override(const std::string& app);

// After register's flatpak override: when it changed the override file,
// records before (unless an earlier register's record stands, which keeps
// its own before). "" when done or nothing changed, else why not.
std::string note_grant(const std::string& app, const override_state& before);

// Whether the app's override file grants the socket folder by its own name,
// xdg-run/corvanthel (any mode): the one grant flatpak's --nofilesystem of
// that name takes back, where a grant of a folder above it stays.
bool grants_socket_folder_by_name(const std::string& app);

// What unregister did with the grant.
struct withdrawal {
  enum class kind {
    none,      // no record: whatever grant there is was not register's
    restored,  // the override file is again as it was before register
    edited,    // changed since: only register's entry was taken out
    gone,      // changed since, and register's entry is no longer there
    failed,
  } what = kind::none;
  std::string why;  // for failed
};
// The steps of withdraw_grant, values in and out.
//
// bytes (an override file) without register's entry in [Context]
// filesystems=; the line goes when it held nothing else, the group when it
// is left empty. false, out untouched, when the entry is not there.
bool without_grant_entry(const std::string& bytes, std::string& out);
// What takes the grant back, given the override file as register left it
// (granted) and as it is now: restored (put: the state before, which the
// caller reads), edited (put: now without register's entry; no file when
// nothing else is left), or gone.
struct grant_undo {
  withdrawal::kind what = withdrawal::kind::none;
  std::optional<override_state> put = {};
};
grant_undo grant_undo_for(const std::string& granted, const override_state& now);

// Whether a grant register made for app is recorded.
bool has_grant_record(const std::string& app);

// Takes back the grant register recorded for app, and the record; with
// dry_run only says what it would do.
withdrawal withdraw_grant(const std::string& app, bool dry_run);
