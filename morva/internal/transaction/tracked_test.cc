#include "morva/internal/transaction/tracked.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "morva/internal/batch/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::transaction {
namespace {

using message::Bytes;
using message::QuickBatch;
using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

// The batch of three this test tracks, merged with two messages of another batch into five:
// [other0, mine0, mine1, other1, mine2].
struct Merged {
  std::shared_ptr<std::string> reported = std::make_shared<std::string>("not called");
  Tracked tracked{QuickBatch({Bytes("m0"), Bytes("m1"), Bytes("m2")}),
                  [r = reported](Context, Error err) -> Task<Error> {
                    *r = err ? err.message() : "ok";
                    co_return Error();
                  }};
  message::Batch larger;

  Merged() {
    message::Batch& mine = tracked.Message();
    larger = message::Batch({message::Part(Bytes("o0")), mine.Get(0), mine.Get(1),
                             message::Part(Bytes("o1")), mine.Get(2)});
  }

  std::string Ack(const Error& err) {
    EXPECT_FALSE(vt::core::RunSync(tracked.Ack(Context(), err)));
    return *reported;
  }
};

TEST(TrackedTest, ResultsOfTheLargerBatchMapBack) {
  {
    Merged m;
    batch::Error e = batch::NewError(m.larger, Error("partial"));
    e.Failed(0, Error("other failed")).Failed(3, Error("other failed"));
    EXPECT_EQ(m.Ack(e.ToError()), "ok");  // failures only on messages of another batch
  }
  {
    Merged m;
    batch::Error e = batch::NewError(m.larger, Error("partial"));
    e.Failed(0, Error("other failed")).Failed(2, Error("m1 rejected"));
    EXPECT_EQ(m.Ack(vt::core::Errorf("write: %w", e.ToError())), "m1 rejected");
  }
  {
    // One of this batch's messages is not in the errored batch, and none failed.
    Merged m;
    message::Batch without_m2({m.larger.Get(0), m.larger.Get(1), m.larger.Get(2)});
    batch::Error e = batch::NewError(without_m2, Error("partial"));
    e.Failed(0, Error("other failed"));
    EXPECT_EQ(m.Ack(e.ToError()), "partial");
  }
  {
    // No per-message records: every message failed with the cause.
    Merged m;
    EXPECT_EQ(m.Ack(batch::NewError(m.larger, Error("all failed")).ToError()), "all failed");
  }
  {
    Merged m;
    EXPECT_EQ(m.Ack(Error("plain failure")), "plain failure");
  }
  {
    Merged m;
    EXPECT_EQ(m.Ack(Error()), "ok");
  }
}

Task<Error> Keep(Error* into, Error err) {
  *into = std::move(err);
  co_return Error();
}

TEST(TrackedTest, SeveralFailedMessagesAreAllNamed) {
  // Each message written alone: a failure comes back as a batch error naming only that message.
  auto alone = [](const message::Part& p, const char* text) {
    batch::Error one = batch::NewError(message::Batch({p}), Error(text));
    one.Failed(0, Error(text));
    return one.ToError();
  };
  Error got;
  Tracked tracked{QuickBatch({Bytes("m0"), Bytes("m1"), Bytes("m2")}),
                  [&got](Context, Error err) { return Keep(&got, std::move(err)); }};
  message::Batch& mine = tracked.Message();
  batch::Error e = batch::NewError(mine, Error("partial"));
  e.Failed(0, alone(mine.Get(0), "no m0")).Failed(2, alone(mine.Get(2), "no m2"));
  EXPECT_FALSE(vt::core::RunSync(tracked.Ack(Context(), e.ToError())));
  EXPECT_EQ(got.message(), "no m0");
  const batch::Error* named = vt::core::As<batch::Error>(got);
  ASSERT_NE(named, nullptr);
  std::string failed;
  named->WalkPartsNaively([&](size_t, message::Part& p, const Error& pe) {
    if (pe) failed += std::string(p.AsBytes().view()) + ":" + pe.message() + " ";
    return true;
  });
  EXPECT_EQ(failed, "m0:no m0 m2:no m2 ");
}

}  // namespace
}  // namespace morva::transaction
