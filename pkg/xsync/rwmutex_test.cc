#include "pkg/xsync/rwmutex.h"

#include <boost/asio/detached.hpp>
#include <future>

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

}  // namespace
}  // namespace vt::xsync
