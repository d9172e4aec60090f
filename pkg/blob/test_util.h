#pragma once

// Helpers shared by the tests of this directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pkg/blob/store.h"
#include "pkg/core/context.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/instrumentation/test_util.h"

namespace vt::blob::testing {

inline instrumentation::Scope NoopScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

inline instrumentation::Scope CaptureScope(
    std::shared_ptr<instrumentation::testing::CaptureWriter> w) {
  return instrumentation::Scope(logging::Logger(instrumentation::testing::CaptureLogger(w)),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

// A context with a deadline far enough away for any test step.
inline core::Context TestCtx() {
  static auto p = core::WithTimeout(core::Context::Background(), std::chrono::minutes(10));
  return p.first;
}

// A fresh directory removed at the end of the test.
using TempDir = vt::core::testing::TempDir;

// Reads a stream to its end.
inline std::string ReadAllOf(ReadCloseStream& s) {
  std::string out;
  char buf[4096];
  while (true) {
    auto r = s.Read(buf, sizeof buf);
    out.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(core::Is(r.err, core::ErrEOF())) << r.err.message();
      return out;
    }
  }
}

}  // namespace vt::blob::testing
