// What register and unregister say, as values: each line has a kind, the
// browsers it is about and the facts of its kind; its words come from
// describe. Two renderers write a line: text (the browsers, then the words,
// as a user reads it) and JSON, one object a line (--json), for scripts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// The JSON lines' schema number: register-report.schema.json's.
inline constexpr int register_lines_schema = 1;

enum class said_kind {
  // Before anything is written.
  base_refused,          // why: a base folder in use is not the user's alone
  absent,                // names: the browsers not here; flag: --system
  absent_flatpaks,       // names: the Flatpak apps not here
  family_nowhere,        // other: the family; ids: its ids, registered nowhere
  no_browser_here,       // flag: --system
  no_browser_takes_ids,  //
  relay_refused,         // path: the relay; why
  // A browser's registration.
  no_ids,            // other: the option that gives them
  cannot_host,       // why; flag: a problem (named), not a skip
  flatpak_absent,    // path: the app's folder; flag: a problem, not a skip
  walk_refused,      // why: a link or other file on the way in the app's folder
  manifest_refused,  // path; why: whose it is, or why it is unreadable
  folder_refused,    // path: the folder; why: who else may write it
  shared_done,       // path; other: the browser it was written for this run
  would_keep_ids,    // path; ids: those already in it, kept
  keeps_ids,         // the same, done
  would_write,       // path; other: the relay it names; ids: those it allows
  wrote,             // the same, done
  would_refresh,     // the same, for --refresh
  refreshed,         // the same, done
  write_failed,      // path; why
  would_copy,        // path: the copy; other: the relay copied
  copied,            // the same, done
  copy_failed,       // path: the copy; why
  would_grant,       // other: the command that grants the socket folder
  grant_to_run,      // other: the command, for the user to run (no flatpak here)
  granted,           // other: the command, run
  grant_failed,      // other: the command, which failed
  grant_unrecorded,  // why: the grant's record could not be written
  portal_host,       // a Flatpak Firefox asks the portal: the host's folder too
  nothing_to_refresh,
  // Unregistration.
  removed_already,    // path; other: the browsers it was removed for
  nothing_at,         // path
  would_remove,       // path; names: the browsers whose folder it is
  removed,            // the same, done
  remove_failed,      // path; why
  would_remove_copy,  // path: a Flatpak app's copy of the relay
  removed_copy,       // the same, done
  copy_remove_failed,  // path
  record_unusable,    // why: the record of folders made
  removed_folder,     // path: a folder register made, now empty
  withdraw_failed,    // why
  would_withdraw,     // path: the override file register's grant is in
  withdrew,           // the same, done
  grant_stays,        // other: the command that withdraws a grant made otherwise
  grant_stays_above,  // other: the app, granted a folder above the socket folder
  nothing_to_remove,
};

struct said {
  said_kind kind = said_kind::nothing_to_remove;
  // The browsers the line is about, its subject; none for the whole command.
  std::vector<std::string> subject = {};
  std::string path = {};
  std::string other = {};
  std::string why = {};
  std::vector<std::string> ids = {};
  std::vector<std::string> names = {};
  bool flag = false;
};

// The line's words, without its subject.
std::string describe(const said& line);
// The line as the text output has it: "SUBJECT: WORDS", no newline.
std::string text_line(const said& line);
// The line as JSON: schema, kind, browser (the subject's first), the facts of
// its kind by name, and text (text_line).
nlohmann::json json_line(const said& line);

// What a line of each kind holds, by name (register-report.schema.json lists
// the same).
enum class said_fact { subject, path, other, why, ids, names, flag };
struct said_named {
  said_fact what;
  const char* name;
};
struct said_facts {
  const char* name;  // the kind as JSON spells it
  std::vector<said_named> facts;
};
said_facts facts_of(said_kind kind);

// Every kind, in declaration order (nothing_to_remove stays the last).
std::vector<said_kind> every_said_kind();
