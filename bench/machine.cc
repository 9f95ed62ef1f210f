#include "bench/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

std::string cpu_model() {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "?";
  char line[512];
  std::string found = "?";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "model name", 10) != 0) continue;
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    found = colon + 1;
    found.erase(0, found.find_first_not_of(" \t"));
    found.erase(found.find_last_not_of(" \t\n") + 1);
    break;
  }
  std::fclose(f);
  return found;
}

std::string load_averages(int count) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::string text;
  for (int i = 0; i < count && i < 3; ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "%s%.2f", i > 0 ? " " : "", load[i]);
    text += value;
  }
  return text;
}

}  // namespace bench
