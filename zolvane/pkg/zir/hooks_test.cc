/*
 * Checks that nested hook lists are flattened in order or refused, and that events go to hooks by
 * interface. The hook structs note their calls as strings, and the tests compare those notes, or
 * the objects' addresses, with what is expected. Both tests pass their lists through processHooks
 * first.
 */
#include "zolvane/pkg/zir/hooks.h"

#include <gtest/gtest.h>

namespace zolvane::zir {
namespace {

struct Writes final : HookBrokerWrite {
  void OnBrokerWrite(const BrokerMetadata& m, int16_t key, int64_t n, Duration, Duration,
                     const Error&) override {
    seen.push_back("write " + std::to_string(m.NodeID) + " " + std::to_string(key) + " " +
                   std::to_string(n));
  }
  std::vector<std::string> seen;
};
// Both interfaces derive virtually from HookBase, so the object has a single HookBase and converts
// to the pointer that Hook holds without ambiguity.
struct ReadsAndWrites final : HookBrokerWrite, HookBrokerRead {
  void OnBrokerWrite(const BrokerMetadata&, int16_t key, int64_t, Duration, Duration,
                     const Error&) override {
    seen.push_back("write " + std::to_string(key));
  }
  void OnBrokerRead(const BrokerMetadata&, int16_t key, int64_t, Duration, Duration,
                    const Error&) override {
    seen.push_back("read " + std::to_string(key));
  }
  std::vector<std::string> seen;
};
struct Closed final : HookClientClosed {
  void OnClientClosed(Client*) override {}
};
// Being a HookBase, it is accepted by Hook's constructor at compile time; only the interface casts
// at run time can refuse it.
struct Nothing final : HookBase {};

// The pointers are borrowed: they stay valid only while the caller's shared pointers or the list
// live.
std::vector<HookBase*> Flat(const hooks& h) {
  std::vector<HookBase*> out;
  h.each([&](HookBase* x) { out.push_back(x); });
  return out;
}

TEST(Hooks, ProcessHooks) {
  auto a = std::make_shared<Writes>();
  auto b = std::make_shared<Closed>();
  auto c = std::make_shared<ReadsAndWrites>();
  auto d = std::make_shared<Writes>();
  // c sits two lists deep, so the recursion must go beyond one level and still return to place d
  // last.
  auto nested = processHooks(hooks(
      {Hook(a), Hook(std::vector<Hook>{Hook(b), Hook(std::vector<Hook>{Hook(c)})}), Hook(d)}));
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(Flat(*nested), (std::vector<HookBase*>{a.get(), b.get(), c.get(), d.get()}));

  auto empty = processHooks(hooks());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);

  const std::vector<Hook> bad[] = {
      {Hook(a), Hook::Other()},             // a plain number
      {Hook(nullptr)},                      // an absent value
      {Hook(std::make_shared<Nothing>())},  // an object that is no hook
      {Hook(std::vector<Hook>{Hook(b), Hook(std::vector<Hook>{Hook::Other()})})},  // nested
  };
  for (const auto& list : bad) {
    auto r = processHooks(hooks(list));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "found an argument that implements no hook interfaces");
  }
}

// A hook implementing two interfaces stands once in the list and receives both events; hooks
// without an interface are skipped for its events.
TEST(Hooks, EventsReachEveryHookOfTheirInterface) {
  auto w = std::make_shared<Writes>();
  auto rw = std::make_shared<ReadsAndWrites>();
  auto closed = std::make_shared<Closed>();
  auto h = processHooks(hooks({Hook(w), Hook(closed), Hook(rw)}));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->size(), 3u);
  BrokerMetadata meta{1, 9092, "b1", std::nullopt};
  h->eachOf<HookBrokerWrite>([&](HookBrokerWrite* x) {
    x->OnBrokerWrite(meta, 3, 120, Duration(0), Duration(0), Error());
  });
  h->eachOf<HookBrokerRead>(
      [&](HookBrokerRead* x) { x->OnBrokerRead(meta, 3, 80, Duration(0), Duration(0), Error()); });
  // The record reads node 1, key 3, 120 bytes; a read event reaching w would have no method to
  // land in.
  EXPECT_EQ(w->seen, (std::vector<std::string>{"write 1 3 120"}));
  EXPECT_EQ(rw->seen, (std::vector<std::string>{"write 3", "read 3"}));
}

}  // namespace
}  // namespace zolvane::zir
