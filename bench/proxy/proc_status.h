// What the proxy's bench programs read of their own process in /proc.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A figure of /proc/self/status ("VmRSS", "VmHWM") in KiB.
inline long status_kib(const char* name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  const std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') kib = std::strtol(line + n + 1, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}
