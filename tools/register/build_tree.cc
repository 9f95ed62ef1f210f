// Where this command's build tree put the relay and the stand-in. Compiled
// twice: with the tree's paths for the command run there and its tests, and
// with none for the command a package ships.
#include <unistd.h>

#include <filesystem>

#include "tools/register/options.h"

namespace fs = std::filesystem;

namespace {

constexpr char build_tree[] = RELAY_BUILD_TREE;
constexpr char built_relay[] = RELAY_BUILT_RELAY;
constexpr char built_standin_path[] = RELAY_BUILT_STANDIN;

// Whether this program is the one built in its build tree, not a copy
// installed elsewhere.
bool runs_from_build_tree() {
  if (build_tree[0] == '\0') return false;  // built without its tree's paths
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return false;
  const std::string tree = fs::path(build_tree).lexically_normal().string() + "/";
  return self.string().compare(0, tree.size(), tree) == 0;
}

}  // namespace

std::string relay_built_in_tree() {
  if (runs_from_build_tree() && access(built_relay, X_OK) == 0) return built_relay;
  return "";
}

std::string standin_built_in_tree() {
  if (runs_from_build_tree() && access(built_standin_path, X_OK) == 0)
    return built_standin_path;
  return "";
}

std::string command_build_tree() { return build_tree; }
std::string standin_of_build_tree() { return built_standin_path; }
