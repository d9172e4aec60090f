/*
 * Tests the result store through its public functions. One test sends a batch as a response, then
 * changes the batch and clears the store to see what stays apart; the other adds and reads from
 * several threads at once.
 */
#include "morva/internal/transaction/result_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morva::transaction {
namespace {

using message::Bytes;

TEST(ResultStoreTest, ResponsesAreDeepCopies) {
  message::Batch empty;
  // An empty batch has no first message with a store, so it ends in the same error as a missing
  // store.
  EXPECT_EQ(SetAsResponse(empty).message(), "result store not found within batch context");

  const vt::core::ContextKey<int> key;
  auto store = NewResultStore();
  message::Batch b(2);
  b.Set(0, message::Part(Bytes(R"({"a":1})"))
               .WithContext(vt::core::WithValue(vt::core::Context(), key, 1)));
  AddResultStore(b, store);
  EXPECT_FALSE(b.SlotFilled(1));  // empty slots stay empty
  ASSERT_FALSE(SetAsResponse(b));

  b.Get(0).SetBytes(Bytes("changed later"));
  b.Get(0).MetaSetMut("k", message::Value::Int(1));
  const std::vector<message::Batch> got = store->Get();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Len(), 2u);
  EXPECT_EQ(got[0].At(0).AsBytes().view(), R"({"a":1})");
  EXPECT_EQ(got[0].At(0).MetaGet("k"), nullptr);
  EXPECT_EQ(got[0].At(0).GetContext().Value(key), nullptr);  // not the sender's context
  EXPECT_TRUE(got[0].At(1).IsEmpty());

  store->Clear();
  EXPECT_TRUE(store->Get().empty());
  EXPECT_EQ(got.size(), 1u);  // what Get returned earlier is a list of its own
}

TEST(ResultStoreTest, ConcurrentAddsAndGets) {
  auto store = NewResultStore();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        store->Add(message::QuickBatch({Bytes("x")}));
        const auto snapshot = store->Get();
        // This thread has just added a batch and nothing clears the store, so the list has at
        // least one entry.
        EXPECT_FALSE(snapshot.empty());
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 50 Adds each, none lost.
  EXPECT_EQ(store->Get().size(), 400u);
}

}  // namespace
}  // namespace morva::transaction
