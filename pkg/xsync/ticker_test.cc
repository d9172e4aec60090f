#include "pkg/xsync/ticker.h"

#include "gtest/gtest.h"

namespace vt::xsync {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, KeepsItsCadenceKeepsOneTickAndLeavesNoTimerWhenStopped) {
  core::Executor ex(1, 1);
  core::FakeClock clock;
  std::shared_ptr<Ticker> t = Ticker::Start(clock, 2s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // Nothing due yet: a wait with an ended context reports the context.
  std::pair<core::Context, core::CancelFunc> done = core::WithCancel(core::Context());
  done.second();
  EXPECT_TRUE(core::Is(core::RunSync(t->Wait(done.first), ex), core::ErrCanceled()));

  clock.Advance(1s);
  EXPECT_TRUE(core::Is(core::RunSync(t->Wait(done.first), ex), core::ErrCanceled()));
  // Three ticks pass unread: one is kept.
  clock.Advance(5s);
  EXPECT_FALSE(core::RunSync(t->Wait(core::Context()), ex));
  EXPECT_TRUE(core::Is(core::RunSync(t->Wait(done.first), ex), core::ErrCanceled()));
  // Still due every 2 s from the start: none at 7 s, the next at 8 s.
  clock.Advance(1s);
  EXPECT_TRUE(core::Is(core::RunSync(t->Wait(done.first), ex), core::ErrCanceled()));
  clock.Advance(1s);
  EXPECT_FALSE(core::RunSync(t->Wait(core::Context()), ex));

  t->Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10s);
  EXPECT_TRUE(core::Is(core::RunSync(t->Wait(done.first), ex), core::ErrCanceled()));
}

}  // namespace
}  // namespace vt::xsync
