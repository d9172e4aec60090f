/*
 * Tests liveResources with shared integers as the resources: reserved names, creation and deletion
 * through Access, a Walk that fails midway, and readers and writers that overlap. Small coroutines
 * such as Put and Read do the work inside the registry's locks, and lambdas adapt them to the
 * registry's function types. Most checks block on RunSync; the overlap test spawns its tasks on
 * the default executor and orders them with events, and the last test uses plain threads.
 */
#include "morva/internal/manager/live_resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "morva/internal/manager/type.h"
#include "pkg/core/executor.h"

namespace morva::manager {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::RunSync;
using vt::core::Task;

using Reg = liveResources<std::shared_ptr<int>>;

// Dereferences v unchecked, which holds because RAccess calls its function only with a non-null
// resource.
Task<Error> Read(const std::shared_ptr<int>& v, int* out) {
  *out = *v;
  co_return Error();
}

// Takes the slot by reference, so the assignment reaches the registry's local copy, which Access
// or Walk writes back to the entry afterwards.
Task<Error> Put(std::shared_ptr<int>& slot, std::shared_ptr<int> v) {
  slot = std::move(v);
  co_return Error();
}

Task<Error> Fail(std::shared_ptr<int>&) { co_return Error("build failed"); }

// Each call of the returned function makes a new integer, so repeated stores never share one
// resource.
Reg::WriteFn Setting(int v) {
  return [v](std::shared_ptr<int>& slot) { return Put(slot, std::make_shared<int>(v)); };
}
Reg::WriteFn Clearing() {
  return [](std::shared_ptr<int>& slot) { return Put(slot, nullptr); };
}

TEST(LiveResourcesTest, ReservedNamesProbeButCannotBeRead) {
  Reg r;
  // A null resource makes an entry that is reserved but empty: Probe counts it, while RAccess
  // reports it as not found, just like the absent "b" below.
  r.Add("a", nullptr);
  EXPECT_TRUE(r.Probe("a"));
  int got = 0;
  Reg::ReadFn read = [&got](const std::shared_ptr<int>& v) { return Read(v, &got); };
  Error err = RunSync(r.RAccess(Context(), "a", read));
  EXPECT_EQ(err.message(), "unable to locate resource: a");
  EXPECT_TRUE(IsResourceNotFound(err));
  EXPECT_EQ(RunSync(r.RAccess(Context(), "b", read)).message(), "unable to locate resource: b");
}

TEST(LiveResourcesTest, AccessCreatesFillsClearsAndDeletes) {
  Reg r;
  // A creation whose function sets nothing leaves no entry behind.
  Reg::WriteFn fail = Fail;
  // The function fails with the slot still null, so Access deletes the entry it had just created
  // and still returns the function's error.
  EXPECT_EQ(RunSync(r.Access(Context(), "a", true, fail)).message(), "build failed");
  EXPECT_FALSE(r.Probe("a"));
  // Without create a missing name is not found.
  EXPECT_TRUE(IsResourceNotFound(RunSync(r.Access(Context(), "a", false, Setting(1)))));
  EXPECT_FALSE(RunSync(r.Access(Context(), "a", true, Setting(7))));
  int got = 0;
  Reg::ReadFn read = [&got](const std::shared_ptr<int>& v) { return Read(v, &got); };
  EXPECT_FALSE(RunSync(r.RAccess(Context(), "a", read)));
  EXPECT_EQ(got, 7);
  // A reserved entry reached without create is deleted, successfully.
  r.Add("b", nullptr);
  // Writes the slot's own null back, so the entry stays empty; Access then deletes it although the
  // function succeeded.
  Reg::WriteFn keep = [](std::shared_ptr<int>& slot) { return Put(slot, slot); };
  EXPECT_FALSE(RunSync(r.Access(Context(), "b", false, keep)));
  EXPECT_FALSE(r.Probe("b"));
  EXPECT_FALSE(RunSync(r.Access(Context(), "a", false, Clearing())));
  EXPECT_EQ(r.Size(), 0u);
}

// Clears the first two slots it is given and fails on the third without touching that slot, so the
// third entry keeps its resource.
Task<Error> FailThird(int* seen, std::shared_ptr<int>& slot) {
  if (++*seen == 3) co_return Error("third");
  slot = nullptr;
  co_return Error();
}

TEST(LiveResourcesTest, WalkStopsAtTheFailingEntryAndLeavesTheRest) {
  Reg r;
  // The map sorts its keys, so the walk goes from "0" to "4": "0" and "1" are cleared and deleted,
  // "2" fails, and "3" and "4" are never reached.
  for (int i = 0; i < 5; ++i) r.Add(std::to_string(i), std::make_shared<int>(i));
  int seen = 0;
  Reg::WalkFn fn = [&seen](const std::string&, std::shared_ptr<int>& slot) {
    return FailThird(&seen, slot);
  };
  EXPECT_EQ(RunSync(r.Walk(Context(), fn)).message(), "third");
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(r.Size(), 3u);  // the failing entry and the two not visited
  Reg::WalkFn clear = [](const std::string&, std::shared_ptr<int>& slot) {
    return Put(slot, nullptr);
  };
  EXPECT_FALSE(RunSync(r.Walk(Context(), clear)));
  EXPECT_EQ(r.Size(), 0u);
}

// Signals that the entry's write lock is held, then keeps it held until release is set, and only
// then installs 2.
Task<Error> HoldThenSet(vt::core::Event entered, vt::core::Event release,
                        std::shared_ptr<int>& slot) {
  entered.Set();
  Error err = co_await vt::core::WaitEvent(release);
  slot = std::make_shared<int>(2);
  co_return err;
}

TEST(LiveResourcesTest, ReaderDuringAReplacementSeesTheNewResource) {
  Reg r;
  r.Add("a", std::make_shared<int>(1));
  vt::core::Event entered, release;
  Reg::WriteFn hold = [entered, release](std::shared_ptr<int>& slot) {
    return HoldThenSet(entered, release, slot);
  };
  std::future<Error> replacing =
      boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                            r.Access(Context(), "a", false, hold), boost::asio::use_future);
  // Waits until the replacement is inside its function. Without this the reader could take the
  // entry lock first and see 1.
  ASSERT_FALSE(RunSync(vt::core::WaitEvent(entered)));
  int got = 0;
  Reg::ReadFn read = [&got](const std::shared_ptr<int>& v) { return Read(v, &got); };
  std::future<Error> reading =
      boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                            r.RAccess(Context(), "a", read), boost::asio::use_future);
  // Whether the reader is already waiting or has not yet begun, it cannot get the entry lock
  // before the replacement ends, so it reads 2.
  release.Set();
  EXPECT_FALSE(replacing.get());
  EXPECT_FALSE(reading.get());
  EXPECT_EQ(got, 2);
}

