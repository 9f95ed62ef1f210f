// What the tests of corvanthel-register share: the ids they register, a
// file's bytes, and the tool run through the shell with its output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace register_test {

inline constexpr char chrome_id[] = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr char firefox_id[] = "relay@corvanthel.org";

struct run_result {
  int status;
  std::string output;  // stdout and stderr
};

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command line: what it wrote, and its exit status (-1 when it
// did not exit by itself or could not be started).
inline run_result run_shell(const std::string& command) {
  run_result result{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    result.output.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace register_test
