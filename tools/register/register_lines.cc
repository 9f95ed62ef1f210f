/*
 * Turns one reported event, a said with a kind and a few general-purpose fields, into a line of
 * text or a JSON object. The text comes from describe, which tries a group of functions split by
 * topic until one returns words, and text_line puts the subjects in front. The JSON takes its kind
 * name and keys from kind_table and carries the same text line with them. That table is indexed by
 * the number of the kind, so its rows must stay in step with the said_kind enum. The meaning of
 * fields such as other, path and flag depends on the kind, so the words and the table row of a
 * kind must agree on them.
 */
#include "tools/register/register_lines.h"

#include <iterator>

using nlohmann::json;

namespace {

// The suffix goes on each word before the next separator: {"A", "B"} with ", " and "'s" gives
// "A's, B's". An empty list gives an empty string.
std::string joined(const std::vector<std::string>& words, const std::string& between,
                   const std::string& after = "") {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : between) + word + after;
  return text;
}

// Returning std::string rather than a char pointer lets callers add literals to the result with +.
// Neither choice may be null.
std::string either(bool first, const char* yes, const char* no) { return first ? yes : no; }

// "(relay R, N extensions)", after a manifest written or to be.
std::string relay_and_count(const said& line) {
  // Only a count of exactly 1 takes the singular, so an empty list reads "0 extensions".
  return " (relay " + line.other + ", " + std::to_string(line.ids.size()) +
         (line.ids.size() == 1 ? " extension)" : " extensions)");
}

// The words of a family's note: its name and the option of its ids.
std::string family_note(const said& line) {
  // Any family other than "chromium" is worded as Firefox, with --firefox-id as its option.
  const bool chromium = line.other == "chromium";
  return std::string("note: no ") + either(chromium, "Chromium", "Firefox") +
         "-family browser found here, so " +
         either(chromium, "--extension-id", "--firefox-id") + " " +
         (line.ids.empty() ? std::string() : line.ids.front()) +
         (line.ids.size() > 1 ? " and the others" : "") +
         " registered nowhere; name one with --browser";
}

// The words said before anything is written.
std::string describe_before(const said& line) {
  using enum said_kind;
  // An empty result means "not a kind of mine" and sends describe on to the next function. Because
  // of the default, the compiler need not warn of a kind without a case, so a new kind must be
  // given its words in one of these functions by hand.
  switch (line.kind) {
    case base_refused:
      return line.why;
    case absent:
      // Here flag says that system folders were looked at rather than profiles; in
      // describe_writing it tells a problem from a mere skip.
      return std::string("skipped, not installed here (no program and no ") +
             either(line.flag, "system", "profile") + " folder): " + joined(line.names, ", ");
    case absent_flatpaks:
      return "skipped, not installed as a Flatpak here (no ~/.var/app/APP_ID): " +
             joined(line.names, ", ");
    case family_nowhere:
      return family_note(line);
    case no_browser_here:
      return std::string("problem: no browser found here") +
             either(line.flag, " (no program or system folder of one)", " for this user") +
             "; name one with --browser (or --browser all)";
    case no_browser_takes_ids:
      return "problem: no browser found here takes the ids given";
    case relay_refused:
      return "refused: " + line.why;
    default:
      return "";
  }
}

// The words of a browser's registration.
std::string describe_writing(const said& line) {
  using enum said_kind;
  switch (line.kind) {
    case no_ids:
      return "skipped (no " + line.other + " given)";
    case cannot_host:
      return either(line.flag, "problem: ", "skipped: ") + line.why + "; nothing written";
    case flatpak_absent:
      return either(line.flag, "problem", "skipped") +
             ": not installed as a Flatpak here (no " + line.path + ")";
    case walk_refused:
      return "refused: " + line.why + "; left as it is";
    case manifest_refused:
      return "refused: " + line.path + " is " + line.why + "; left as it is";
    case folder_refused:
      return "refused: " + line.why +
             ", so others could replace what every user's browser reads; left as it is";
    case shared_done:
      return line.path + " is " + line.other + "'s too: done";
    case would_keep_ids:
    case keeps_ids:
      // The planned and the finished form share one sentence and differ only in the verb, so both
      // list the ids the same way.
      return either(line.kind == would_keep_ids, "would keep", "keeps") +
             " the ids already in " + line.path + ": " + joined(line.ids, ", ") +
             " (unregister first to drop them)";
    case would_write:
      return "would write " + line.path + relay_and_count(line);
    case wrote:
      return "wrote " + line.path + relay_and_count(line);
    case would_refresh:
      return "would refresh " + line.path + relay_and_count(line);
    case refreshed:
      return "refreshed " + line.path + relay_and_count(line);
    case write_failed:
      return "failed to write " + line.path + ": " + line.why;
    default:
      return "";
  }
}

