#include "bench/page_faults.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

long minor_faults(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The command name may hold spaces and parentheses: fields count from its end.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return -1;
  long value = -1;
  // After the name: state ppid pgrp session tty tpgid flags minflt.
  std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %ld", &value);
  return value;
}

}  // namespace bench
