#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/morvaplugins/startup.h"

namespace vt::pipelines {

// Every test binary here builds streams of the process-wide environment.
class StreamProcessorEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_FALSE(morvaplugins::StartStreamProcessor()); }
};

// One registration for the whole test binary.
inline ::testing::Environment* const kStreamProcessorEnv =
    ::testing::AddGlobalTestEnvironment(new StreamProcessorEnv);

// The lines a pipeline's `lines` output wrote so far; none while the file is not there.
inline std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // A line being written is not counted until its newline is there.
  size_t from = 0;
  for (size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', from)) {
    out.push_back(all.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

}  // namespace vt::pipelines