// The words of a Flatpak app's copy of the relay and its socket grant.
std::string describe_flatpak(const said& line) {
  using enum said_kind;
  // What other holds changes within this group: the relay for the copy kinds, a whole command line
  // for most grant kinds, and a setting's name for portal_host.
  switch (line.kind) {
    case would_copy:
      return "would copy " + line.other + " to " + line.path;
    case copied:
      return "copied " + line.other + " to " + line.path;
    case copy_failed:
      return "failed to copy the relay to " + line.path + ": " + line.why;
    case would_grant:
      return "would run: " + line.other;
    case grant_to_run:
      return "now run: " + line.other;
    case granted:
      return "ran: " + line.other;
    case grant_failed:
      return line.other + " failed; run it yourself";
    case grant_unrecorded:
      return "cannot record the grant (" + line.why + "), so unregister will leave it";
    case portal_host:
      return line.other + " is on: Firefox asks the portal, which reads the host's folder";
    case nothing_to_refresh:
      return "nothing to refresh: no manifest written by corvanthel-register";
    default:
      return "";
  }
}

// The words of an unregistration.
std::string describe_removing(const said& line) {
  using enum said_kind;
  switch (line.kind) {
    case removed_already:
      // With names {"A", "B"} this reads "PATH was A's, B's too".
      return line.path + " was " + joined(line.names, ", ", "'s") + " too";
    case nothing_at:
      return "nothing to remove at " + line.path;
    case would_remove:
    // Manifests and relay copies read the same here but remain separate kinds, since in JSON a
    // manifest's row also lists the browsers while a copy's row has only the path.
    case would_remove_copy:
      return "would remove " + line.path;
    case removed:
    case removed_copy:
      return "removed " + line.path;
    case remove_failed:
      return "failed to remove " + line.path + ": " + line.why;
    case copy_remove_failed:
      return "failed to remove " + line.path;
    case record_unusable:
      return line.why;
    case removed_folder:
      return "removed folder " + line.path;
    default:
      return "";
  }
}

// Words for socket grants taken back or left in place, and for a run that found nothing to remove.
std::string describe_withdrawing(const said& line) {
  using enum said_kind;
  switch (line.kind) {
    case withdraw_failed:
      return "failed to withdraw the socket grant: " + line.why;
    case would_withdraw:
    case withdrew:
      return either(line.kind == would_withdraw, "would withdraw", "withdrew") +
             " the socket grant register made in " + line.path;
    case grant_stays:
      return "a socket grant register did not make stays; to withdraw it: " + line.other;
    // Unlike grant_stays, other is just the app that ends the flatpak command, not a full command
    // to run.
    case grant_stays_above:
      return "a socket grant register did not make stays: a grant of a folder above the "
             "socket folder, which flatpak override --user --show " +
             line.other + " lists";
    case nothing_to_remove:
      return "nothing to remove: no manifest written by corvanthel-register";
    default:
      return "";
  }
}

// Picks the field a table row asks for. Lists become JSON arrays even when they hold one entry or
// none.
json fact_json(const said& line, said_fact what) {
  switch (what) {
    case said_fact::subject:
      // JSON gets just the first subject, while the text line names them all: {"A", "B"} gives "A"
      // here and "A, B: " there.
      return line.subject.empty() ? std::string() : line.subject.front();
    case said_fact::path:
      return line.path;
    case said_fact::other:
      return line.other;
    case said_fact::why:
      return line.why;
    case said_fact::ids:
      return line.ids;
    case said_fact::names:
      return line.names;
    case said_fact::flag:
      return line.flag;
  }
  // Reached only if what matches no case; the value is then JSON null. Leaving out a default lets
  // the compiler warn when a new said_fact has no case.
  return nullptr;
}

}  // namespace

std::string describe(const said& line) {
  // The first non-empty answer wins, so a kind should have words in one function only. All entries
  // need the same signature for the list's type to be deduced.
  for (auto words : {describe_before, describe_writing, describe_flatpak, describe_removing,
                     describe_withdrawing}) {
    if (std::string text = words(line); !text.empty()) return text;
  }
  return "";
}

// For a wrote line with subjects {"A", "B"}, path P, relay R and one id, this gives "A, B: wrote P
// (relay R, 1 extension)". Without a subject there is no prefix.
std::string text_line(const said& line) {
  if (line.subject.empty()) return describe(line);
  return joined(line.subject, ", ") + ": " + describe(line);
}

// Facts are added by key after schema and kind, and text comes last, so a fact must not use any of
// those three names or one value would replace another. A no_ids line for A with other
// "--extension-id" gets browser "A", option "--extension-id" and text "A: skipped (no
// --extension-id given)".
json json_line(const said& line) {
  const said_facts row = facts_of(line.kind);
  json entry = {{"schema", register_lines_schema}, {"kind", row.name}};
  for (const said_named& each : row.facts) entry[each.name] = fact_json(line, each.what);
  entry["text"] = text_line(line);
  return entry;
}

