#pragma once

// For tests whose fields carry scrubbers: starts the mapping language before the first test
// (register it with ::testing::AddGlobalTestEnvironment, once per test program).

#include <gtest/gtest.h>

#include "morva/internal/tarquish/startup.h"

namespace morva::docs {

class StartLanguage : public ::testing::Environment {
 public:
  void SetUp() override {
    const vt::core::Error started = tarquish::Start(tarquish::DefaultSteps());
    ASSERT_FALSE(started) << started.message();
  }
};

}  // namespace morva::docs
