/*
 * Finds the extensions that can use native messaging by reading browser profiles from disk.
 * installed_extensions picks the family, asks profile_roots where the profiles are, and hands
 * those folders to the Chromium or the Firefox reader. The Chromium reader walks the folders below
 * one user data folder and merges two preference files by extension id; the Firefox reader follows
 * profiles.ini to extensions.json. Both take values through member and text_of, which turn a
 * missing or mistyped value into null or an empty string, so a damaged file shortens the result
 * and raises no error.
 */
#include "tools/register/installed.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "tools/register/confined.h"
#include "tools/register/files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A profile's own files run to a few MiB; far above that is not a browser's.
constexpr std::size_t prefs_limit = std::size_t{32} << 20;
constexpr std::size_t manifest_limit = std::size_t{1} << 20;
// A user data folder holds a few profiles and much else; a folder of
// thousands is looked at no further than this.
constexpr std::size_t entries_limit = 4096;

constexpr char native_messaging[] = "nativeMessaging";

// The file as JSON, or null when it is missing, too large, a link or no JSON.
json read_json(const std::string& file, std::size_t limit) {
  std::string bytes;
  if (!read_whole(file, bytes, limit).empty()) return nullptr;
  // The last argument makes a parse error a discarded value instead of an exception. That value is
  // neither object nor array, so callers find nothing in it, as with null.
  return json::parse(bytes, nullptr, false);
}

// value[key] when value is an object holding it, else null: a profile's file
// may hold anything, and nothing here throws.
const json& member(const json& value, const char* key) {
  // The reference returned points into value or at this static null, so value must outlive it.
  // Null is no object, which lets calls be nested without a check between them.
  static const json none;
  if (!value.is_object()) return none;
  const auto it = value.find(key);
  return it == value.end() ? none : *it;
}

std::string text_of(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Whether list is an array holding the permission.
bool lists_native_messaging(const json& list) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [](const json& item) {
    return item.is_string() && item.get<std::string>() == native_messaging;
  });
}

// What both preference files of a profile say together about one extension id: either can set
// native, either can clear enabled, and the first name that is not empty stays.
struct chromium_entry {
  bool native = false;
  bool enabled = true;
  std::string name;
  std::vector<std::string> sources;
};

// The manifest of an extensions.settings entry: the entry's own, else the
// one in the extension's folder.
json setting_manifest(const std::string& profile, const json& setting) {
  json manifest = member(setting, "manifest");
  // Without an object here and without a path, the value found is returned as it is, and later
  // lookups in it give null.
  if (manifest.is_object()) return manifest;
  const std::string path = text_of(member(setting, "path"));
  if (path.empty()) return manifest;
  // An unpacked extension's folder is absolute; a packed one's is
  // ID/VERSION below the profile's Extensions folder.
  const std::string folder = path[0] == '/' ? path : profile + "/Extensions/" + path;
  return read_json(folder + "/manifest.json", manifest_limit);
}

// Whether the entry or its manifest grants or asks for native messaging.
bool asks_native_messaging(const json& setting, const json& manifest) {
  return lists_native_messaging(member(member(setting, "active_permissions"), "api")) ||
         lists_native_messaging(member(member(setting, "granted_permissions"), "api")) ||
         lists_native_messaging(member(manifest, "permissions")) ||
         lists_native_messaging(member(manifest, "optional_permissions"));
}

// Chromium 156 keeps disable_reasons as a list, older ones as a bit mask,
// older still a state of 0 for disabled.
bool disabled_by(const json& setting) {
  const json& reasons = member(setting, "disable_reasons");
  const json& state = member(setting, "state");
  // A list or a mask decides alone; state counts when disable_reasons is null or missing. With
  // disable_reasons 0 and state 0 the result is false, so the extension is enabled.
  if (reasons.is_array()) return !reasons.empty();
  if (reasons.is_number_integer()) return reasons.get<std::int64_t>() != 0;
  return reasons.is_null() && state.is_number_integer() && state.get<std::int64_t>() == 0;
}

// What one extensions.settings entry says.
void read_setting(const std::string& profile, const json& setting,
                  chromium_entry& entry) {
  const json manifest = setting_manifest(profile, setting);
  // Adds to what an earlier file left: a second file without the permission does not undo native,
  // and one without a disable mark does not enable the extension again.
  entry.native = entry.native || asks_native_messaging(setting, manifest);
  if (entry.name.empty()) entry.name = text_of(member(manifest, "name"));
  if (disabled_by(setting)) entry.enabled = false;
}

std::vector<installed_extension> profile_settings(const std::string& profile) {
  std::map<std::string, chromium_entry> entries;
  std::vector<std::string> order;
  for (const char* name : {"Preferences", "Secure Preferences"}) {
    const std::string file = profile + "/" + name;
    const json prefs = read_json(file, prefs_limit);
    const json& settings = member(member(prefs, "extensions"), "settings");
    if (!settings.is_object()) continue;
    for (const auto& [id, setting] : settings.items()) {
      if (!setting.is_object()) continue;
      auto [it, fresh] = entries.try_emplace(id);
      if (fresh) order.push_back(id);
      read_setting(profile, setting, it->second);
      it->second.sources.push_back(file);
    }
  }
  std::vector<installed_extension> found;
  for (const std::string& id : order) {
    const chromium_entry& entry = entries.at(id);
    // Asked after both files are merged, since the permission may stand in just one of them.
    if (!entry.native) continue;
    std::string source;
    for (const std::string& file : entry.sources)
      source += (source.empty() ? "" : ", ") + file;
    found.push_back({id, entry.name, entry.enabled, profile, source});
  }
  return found;
}

