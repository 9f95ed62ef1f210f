// The relay's native-messaging manifest: what it holds, whether one found on
// disk is ours, and whether a browser would use it.
//
// Everything here is pure but for manifest_problems, which looks at the file
// the manifest's "path" names, and look_at, which reads a manifest file.
// Nothing writes or removes files: the commands do, and never touch a
// manifest that is not written_by_us.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/register/browsers.h"
#include "tools/register/files.h"
#include "tools/register/host.h"

// The key of the allowed ids: "allowed_origins" or "allowed_extensions".
const char* origins_key(browser_family family);

// Extension ids: 32 letters a-p for the Chromium family; for Firefox an
// email-like id or a {uuid}.
bool valid_extension_id(browser_family family, std::string_view id);

// The relay's manifest for a browser of family, with the relay at relay_path
// and ids allowed to connect.
nlohmann::json make_manifest(browser_family family, const std::string& relay_path,
                             const std::vector<std::string>& ids);

// Whether a manifest is one make_manifest wrote: its name and description are
// the template's.
bool written_by_us(const nlohmann::json& manifest);

// One reason a browser would not use a manifest.
struct manifest_problem {
  enum class kind {
    not_object,
    no_name,
    name_differs,    // detail: the name, as JSON
    bad_name,
    no_description,  // Firefox family only
    no_path,
    path_relative,   // detail: the path, as JSON
    relay_missing,   // detail: the relay's path
    relay_not_executable,
    relay_on_noexec,  // detail: the relay's path
    bad_type,
    no_allowed_list,  // detail: the key
    wildcard_entry,   // detail: the entry; key: the key
    malformed_entry,  // detail: the entry, as JSON; key: the key
    does_not_allow,   // detail: an id asked for
    other_relay,      // detail: the relay asked for
  };
  kind what;
  std::string detail = {};
  std::string key = {};
  // A fault of the relay the path names rather than of the manifest.
  bool about_relay() const {
    return what == kind::relay_missing || what == kind::relay_not_executable ||
           what == kind::relay_on_noexec;
  }
};

// Its words: "no \"name\"", "relay /x does not exist", ...
std::string describe(const manifest_problem& problem);

// Why a browser of family would not use manifest as the host called stem (the
// file's name without ".json"), in the manifest's order; empty when sound.
std::vector<manifest_problem> manifest_problems(const nlohmann::json& manifest,
                                                browser_family family,
                                                std::string_view stem);

// The extension ids a sound manifest allows, in its order: the bare id of each
// chrome-extension origin, or the Firefox add-on ids.
std::vector<std::string> allowed_ids(const nlohmann::json& manifest,
                                     browser_family family);

enum class file_state { absent, ours, foreign, unreadable };

// What a manifest may be: larger or deeper ones are unreadable, never read
// whole or walked (a browser refuses them too, and a sandbox may write them).
inline constexpr std::size_t manifest_size_limit = 1024 * 1024;
inline constexpr int manifest_depth_limit = 64;

// Whether text nests arrays and objects more than limit deep (the outermost
// counts as 1), by a scan that never recurses.
bool nests_deeper_than(std::string_view text, int limit);

struct found_manifest {
  file_state state = file_state::absent;
  nlohmann::json manifest;
  std::string why;  // for foreign and unreadable
};

// What lies at file, read with the size and depth bounds above. Writing and
// removing never go through a symbolic link (follow false: a link is
// foreign); reading for check does, as browsers do. Within a untrusted_root
// (a Flatpak app's folder) nothing is followed: a link on the way makes the
// file foreign, "not reached".
found_manifest look_at(const std::string& file, bool follow,
                       const untrusted_root& confine = {});
