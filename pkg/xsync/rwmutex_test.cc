#include "pkg/xsync/rwmutex.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <optional>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace vt::xsync {
namespace {

using core::Context;
using core::Error;
using core::Task;
namespace asio = core::asio;

Task<void> lockInto(RWMutex* m, bool shared, Context ctx, std::shared_ptr<std::promise<Error>> p) {
  Error err;
  if (shared) {
    err = co_await m->RLock(ctx);
  } else {
    err = co_await m->Lock(ctx);
  }
  p->set_value(err);
}

class RWMutexTest : public ::testing::Test {
 protected:
  std::future<Error> Start(bool shared, Context ctx = Context()) {
    auto p = std::make_shared<std::promise<Error>>();
    auto f = p->get_future();
    asio::co_spawn(ex_.executor(), lockInto(&m_, shared, ctx, p), asio::detached);
    return f;
  }
  static bool Pending(std::future<Error>& f) {
    return f.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
  }
  static Error Get(std::future<Error>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      return Error("not ended");
    }
    return f.get();
  }

  core::Executor ex_{2, 1};
  RWMutex m_;
};

TEST_F(RWMutexTest, ReadersShareAndAWaitingWriterKeepsNewReadersOut) {
  auto r1 = Start(true);
  auto r2 = Start(true);
  ASSERT_FALSE(Get(r1));
  ASSERT_FALSE(Get(r2));
  EXPECT_EQ(m_.Readers(), 2);

  auto w = Start(false);
  EXPECT_TRUE(Pending(w));
  EXPECT_FALSE(m_.TryRLock());
  auto r3 = Start(true);
  EXPECT_TRUE(Pending(r3));

  m_.RUnlock();
  EXPECT_TRUE(Pending(w));
  m_.RUnlock();
  ASSERT_FALSE(Get(w));
  EXPECT_TRUE(m_.Locked());
  EXPECT_TRUE(Pending(r3));

  m_.Unlock();
  ASSERT_FALSE(Get(r3));
  EXPECT_TRUE(m_.TryRLock());
  EXPECT_EQ(m_.Readers(), 2);
}

TEST_F(RWMutexTest, AWriterGivingUpLetsTheReadersItHeldBackIn) {
  ASSERT_TRUE(m_.TryRLock());
  std::pair<Context, core::CancelFunc> wctx = core::WithCancel(Context());
  auto w = Start(false, wctx.first);
  ASSERT_TRUE(Pending(w));
  auto r = Start(true);
  ASSERT_TRUE(Pending(r));

  wctx.second();
  EXPECT_TRUE(core::Is(Get(w), core::ErrCanceled()));
  ASSERT_FALSE(Get(r));
  EXPECT_FALSE(m_.Locked());
  EXPECT_EQ(m_.Readers(), 2);
}

TEST_F(RWMutexTest, AReaderGivingUpHoldsNothing) {
  auto w = Start(false);
  ASSERT_FALSE(Get(w));
  std::pair<Context, core::CancelFunc> rctx = core::WithCancel(Context());
  auto r = Start(true, rctx.first);
  ASSERT_TRUE(Pending(r));
  rctx.second();
  EXPECT_TRUE(core::Is(Get(r), core::ErrCanceled()));
  m_.Unlock();
  EXPECT_EQ(m_.Readers(), 0);
  auto w2 = Start(false);
  EXPECT_FALSE(Get(w2));
}

// A writer woken together with another, and cancelled before it runs, finds the lock taken
// again: it gives up with the cancellation, and neither its place in line nor the readers it
// held back stay behind. Driven on one thread, so the order of the wake-ups is known.
TEST(RWMutexCancelTest, AWriterCancelledAfterItsWakeUpLeavesTheLine) {
  asio::io_context io;
  RWMutex m;
  std::vector<std::optional<Error>> got(3);
  std::vector<bool> threw(3, false);
  auto lock = [](RWMutex* m, std::optional<Error>* got) -> Task<void> {
    Error err = co_await m->Lock(Context());
    *got = err;
  };
  asio::cancellation_signal cancel;
  for (size_t i = 0; i < 3; ++i) {
    Task<void> task = lock(&m, &got[i]);
    auto done = [&threw, i](std::exception_ptr e) { threw[i] = e != nullptr; };
    if (i == 2) {
      asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(cancel.slot(), done));
    } else {
      asio::co_spawn(io, std::move(task), done);
    }
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(got[0].has_value());
  ASSERT_FALSE(*got[0]);
  ASSERT_FALSE(got[1].has_value());
  ASSERT_FALSE(got[2].has_value());

  // Both waiting writers are woken; the third is cancelled before either runs (on the loop, as
  // a cancellation reaches it), and the second takes the lock first.
  asio::post(io, [&m, &cancel] {
    m.Unlock();
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.restart();
  io.poll();
  ASSERT_TRUE(got[1].has_value());
  EXPECT_FALSE(*got[1]);
  EXPECT_FALSE(threw[2]);
  ASSERT_TRUE(got[2].has_value());
  EXPECT_TRUE(core::Is(*got[2], core::ErrCanceled()));
  EXPECT_TRUE(m.Locked());

  m.Unlock();
  io.restart();
  io.poll();
  const bool read = m.TryRLock();
  EXPECT_TRUE(read) << "a writer that gave up still holds readers back";
  if (read) m.RUnlock();
}

// A lock granted to a wait in a select (`||`) whose other branch has already won, on one thread
// so that the order is known: the wait is cancelled before it resumes and takes nothing, instead
// of holding the lock for a result nobody reads.
TEST(RWMutexCancelTest, ALockThatLosesTheSelectIsNotTaken) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "RLock" : "Lock");
    asio::io_context io;
    RWMutex m;
    core::Event held;
    auto hold = [](RWMutex* m, core::Event held) -> Task<void> {
      Error err = co_await m->Lock(Context());
      if (!err) held.Set();
    };
    asio::co_spawn(io, hold(&m, held), asio::detached);
    io.poll();
    ASSERT_TRUE(held.IsSet());
    core::Event other;
    int winner = -1;
    auto select = [](RWMutex* m, bool shared, core::Event other, int* winner) -> Task<void> {
      const Context ctx;
      Task<Error> locking = shared ? m->RLock(ctx) : m->Lock(ctx);
      Task<Error> waiting = core::WaitEvent(other);
      std::variant<Error, Error> r = co_await (std::move(locking) || std::move(waiting));
      *winner = static_cast<int>(r.index());
    };
    asio::co_spawn(io, select(&m, shared, other, &winner), asio::detached);
    io.restart();
    io.poll();
    ASSERT_EQ(winner, -1);
    // The other branch completes first; the unlock follows before either has run.
    other.Set();
    m.Unlock();
    io.restart();
    io.poll();
    ASSERT_EQ(winner, 1);
    EXPECT_FALSE(m.Locked());
    EXPECT_EQ(m.Readers(), 0);
    const bool read = m.TryRLock();
    EXPECT_TRUE(read);
    if (read) m.RUnlock();
  }
}

}  // namespace
}  // namespace vt::xsync
