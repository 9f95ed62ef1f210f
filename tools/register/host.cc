/*
 * Reads the host name out of the compiled-in manifest template once, keeps it for the process, and
 * builds paths by plain joining; a template without a string name throws on first use.
 */
#include "tools/register/host.h"

#include "host_manifest.h"

const nlohmann::json& manifest_template() {
  static const nlohmann::json parsed = nlohmann::json::parse(host_manifest_template);
  return parsed;
}

const std::string& host_name() {
  static const std::string name = manifest_template().at("name").get<std::string>();
  return name;
}

std::string manifest_file(const std::string& dir) {
  return dir + "/" + host_name() + ".json";
}

std::string flatpak_relay_copy(const std::string& app_dir) {
  return flatpak_relay_folder(app_dir) + "/corvanthel-relay";
}

std::string flatpak_relay_folder(const std::string& app_dir) {
  return app_dir + "/corvanthel";
}