namespace {

// Each kind's name and facts, in declaration order.
const said_named browser{said_fact::subject, "browser"};
using enum said_fact;
// Each row pairs a field with the key it gets in JSON, so one field can appear under several
// names: other is "relay" for wrote, "command" for granted and "option" for no_ids. Anything
// reading the JSON depends on these strings. A row moved out of enum order would give its kind
// another kind's name and facts.
const said_facts kind_table[] = {
    {"base_refused", {{why, "why"}}},
    {"absent", {{names, "browsers"}, {flag, "system"}}},
    {"absent_flatpaks", {{names, "browsers"}}},
    {"family_nowhere", {{other, "family"}, {ids, "ids"}}},
    {"no_browser_here", {{flag, "system"}}},
    {"no_browser_takes_ids", {}},
    {"relay_refused", {{path, "path"}, {why, "why"}}},
    {"no_ids", {browser, {other, "option"}}},
    {"cannot_host", {browser, {why, "why"}, {flag, "problem"}}},
    {"flatpak_absent", {browser, {path, "path"}, {flag, "problem"}}},
    {"walk_refused", {browser, {why, "why"}}},
    {"manifest_refused", {browser, {path, "path"}, {why, "why"}}},
    {"folder_refused", {browser, {path, "path"}, {why, "why"}}},
    {"shared_done", {browser, {path, "path"}, {other, "written_for"}}},
    {"would_keep_ids", {browser, {path, "path"}, {ids, "ids"}}},
    {"keeps_ids", {browser, {path, "path"}, {ids, "ids"}}},
    {"would_write", {browser, {path, "path"}, {other, "relay"}, {ids, "ids"}}},
    {"wrote", {browser, {path, "path"}, {other, "relay"}, {ids, "ids"}}},
    {"would_refresh", {browser, {path, "path"}, {other, "relay"}, {ids, "ids"}}},
    {"refreshed", {browser, {path, "path"}, {other, "relay"}, {ids, "ids"}}},
    {"write_failed", {browser, {path, "path"}, {why, "why"}}},
    {"would_copy", {browser, {path, "path"}, {other, "relay"}}},
    {"copied", {browser, {path, "path"}, {other, "relay"}}},
    {"copy_failed", {browser, {path, "path"}, {why, "why"}}},
    {"would_grant", {browser, {other, "command"}}},
    {"grant_to_run", {browser, {other, "command"}}},
    {"granted", {browser, {other, "command"}}},
    {"grant_failed", {browser, {other, "command"}}},
    {"grant_unrecorded", {browser, {why, "why"}}},
    {"portal_host", {browser, {other, "pref"}}},
    {"nothing_to_refresh", {}},
    {"removed_already", {browser, {path, "path"}, {names, "removed_for"}}},
    {"nothing_at", {browser, {path, "path"}}},
    {"would_remove", {browser, {path, "path"}, {names, "browsers"}}},
    {"removed", {browser, {path, "path"}, {names, "browsers"}}},
    {"remove_failed", {browser, {path, "path"}, {why, "why"}}},
    {"would_remove_copy", {browser, {path, "path"}}},
    {"removed_copy", {browser, {path, "path"}}},
    {"copy_remove_failed", {browser, {path, "path"}}},
    {"record_unusable", {browser, {why, "why"}}},
    {"removed_folder", {browser, {path, "path"}}},
    {"withdraw_failed", {browser, {why, "why"}}},
    {"would_withdraw", {browser, {path, "path"}}},
    {"withdrew", {browser, {path, "path"}}},
    {"grant_stays", {browser, {other, "command"}}},
    {"grant_stays_above", {browser, {other, "app"}}},
    {"nothing_to_remove", {}},
};
// Checks the number of rows only, not their order. It counts from zero to nothing_to_remove, so
// that must remain the last enumerator and the values must have no gaps; put new kinds before it,
// with a row at the same position.
static_assert(std::size(kind_table) ==
              static_cast<std::size_t>(said_kind::nothing_to_remove) + 1);

}  // namespace

// The index is not checked, so kind must be a declared enumerator; a number cast from elsewhere
// could read past the table.
said_facts facts_of(said_kind kind) { return kind_table[static_cast<std::size_t>(kind)]; }

// Lists the kinds in enum order, and so in table order, relying on the same gapless numbering as
// the assertion above.
std::vector<said_kind> every_said_kind() {
  std::vector<said_kind> kinds;
  // The bound is inclusive because nothing_to_remove is itself a kind.
  for (int k = 0; k <= static_cast<int>(said_kind::nothing_to_remove); ++k)
    kinds.push_back(static_cast<said_kind>(k));
  return kinds;
}
