/*
 * Checks the sync response output and processor against a result store that the test attaches to
 * the batch and keeps its own handle on. Each component is given a batch, and once it has
 * answered, the test reads the store back through that handle. A missing store fails the
 * transaction at the output, while the processor logs it and passes the batch on.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/output_sync_response.h"
#include "morva/internal/impl/pure/processor_sync_response.h"
#include "morva/internal/transaction/result_store.h"

namespace morva::impl::pure {
namespace {

using component::testing::Harness;
using testing::Answers;
using testing::Eventually;

TEST(SyncResponse, OutputAddsTheBatchOrFailsWithoutAStore) {
  for (bool with_store : {true, false}) {
    SCOPED_TRACE(with_store);
    Harness h;
    auto out = NewSyncResponseOutput(h.obs);
    auto q = std::make_shared<component::TransactionQueue>(0);
    ASSERT_FALSE(out->Consume(q));
    Answers up;
    message::Transaction t = up.Make("a", {"a", "b"});
    auto store = transaction::NewResultStore();
    // Has to come before SendTo, which moves the transaction away.
    if (with_store) transaction::AddResultStore(t.Payload, store);
    testing::SendTo(q, std::move(t));
    // The output answers in its own time, so the store is read only once the ack is in.
    ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
    if (with_store) {
      EXPECT_EQ(up.Acks(), std::vector<std::string>{"a:ok"});
      ASSERT_EQ(store->Get().size(), 1u);
      EXPECT_EQ(testing::Contents(store->Get()[0]), "a,b");
    } else {
      EXPECT_EQ(up.Acks(),
                std::vector<std::string>{"a:result store not found within batch context"});
    }
    // Nothing asks the output itself to close: it is expected to stop once its queue does.
    q->Close();
    EXPECT_FALSE(testing::WaitClosed(*out));
  }
}

TEST(SyncResponse, ProcessorStoresTheBatchAsItWasAndPassesItOn) {
  Harness h;
  syncResponseProc p(h.obs->Logger());
  auto store = transaction::NewResultStore();
  message::Batch b = testing::Msgs({"one"});
  transaction::AddResultStore(b, store);
  auto first = vt::core::RunSync(p.ProcessBatch(vt::core::Context(), b));
  ASSERT_TRUE(first.ok());
  // A later change does not reach what was stored; a second processor stores again.
  message::Part changed = (*first)[0].At(0);
  changed.SetBytes(value::Bytes("two"));
  (*first)[0].Set(0, changed);
  auto second = vt::core::RunSync(p.ProcessBatch(vt::core::Context(), (*first)[0]));
  ASSERT_TRUE(second.ok());
  // The second call was handed no store explicitly; its entry lands here because the batch
  // returned by the first still carries the same one.
  ASSERT_EQ(store->Get().size(), 2u);
  EXPECT_EQ(testing::Contents(store->Get()[0]), "one");
  EXPECT_EQ(testing::Contents(store->Get()[1]), "two");
  // Without a store the batch still passes.
  auto bare = vt::core::RunSync(p.ProcessBatch(vt::core::Context(), testing::Msgs({"x"})));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(testing::Contents((*bare)[0]), "x");
  EXPECT_NE(h.out->Text().find("Failed to store message as a sync response"), std::string::npos);
}

}  // namespace
}  // namespace morva::impl::pure
