// The assume-role wrapper's shared STS call, against an STS stand-in that holds its calls.

#include "pkg/blob/s3/sts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "pkg/core/executor.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/test_util.h"

namespace vt::blob::s3 {
namespace {

namespace asio = boost::asio;
using core::Error;
using core::Result;

// Answers each AssumeRole once released, and, like the HTTP call it stands for, ends a call
// whose context ends first with that context's error.
class HeldSTS final : public CredentialsProvider {
 public:
  core::Task<Result<Credentials>> Retrieve(core::Context ctx) override {
    ++calls;
    started.Set();
    core::Task<Error> waiting = core::WaitEvent(release, ctx);
    Error ended = co_await std::move(waiting);
    if (ended) {
      ended_by_context = true;
      co_return ended;
    }
    Credentials c;
    c.access_key_id = "ROLEAK";
    c.secret_access_key = "ROLESK";
    c.session_token = "ROLETOKEN";
    c.source = "AssumeRoleProvider";
    co_return c;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> ended_by_context{false};
  core::Event started;
  core::Event release;
};

TEST(AssumeRoleWrapper, SharedCallOutlivesTheCallersThatGiveUp) {
  // One loop thread: the callers run, in the order they were started, up to their waits.
  core::Executor ex(1, 1);
  auto sts = std::make_shared<HeldSTS>();
  auto log = std::make_shared<instrumentation::testing::CaptureWriter>();
  auto scope = std::make_shared<instrumentation::Scope>(
      logging::Logger(instrumentation::testing::CaptureLogger(log)),
      std::make_shared<instrumentation::NoopMetrics>(), nullptr);
  CredentialsProviderPtr creds = NewAssumeRoleProviderWrapper(sts, scope);

  auto starter = core::WithCancel(core::Context::Background());
  auto impatient = core::WithCancel(core::Context::Background());
  auto first = asio::co_spawn(ex.executor(), creds->Retrieve(starter.first), asio::use_future);
  auto second = asio::co_spawn(ex.executor(), creds->Retrieve(impatient.first), asio::use_future);
  auto patient =
      asio::co_spawn(ex.executor(), creds->Retrieve(core::Context::Background()), asio::use_future);
  sts->started.WaitBlocking();
  // Whatever the loop had queued before this has run: all three callers wait on the call.
  asio::post(ex.executor(), asio::use_future).get();

  // The caller that started the call and another one give up while STS still holds it.
  starter.second();
  impatient.second();
  Result<Credentials> first_result = first.get();
  Result<Credentials> second_result = second.get();
  ASSERT_FALSE(first_result.ok());
  EXPECT_TRUE(core::Is(first_result.error(), core::ErrCanceled()))
      << first_result.error().message();
  ASSERT_FALSE(second_result.ok());
  EXPECT_TRUE(core::Is(second_result.error(), core::ErrCanceled()))
      << second_result.error().message();

  // The remaining caller still gets the role's credentials from that one call.
  sts->release.Set();
  Result<Credentials> patient_result = patient.get();
  ASSERT_TRUE(patient_result.ok()) << patient_result.error().message();
  EXPECT_EQ(patient_result->access_key_id, "ROLEAK");
  EXPECT_EQ(patient_result->session_token, "ROLETOKEN");
  EXPECT_EQ(sts->calls, 1);
  EXPECT_FALSE(sts->ended_by_context);

  // Nothing is kept: a later caller asks STS again.
  Result<Credentials> again = core::RunSync(creds->Retrieve(core::Context::Background()), ex);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(sts->calls, 2);
  EXPECT_EQ(log->Matching("successfully fetched credentials for assume role provider").size(), 2u);
  EXPECT_TRUE(log->Matching("error fetching credentials for assume role provider").empty());
}

}  // namespace
}  // namespace vt::blob::s3
