// The process's own figures from /proc/self/status, for the benchmark drivers.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A "Name:   123 kB" line of /proc/self/status, in kB (-1 when absent).
inline long statusKB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}
