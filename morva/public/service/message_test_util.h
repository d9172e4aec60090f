#pragma once

// What the message, URL and tracing tests share.

#include <gtest/gtest.h>

#include "morva/internal/tarquish/startup.h"

namespace morva::pub::service {

// Starts the mapping language once for the whole test binary.
inline void StartMappingLanguageOnce() {
  static const vt::core::Error started = morva::tarquish::Start(morva::tarquish::DefaultSteps());
  ASSERT_FALSE(started) << started.message();
}

}  // namespace morva::pub::service
