#pragma once

#include <gtest/gtest.h>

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

}  // namespace vt::pipelines
