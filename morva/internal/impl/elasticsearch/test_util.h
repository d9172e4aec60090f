/*
 * Gives the output tests two ways in. BuildAndRun runs a whole stream from YAML, while the
 * OutputTest fixture parses one block and writes batches straight to the output. Both rest on
 * NewEnv, which registers the components once per process, and the fixture calls it before its
 * first test because parsing needs the mapping language. For tests on a stepped clock, WriteAsync
 * starts a write in the background and EndNextWait then moves the clock past its wait.
 */
#pragma once

// Helpers of the search output tests: outputs made from JSON blocks as a stream's builder makes
// them, streams built from YAML through the public builder, synchronous writes and the stepped
// clock's waits.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "morva/internal/bundle/environment.h"
#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/elasticsearch/outputs.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/impl/scanner/register.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/executor.h"
#include "tests/e2e/process.h"

namespace morva::impl::elasticsearch::testing {

namespace svc = pub::service;

inline std::shared_ptr<svc::Environment> NewEnv() {
  // Function statics are built once, in order, on the first call; `reg` comes first because the
  // environment below is layered over it.
  static bundle::EnvironmentPtr reg = [] {
    bundle::EnvironmentPtr r = bundle::Environment::New();
    EXPECT_FALSE(impl::scanner::RegisterScanners(*r));
    return r;
  }();
  static std::shared_ptr<svc::Environment> env = [] {
    (void)impl::pure::testing::Env();  // the mapping grammar
    auto e = std::make_shared<svc::Environment>(svc::EnvironmentOver(*reg));
    EXPECT_FALSE(impl::pure::RegisterPure(*e));
    EXPECT_FALSE(RegisterElasticsearch(*e));
    return e;
  }();
  return env;
}

// Builds the stream; the build's error, or the error its run ended with.
inline vt::core::Error BuildAndRun(const std::string& yaml) {
  // Blocks until the stream ends by itself, so the YAML needs an input that finishes, such as a
  // generate with a count.
  svc::StreamBuilder b(NewEnv());
  if (vt::core::Error err = b.SetYAML(yaml)) return err;
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) return s.error();
  return vt::core::RunSync((*s)->Run(vt::core::Context::Background()));
}

class OutputTest : public ::testing::Test {
 protected:
  // The environment starts the mapping language.
  static void SetUpTestSuite() { (void)NewEnv(); }
  // Must run before Parse: outputs take their logger from the manager, and this is what sends
  // their lines to log_.
  void SetUp() override { mgr_->L = component::testing::DebugLogger(log_); }

  std::pair<svc::ParsedConfig, svc::Resources> Parse(const svc::ConfigSpec& spec,
                                                     const std::string& json) {
    svc::ParsedConfig pc = svc::ParsedJSON(spec, json);
    // The parsed block and the resources are wrapped around the same manager, so an output sees
    // one set of resources.
    return {svc::WrapParsed(pc.impl()->pc, mgr_), svc::WrapResources(mgr_)};
  }

  static vt::core::Error Write(const std::shared_ptr<svc::BatchOutput>& out, svc::MessageBatch b) {
    return vt::core::RunSync(out->WriteBatch(vt::core::Context::Background(), std::move(b)));
  }

  static std::future<vt::core::Error> WriteAsync(std::shared_ptr<svc::BatchOutput> out,
                                                 svc::MessageBatch b) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's frame and stay valid after this function has returned.
    auto write = [](std::shared_ptr<svc::BatchOutput> o,
                    svc::MessageBatch batch) -> vt::core::Task<vt::core::Error> {
      co_return co_await o->WriteBatch(vt::core::Context::Background(), std::move(batch));
    };
    return boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                                 write(std::move(out), std::move(b)), boost::asio::use_future);
  }

  static svc::MessageBatch Batch(std::initializer_list<std::string> contents) {
    svc::MessageBatch b;
    for (const std::string& c : contents) b.push_back(svc::Message(c));
    return b;
  }

  std::string Log() const { return log_->Text(); }

  std::shared_ptr<log::testing::CaptureOutput> log_ =
      std::make_shared<log::testing::CaptureOutput>();
  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
};

// Waits (bounded) until the clock has a timer armed, the write's back-off, and moves the clock
// to its end.
inline bool EndNextWait(vt::core::FakeClock& clock) {
  std::optional<vt::core::TimePoint> due;
  // The write runs on another thread and arms its timer at some later point, so the clock is
  // polled, for up to 30 seconds of real time.
  if (!vt::e2e::WaitUntil(
          [&] {
            due = clock.NextDue();
            return due.has_value();
          },
          std::chrono::seconds(30))) {
    return false;
  }
  // Moves by exactly the time left: with a timer due at 5 s and the clock at 2 s, it advances 3 s.
  clock.Advance(*due - clock.Now());
  return true;
}

}  // namespace morva::impl::elasticsearch::testing