// The folders directly below dir, by name; no link is followed.
std::vector<std::string> folders_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(dir, error), end;
  // seen counts files and links too, so the cap bounds the walk and not the number of folders
  // returned. An error ends the walk and keeps what was gathered.
  for (std::size_t seen = 0; !error && it != end && seen < entries_limit;
       it.increment(error), ++seen) {
    if (it->symlink_status(error).type() == fs::file_type::directory)
      names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the result the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<installed_extension> chromium_extensions(const std::string& user_data_dir) {
  std::vector<installed_extension> found;
  if (user_data_dir.empty()) return found;
  for (const std::string& name : folders_in(user_data_dir)) {
    const std::string profile = user_data_dir + "/" + name;
    if (!exists(profile + "/Preferences") && !exists(profile + "/Secure Preferences"))
      continue;
    for (installed_extension& e : profile_settings(profile))
      found.push_back(std::move(e));
  }
  return found;
}

std::vector<installed_extension> firefox_profile_extensions(const std::string& profile) {
  std::vector<installed_extension> found;
  const std::string file = profile + "/extensions.json";
  const json listed = read_json(file, prefs_limit);
  const json& addons = member(listed, "addons");
  if (!addons.is_array()) return found;
  for (const json& addon : addons) {
    const std::string id = text_of(member(addon, "id"));
    const std::string type = text_of(member(addon, "type"));
    // An entry without a type is kept; a stated type other than extension rules it out.
    if (id.empty() || (!type.empty() && type != "extension")) continue;
    if (!lists_native_messaging(
            member(member(addon, "userPermissions"), "permissions")) &&
        !lists_native_messaging(
            member(member(addon, "optionalPermissions"), "permissions")))
      continue;
    const json& active = member(addon, "active");
    // A boolean active decides alone. Without it the extension is enabled unless userDisabled or
    // appDisabled is true; a missing flag is null, which differs from true.
    const bool enabled = active.is_boolean()
                             ? active.get<bool>()
                             : member(addon, "userDisabled") != json(true) &&
                                   member(addon, "appDisabled") != json(true);
    found.push_back({id, text_of(member(member(addon, "defaultLocale"), "name")), enabled,
                     profile, file});
  }
  return found;
}

std::vector<std::string> firefox_profiles(const std::string& root) {
  std::vector<std::string> profiles;
  std::string text;
  if (!read_whole(root + "/profiles.ini", text, manifest_limit).empty()) return profiles;
  std::string path;
  bool relative = true, in_profile = false;
  // Ends the section being read: a profile with a path is added once, and both values go back to
  // their defaults so that nothing carries into the next section. Path and IsRelative are joined
  // here because they may come in either order.
  auto close = [&] {
    if (in_profile && !path.empty()) {
      const std::string profile = relative ? root + "/" + path : path;
      if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end())
        profiles.push_back(profile);
    }
    path.clear();
    relative = true;
  };
  for (std::string line : pieces_of(text + "\n", '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      close();
      in_profile = line.rfind("[Profile", 0) == 0;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_profile || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Path") path = value;
    if (key == "IsRelative") relative = value != "0";
  }
  // The last section has no header after it that would end it.
  close();
  return profiles;
}

std::vector<installed_extension> firefox_extensions(
    const std::vector<std::string>& roots) {
  std::vector<installed_extension> found;
  for (const std::string& root : roots) {
    for (const std::string& profile : firefox_profiles(root))
      for (installed_extension& e : firefox_profile_extensions(profile))
        found.push_back(std::move(e));
  }
  return found;
}

std::vector<std::string> profile_roots(const browser_info& browser,
                                       const environment& env) {
  const std::string manifests =
      is_custom(browser) ? browser.user_dir : user_manifest_dir(browser, env);
  if (browser.family == browser_family::chromium) {
    if (manifests.empty()) return {};
    return {parent_of(manifests)};
  }
  // Nothing is derived for a custom browser of the Firefox family, so installed_extensions finds
  // nothing for it.
  if (is_custom(browser)) return {};
  // The order of these cases counts: a root from profiles_root is taken before HOME is checked,
  // and a profile_dir before a root is derived from the manifest folder.
  if (const std::string confined = profiles_root(browser, env.home); !confined.empty())
    return {confined};
  if (env.home == nullptr || env.home[0] != '/') return {};
  const std::string home = env.home;
  if (browser.profile_dir[0] != '\0') return {profile_folder(browser, env)};
  std::string root = parent_of(manifests);
  // Firefox's manifest folder lies in .mozilla but its profiles.ini one level further down: HOME
  // /h gives /h/.mozilla, then /h/.mozilla/firefox.
  if (root == home + "/.mozilla") root += "/firefox";
  std::vector<std::string> roots = {root};
  // Firefox makes a fresh HOME's profiles under the XDG config folder.
  if (const std::string config = config_profiles(browser, env); !config.empty())
    roots.push_back(config);
  return roots;
}

std::vector<installed_extension> installed_extensions(const browser_info& browser,
                                                      const environment& env) {
  if (browser.family == browser_family::chromium) {
    const std::vector<std::string> roots = profile_roots(browser, env);
    return roots.empty() ? std::vector<installed_extension>()
                         : chromium_extensions(roots[0]);
  }
  return firefox_extensions(profile_roots(browser, env));
}
