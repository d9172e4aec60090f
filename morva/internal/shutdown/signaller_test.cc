#include "morva/internal/shutdown/signaller.h"

#include <boost/asio/detached.hpp>
#include <future>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace morva::shutdown {
namespace {

using vt::core::Context;
using vt::core::Error;

TEST(SignallerTest, HardStopRaisesSoftStopAndCopiesShareSignals) {
  Signaller sig;
  Signaller copy = sig;
  EXPECT_FALSE(sig.IsSoftStopSignalled());
  copy.TriggerSoftStop();
  EXPECT_TRUE(sig.IsSoftStopSignalled());
  EXPECT_FALSE(sig.IsHardStopSignalled());

  Signaller other;
  other.TriggerHardStop();
  EXPECT_TRUE(other.IsSoftStopSignalled());
  EXPECT_TRUE(other.IsHardStopSignalled());
  EXPECT_FALSE(other.IsHasStoppedSignalled());
  // Triggering again is harmless.
  other.TriggerHardStop();
  other.TriggerHasStopped();
  EXPECT_TRUE(other.IsHasStoppedSignalled());
}

TEST(SignallerTest, DerivedContextsEndWithTheirSignalOrTheirParent) {
  Signaller sig;
  auto [soft, cancel_soft] = sig.SoftStopCtx(Context());
  auto [hard, cancel_hard] = sig.HardStopCtx(Context());
  EXPECT_FALSE(soft.IsDone());
  sig.TriggerSoftStop();
  EXPECT_TRUE(soft.IsDone());
  EXPECT_FALSE(hard.IsDone());
  sig.TriggerHardStop();
  EXPECT_TRUE(hard.IsDone());

  // Taken after the signal fired: ends at once.
  auto [late, cancel_late] = sig.SoftStopCtx(Context());
  EXPECT_TRUE(late.IsDone());

  // The parent still ends it before any signal.
  Signaller quiet;
  auto [parent, cancel_parent] = vt::core::WithCancel(Context());
  auto [child, cancel_child] = quiet.HardStopCtx(parent);
  cancel_parent();
  EXPECT_TRUE(child.IsDone());
  // Cancelled by its own function, it ends and no longer follows the signal's registration.
  auto [own, cancel_own] = quiet.SoftStopCtx(Context());
  cancel_own();
  EXPECT_TRUE(own.IsDone());
  quiet.TriggerSoftStop();
  cancel_soft();
  cancel_hard();
  cancel_late();
  cancel_child();
}

TEST(SignallerTest, ContextFollowsTheSignalWhileItLivesEvenWithoutItsCancelFunction) {
  Signaller sig;
  Context ctx;
  {
    auto pair = sig.SoftStopCtx(Context());
    ctx = pair.first;
  }  // cancel function dropped unused
  EXPECT_FALSE(ctx.IsDone());
  sig.TriggerSoftStop();
  EXPECT_TRUE(ctx.IsDone());
}

TEST(SignallerTest, WaitForHasStoppedEndsWithTheSignalOrTheContext) {
  vt::core::Executor ex(2, 1);
  Signaller sig;
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  cancel();
  Error e = vt::core::RunSync(sig.WaitForHasStopped(ctx), ex);
  EXPECT_TRUE(vt::core::Is(e, vt::core::ErrCanceled()));

  std::promise<Error> waited;
  vt::core::asio::co_spawn(
      ex.executor(),
      [&]() -> vt::core::Task<void> {
        waited.set_value(co_await sig.WaitForHasStopped(Context()));
      },
      vt::core::asio::detached);
  auto fut = waited.get_future();
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  sig.TriggerHasStopped();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

}  // namespace
}  // namespace morva::shutdown
