#pragma once

// What the tests of the client's peers share: thread counts, broker ports, and running kcat.

#include <dirent.h>

#include <string>
#include <vector>

#include "kafkaproto/testing/peer.h"

namespace zolvane::testing {

// The threads of this process.
inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

// The port of the first broker of a "host:port,..." list.
inline int FirstPort(const std::string& bootstrap) {
  std::string first = bootstrap.substr(0, bootstrap.find(','));
  return std::stoi(first.substr(first.rfind(':') + 1));
}

// Runs kcat with the arguments and input, within 60 s; its output, and whether it succeeded.
inline bool Kcat(const std::vector<std::string>& args, const std::string& input, std::string* out,
                 std::string* err = nullptr) {
  std::vector<std::string> argv = {"kcat"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string ignored;
  return kafkaproto::testing::RunProgram(argv, input, 60000, out, err ? err : &ignored) == 0;
}

}  // namespace zolvane::testing