// Creating and removing the same name from many tasks at once: the registry never ends up with
// an installed resource the map cannot reach, and each store's resource is removed exactly once.
Task<Error> Count(std::atomic<int>* n, std::shared_ptr<int>& slot) {
  if (slot) n->fetch_add(1);
  slot = nullptr;
  co_return Error();
}

TEST(LiveResourcesTest, ConcurrentCreateAndRemoveKeepOneReachableEntry) {
  Reg r;
  std::atomic<int> stored{0}, removed{0};
  Reg::WriteFn store = [&stored](std::shared_ptr<int>& slot) {
    // Counts only stores into an empty slot. Storing over an existing resource replaces it without
    // a removal, so counting that too would break the final balance.
    if (!slot) stored.fetch_add(1);
    return Put(slot, std::make_shared<int>(1));
  };
  Reg::WriteFn remove = [&removed](std::shared_ptr<int>& slot) { return Count(&removed, slot); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread alternates between storing and removing, and odd threads start with a
        // remove, which makes the two kinds of call overlap. A remove that finds no entry returns
        // not found without calling its function; the result is ignored.
        if ((i + t) % 2 == 0) {
          (void)RunSync(r.Access(Context(), "x", true, store));
        } else {
          (void)RunSync(r.Access(Context(), "x", false, remove));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Takes out the resource that may remain after the last store, so that the two counts can be
  // compared.
  Reg::WalkFn drain = [&removed](const std::string&, std::shared_ptr<int>& slot) {
    return Count(&removed, slot);
  };
  EXPECT_FALSE(RunSync(r.Walk(Context(), drain)));
  EXPECT_EQ(stored.load(), removed.load());
  EXPECT_EQ(r.Size(), 0u);
}

}  // namespace
}  // namespace morva::manager
