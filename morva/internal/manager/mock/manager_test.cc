/*
 * Exercises the mock manager and its test doubles: asynchronous operations are run to completion
 * with RunSync, after which returned errors, logs or the public maps are checked. Each test builds
 * its own manager or double, so no state passes from one test to another. The maps are read
 * directly and without a lock, which works because no operation is still running at that point.
 */
#include "morva/internal/manager/mock/manager.h"

#include <gtest/gtest.h>

#include "pkg/core/executor.h"

namespace morva::manager::mock {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::RunSync;
using vt::core::Task;

TEST(MockManagerTest, EndpointHookGetsPathAndHandlerOnly) {
  ManagerPtr m = NewManager();
  m->RegisterEndpoint("/a", "ignored", nullptr);  // no hook: nothing happens

  std::vector<std::string> seen;
  // The hook is set after "/a" was registered, so that path never reaches seen. It captures seen
  // by reference and must not be called once this scope ends.
  m->OnRegisterEndpoint = [&](const std::string& path, vt::xhttp::Handler h) {
    // An empty handler converts to false, so the text records whether a handler really arrived:
    // "/b" with the lambda below gives "/b handler".
    seen.push_back(path + (h ? " handler" : " none"));
  };
  m->RegisterEndpoint("/b", "described",
                      [](const vt::core::Context&,
                         const vt::xhttp::Request&) -> vt::core::Task<vt::xhttp::Response> {
                        co_return vt::xhttp::Response{};
                      });
  EXPECT_EQ(seen, std::vector<std::string>{"/b handler"});
}

Task<Error> Noop(component::cache::V1&) { co_return Error(); }

TEST(MockManagerTest, AccessAndRemoveOfMissingNamesGiveTheKindsSentinel) {
  ManagerPtr m = NewManager();
  // Set only when fn is invoked, so it tells a refusal made before the call from an error that
  // came after it.
  bool called = false;
  bundle::CacheAccessFn fn = [&called](component::cache::V1& c) {
    called = true;
    return Noop(c);
  };
  EXPECT_TRUE(
      vt::core::Is(RunSync(m->AccessCache(Context(), "nope", fn)), component::ErrCacheNotFound()));
  EXPECT_FALSE(called);
  EXPECT_TRUE(
      vt::core::Is(RunSync(m->RemoveInput(Context(), "nope")), component::ErrInputNotFound()));
  EXPECT_TRUE(vt::core::Is(RunSync(m->RemoveRateLimit(Context(), "nope")),
                           component::ErrRateLimitNotFound()));
  EXPECT_FALSE(m->ProbeOutput("nope"));
}

// The log comes in as a pointer parameter, which is copied into the coroutine frame. It therefore
// stays usable across each co_await even if the lambda that started the coroutine is gone; the
// vector itself must outlive the task.
Task<Error> CacheScript(component::cache::V1& c, std::vector<std::string>* log) {
  Error e = co_await c.Add(Context(), "k", "v1", std::nullopt);
  log->push_back(e ? e.message() : "added");
  // Adding a key twice must fail and keep the first value. The Get that follows proves it by
  // logging "v1" and not "v2".
  e = co_await c.Add(Context(), "k", "v2", std::nullopt);
  log->push_back(e ? e.message() : "added");
  vt::core::Result<std::string> got = co_await c.Get(Context(), "k");
  log->push_back(got.ok() ? *got : got.error().message());
  // The deletion is judged by its effect: the next Get has to fail with "key does not exist".
  e = co_await c.Delete(Context(), "k");
  got = co_await c.Get(Context(), "k");
  log->push_back(got.ok() ? *got : got.error().message());
  co_return Error();
}

TEST(MockManagerTest, CacheDoubleChangesLandInTheManagersMap) {
  ManagerPtr m = NewManager();
  // The name must be in the map, even with no items, because access to an unknown name is refused.
  m->Caches["c"] = {};
  std::vector<std::string> log;
  bundle::CacheAccessFn fn = [&log](component::cache::V1& c) { return CacheScript(c, &log); };
  ASSERT_FALSE(RunSync(m->AccessCache(Context(), "c", fn)));
  EXPECT_EQ(log,
            (std::vector<std::string>{"added", "key already exists", "v1", "key does not exist"}));
  EXPECT_TRUE(m->Caches["c"].empty());

  // This lambda is no coroutine: it hands back the task made by Set, so no capture has to survive
  // a suspension.
  bundle::CacheAccessFn set = [](component::cache::V1& c) -> Task<Error> {
    return c.Set(Context(), "x", "y", std::chrono::seconds(5));
  };
  ASSERT_FALSE(RunSync(m->AccessCache(Context(), "c", set)));
  // The index operator inserts a blank item for an absent key, so it is the comparison with "y"
  // that shows the write arrived.
  EXPECT_EQ(m->Caches["c"]["x"].Value, "y");
  EXPECT_EQ(m->Caches["c"]["x"].TTL, std::chrono::seconds(5));
  EXPECT_TRUE(m->ProbeCache("c"));
  ASSERT_FALSE(RunSync(m->RemoveCache(Context(), "c")));
  EXPECT_FALSE(m->ProbeCache("c"));
}

TEST(MockManagerTest, InputDoubleStoppedTwiceClosesOnceAndReportsClosed) {
  auto in = std::make_shared<Input>();
  EXPECT_TRUE(in->ConnectionStatus().AllActive());
  // The two triggers share one closed flag, so the second call finds the queue closed already and
  // must leave it alone.
  in->TriggerStopConsuming();
  in->TriggerCloseNow();
  EXPECT_FALSE(in->ConnectionStatus().AllActive());
  // Receiving from the closed queue returns with an error and does not wait for a sender, which is
  // how the closing is observed from outside.
  auto got = RunSync(in->TChan->Receive(Context()));
  EXPECT_TRUE(vt::core::Is(got.error(), vt::xsync::ErrChannelClosed()));
}

TEST(MockManagerTest, StoresAndBuffersAreRefusedAsInvalidTypes) {
  ManagerPtr m = NewManager();
  component::input::Config in;
  in.Type = "foo";
  EXPECT_EQ(RunSync(m->StoreInput(Context(), "a", in)).message(),
            "input type of 'foo' was not recognised");
  component::ratelimit::Config rl;
  rl.Type = "bar";
  EXPECT_EQ(RunSync(m->StoreRateLimit(Context(), "a", rl)).message(),
            "rate_limit type of 'bar' was not recognised");
  component::buffer::Config b;
  b.Type = "memory";
  EXPECT_EQ(m->NewBuffer(b).error().message(), "buffer type of 'memory' was not recognised");
}

TEST(MockManagerTest, PipesAndGenericValues) {
  ManagerPtr m = NewManager();
  EXPECT_EQ(m->GetPipe("p").error().message(), "pipe was not found");
  auto q1 = std::make_shared<component::TransactionQueue>(0);
  auto q2 = std::make_shared<component::TransactionQueue>(0);
  m->SetPipe("p", q1);
  // Queues are compared as pointers, so this checks that the very same queue comes back.
  EXPECT_EQ(*m->GetPipe("p"), q1);
  m->UnsetPipe("p", q2);  // whichever queue is given
  EXPECT_FALSE(m->GetPipe("p").ok());

  // The flag says whether the key was already there: the first call stores 1 and gives false, the
  // second gives true with the stored 1 and its own 2 is not kept.
  auto first = m->GetOrSetGeneric("k", std::make_shared<int>(1));
  auto second = m->GetOrSetGeneric("k", std::make_shared<int>(2));
  EXPECT_FALSE(first.second);
  EXPECT_TRUE(second.second);
  // The value is held without its type, so the cast has to name the type that was stored; nothing
  // checks it.
  EXPECT_EQ(*std::static_pointer_cast<int>(second.first), 1);
  m->SetGeneric("k", std::make_shared<int>(3));
  EXPECT_EQ(*std::static_pointer_cast<int>(m->GetGeneric("k").first), 3);
  EXPECT_FALSE(m->GetGeneric("other").second);
}

}  // namespace
}  // namespace morva::manager::mock
