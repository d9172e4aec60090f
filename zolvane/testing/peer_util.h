#pragma once

// What the tests of the client's peers share: thread counts, broker ports, and running kcat.

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kafkaproto/testing/peer.h"
#include "zolvane/pkg/zir/record.h"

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

// The brokers of a "host:port,..." list, one "host:port" each.
inline std::vector<std::string> SeedList(const std::string& bootstrap) {
  std::vector<std::string> seeds;
  for (size_t at = 0; at <= bootstrap.size();) {
    size_t comma = std::min(bootstrap.find(',', at), bootstrap.size());
    seeds.push_back(bootstrap.substr(at, comma - at));
    at = comma + 1;
  }
  return seeds;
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

// A record as kcat -C -Z -f '%o|%k|%s|%h|%T\n' prints it: offset, key, value, headers and the
// timestamp in milliseconds. kcat prints a present empty key as NULL too.
inline std::string KcatDumpLine(const zir::Record& r) {
  std::string key(r.Key && !r.Key->empty() ? *r.Key : "NULL");
  std::string out =
      std::to_string(r.Offset) + "|" + key + "|" + std::string(r.Value.value_or("NULL")) + "|";
  for (size_t i = 0; i < r.Headers.size(); i++) {
    if (i > 0) out += ",";
    out += r.Headers[i].Key + "=" + r.Headers[i].Value;
  }
  out += "|" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  r.Timestamp.time_since_epoch())
                                  .count());
  return out + "\n";
}

}  // namespace zolvane::testing
