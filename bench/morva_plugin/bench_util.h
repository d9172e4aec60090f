#pragma once

// What the plug-in benchmarks share: failing loudly and counts from the environment.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

inline int64_t EnvCount(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoll(v) : fallback;
}

}  // namespace bench
