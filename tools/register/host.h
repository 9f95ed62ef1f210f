// The relay's names: its host name, from the manifest template compiled into
// the tool, and the files it keeps in a folder. Plain values, no I/O.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The manifest template, parsed once.
const nlohmann::json& manifest_template();

// The relay's host name, from the manifest template.
const std::string& host_name();

// The manifest file inside a manifest folder.
std::string manifest_file(const std::string& dir);

// Where the relay is copied for a Flatpak app, and the folder made for it.
std::string flatpak_relay_copy(const std::string& app_dir);
std::string flatpak_relay_folder(const std::string& app_dir);
