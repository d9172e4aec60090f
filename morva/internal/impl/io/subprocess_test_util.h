#pragma once

// Helpers of the tests of the components that run programs.

#include <chrono>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/log/test_util.h"
#include "morva/public/service/impl.h"
#include "tests/e2e/process.h"

namespace morva::impl::io::testing {

// Waits for a condition the test cannot be told about (a process gone, a log line written by a
// task of its own); false after ten seconds.
template <class F>
bool Eventually(F cond) {
  return vt::e2e::WaitUntil(cond, std::chrono::seconds(10));
}

// A debug-level logger whose lines the test reads.
struct Logs {
  std::shared_ptr<log::testing::CaptureOutput> out =
      std::make_shared<log::testing::CaptureOutput>();
  pub::service::Logger logger;
  Logs() {
    log::Config c;
    c.LogLevel = "DEBUG";
    auto l = log::New(out, nullptr, c);
    EXPECT_TRUE(l.ok());
    if (l.ok()) logger = pub::service::WrapLogger(*l);
  }
  bool Has(const std::string& s) const { return out->Text().find(s) != std::string::npos; }
  size_t Count(const std::string& s) const {
    std::string t = out->Text();
    size_t n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }
};

}  // namespace morva::impl::io::testing
