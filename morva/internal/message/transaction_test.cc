#include "morva/internal/message/transaction.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>

#include "pkg/core/executor.h"

namespace morva::message {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

class TransactionTest : public ::testing::Test {
 protected:
  // One thread, so that work posted later runs after earlier work has suspended.
  vt::core::Executor ex_{1, 1};
};

Task<Error> AckOnce(Transaction t, Context ctx, Error err) {
  auto ack = t.Ack(std::move(ctx), std::move(err));
  co_return co_await std::move(ack);
}

TEST_F(TransactionTest, AFunctionGetsTheResultAndAnswers) {
  auto seen = std::make_shared<std::vector<std::string>>();
  AckFunc fn = [seen](Context, Error err) -> Task<Error> {
    seen->push_back(err ? err.message() : "ok");
    co_return Error("root refused");
  };
  Transaction t = NewTransactionFunc(QuickBatch({Bytes("m")}), fn);
  EXPECT_EQ(vt::core::RunSync(AckOnce(t, Context(), Error("write failed")), ex_).message(),
            "root refused");
  EXPECT_EQ(vt::core::RunSync(AckOnce(t, Context(), Error()), ex_).message(), "root refused");
  EXPECT_EQ(*seen, (std::vector<std::string>{"write failed", "ok"}));  // twice is twice
  EXPECT_EQ(t.Payload.Len(), 1u);
}

// Counts the copies of the acknowledgement made after it was stored.
struct CopyCounted {
  explicit CopyCounted(std::shared_ptr<int> c) : copies(std::move(c)) {}
  CopyCounted(const CopyCounted& o) : copies(o.copies) { ++*copies; }
  CopyCounted(CopyCounted&&) = default;
  std::shared_ptr<int> copies;
};

Task<Error> LastAck(Transaction t, Context ctx, Error err) {
  auto ack = std::move(t).Ack(std::move(ctx), std::move(err));
  co_return co_await std::move(ack);
}

TEST_F(TransactionTest, ALastReportMovesTheFunctionAndLeavesNone) {
  auto seen = std::make_shared<std::vector<std::string>>();
  CopyCounted counted(std::make_shared<int>(0));
  AckFunc fn = [seen, counted](Context, Error err) -> Task<Error> {
    seen->push_back(err ? err.message() : "ok");
    co_return Error();
  };
  Transaction t = NewTransactionFunc(QuickBatch({Bytes("m")}), std::move(fn));
  const int stored = *counted.copies;
  Transaction u = std::move(t).Forward(QuickBatch({Bytes("n")}));
  EXPECT_FALSE(vt::core::RunSync(LastAck(std::move(u), Context(), Error("write failed")), ex_));
  EXPECT_EQ(*seen, (std::vector<std::string>{"write failed"}));
  EXPECT_EQ(*counted.copies, stored);  // moved all the way, never copied
  // What is left after the move reports to nobody, with an error rather than a crash.
  Transaction left = NewTransactionFunc(Batch(), [seen](Context, Error) -> Task<Error> {
    seen->push_back("again");
    co_return Error();
  });
  (void)vt::core::RunSync(std::move(left).Ack(Context(), Error()), ex_);
  Error again = vt::core::RunSync(AckOnce(left, Context(), Error()), ex_);  // NOLINT: moved from
  EXPECT_EQ(again.message(), "transaction has no acknowledgement left");
  EXPECT_EQ(*seen, (std::vector<std::string>{"write failed", "again"}));

  // Taken out, the acknowledgement moves too and answers as a last report; what it leaves
  // behind, and what a transaction without one gives, report that none is left.
  Transaction taken = NewTransactionFunc(QuickBatch({Bytes("o")}),
                                         [seen, counted](Context, Error err) -> Task<Error> {
                                           seen->push_back(err ? err.message() : "ok");
                                           co_return Error();
                                         });
  const int before_take = *counted.copies;
  AckFunc own = std::move(taken).TakeAck();
  EXPECT_EQ(*counted.copies, before_take);
  EXPECT_FALSE(vt::core::RunSync(own(Context(), Error()), ex_));
  EXPECT_EQ(seen->back(), "ok");
  AckFunc none = std::move(taken).TakeAck();  // NOLINT: moved from
  EXPECT_EQ(vt::core::RunSync(none(Context(), Error()), ex_).message(),
            "transaction has no acknowledgement left");
}

// An acknowledgement made from NoopAck stays one through copies and moves, and its transaction
// answers every result with success without calling anything.
TEST_F(TransactionTest, ANoopAcknowledgementIsKnownAsOne) {
  AckFunc noop = NoopAck;
  AckFunc copy = noop;
  AckFunc moved = std::move(copy);
  AckFunc assigned;
  assigned = moved;
  for (const AckFunc* f : {&noop, &moved, &assigned}) {
    EXPECT_TRUE(*f);
    EXPECT_TRUE(f->IsNoop());
  }
  EXPECT_FALSE(copy);  // NOLINT: moved from, and empty as a moved-from std::function is
  EXPECT_FALSE(copy.IsNoop());
  AckFunc wrapped = [](Context ctx, Error err) { return NoopAck(std::move(ctx), std::move(err)); };
  EXPECT_FALSE(wrapped.IsNoop());
  EXPECT_FALSE(AckFunc().IsNoop());
  EXPECT_FALSE(vt::core::RunSync(moved(Context(), Error("write failed")), ex_));

  Transaction t = NewTransactionFunc(QuickBatch({Bytes("m")}), assigned);
  EXPECT_FALSE(vt::core::RunSync(AckOnce(t, Context(), Error("write failed")), ex_));
  EXPECT_FALSE(vt::core::RunSync(LastAck(std::move(t), Context(), Error()), ex_));
}

Task<Error> Answered(std::shared_ptr<std::vector<std::string>> seen, Error err) {
  seen->push_back(err ? err.message() : "ok");
  co_return Error();
}

// A forwarding acknowledgement is called as the transaction reports, and let go as soon as the
// call returns: its task still answers. Any other function is kept until its report completes,
// since a coroutine lambda's task refers to the lambda's captures.
TEST_F(TransactionTest, AForwardingAcknowledgementIsLetGoOnceCalled) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto held = std::make_shared<int>(0);
  std::array<char, 64> big{};  // beyond the in-place storage
  AckFunc small = ForwardingAck([seen, held](Context, Error e) { return Answered(seen, e); });
  AckFunc large = ForwardingAck([seen, held, big](Context, Error e) { return Answered(seen, e); });
  AckFunc plain = [seen, held](Context, Error e) -> Task<Error> {
    co_await vt::core::asio::post(vt::core::asio::use_awaitable);
    seen->push_back("plain " + std::to_string(held.use_count()));
    co_return e;
  };
  AckFunc copy = large;
  for (const AckFunc* f : {&small, &large, &copy}) EXPECT_TRUE(f->Forwards());
  EXPECT_FALSE(plain.Forwards());
  EXPECT_FALSE(AckFunc().Forwards());
  EXPECT_TRUE(AckFunc(NoopAck).Forwards());
  copy = nullptr;

  for (AckFunc* f : {&small, &large}) {
    Transaction t = NewTransactionFunc(QuickBatch({Bytes("m")}), std::move(*f));
    const long before = held.use_count();
    Task<Error> report = std::move(t).Ack(Context(), Error("write failed"));
    EXPECT_EQ(held.use_count(), before - 1);  // the function is gone, its task not yet run
    EXPECT_FALSE(vt::core::RunSync(std::move(report), ex_));
  }
  EXPECT_EQ(*seen, (std::vector<std::string>{"write failed", "write failed"}));
  // Only the plain function's own reference remains, and its report still reaches it.
  Transaction t = NewTransactionFunc(QuickBatch({Bytes("m")}), std::move(plain));
  Task<Error> report = std::move(t).Ack(Context(), Error("late"));
  EXPECT_EQ(vt::core::RunSync(std::move(report), ex_).message(), "late");
  EXPECT_EQ(seen->back(), "plain 2");
}

TEST_F(TransactionTest, AQueueTakesTheResult) {
  auto queue = std::make_shared<ResponseQueue>(1);
  Transaction t = NewTransaction(Batch(), queue);
  EXPECT_FALSE(vt::core::RunSync(AckOnce(t, Context(), Error("lost write")), ex_));
  auto got = queue->TryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message(), "lost write");
}

TEST_F(TransactionTest, AQueueNobodyReadsWaitsUntilTheContextEnds) {
  auto queue = std::make_shared<ResponseQueue>(1);
  ASSERT_FALSE(queue->TrySend(Error("an earlier result nobody took")));
  Transaction t = NewTransaction(Batch(), queue);
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  std::future<Error> pending = vt::core::asio::co_spawn(ex_.executor(), AckOnce(t, ctx, Error()),
                                                        vt::core::asio::use_future);
  // Runs after the acknowledgement has started and suspended on the full queue.
  vt::core::RunSync([]() -> Task<void> { co_return; }(), ex_);
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  cancel();
  const Error err = pending.get();
  EXPECT_TRUE(vt::core::Is(err, vt::core::Kind::kCanceled)) << err.message();
  EXPECT_EQ(queue->Len(), 1u);
}

TEST_F(TransactionTest, WithContextCopies) {
  const vt::core::ContextKey<int> key;
  Transaction t = NewTransaction(QuickBatch({Bytes("a")}), std::make_shared<ResponseQueue>(1));
  Transaction u = t.WithContext(vt::core::WithValue(Context(), key, 5));
  EXPECT_EQ(t.Context().Value(key), nullptr);
  EXPECT_EQ(*u.Context().Value(key), 5);
  EXPECT_TRUE(u.Payload.Get(0).SameMessage(t.Payload.Get(0)));
}

// An acknowledgement that may answer at once: Start gives its result without a task when it
// says so, else the task; called as a function (it has no call operator of its own) it gives
// the same answer through a task.
struct MaybeAtOnce {
  std::shared_ptr<std::vector<std::string>> seen;
  AckStart Start(Context, Error err) const {
    if (err) {
      seen->push_back("now " + err.message());
      return {Error("refused at once"), {}};
    }
    return {std::nullopt, Answered(seen, Error())};
  }
};

// Starting a transaction's last report gives the result without a task for acknowledgements
// that need no wait (a no-op, a function whose Start answered), and the task otherwise (a plain
// function, a function whose Start did not answer, a queue), each with the effect of Ack.
TEST_F(TransactionTest, AStartedReportAnswersAtOnceWhenItNeedsNoWait) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto queue = std::make_shared<ResponseQueue>(1);
  struct Case {
    const char* name;
    Transaction t;
    Error err;
    bool at_once;
    const char* answer;  // what the report returns; empty for success
  };
  Case cases[] = {
      {"noop", NewTransactionFunc(Batch(), NoopAck), Error("x"), true, ""},
      {"at once", NewTransactionFunc(Batch(), ForwardingAck(MaybeAtOnce{seen})), Error("bad"), true,
       "refused at once"},
      {"starts a task", NewTransactionFunc(Batch(), ForwardingAck(MaybeAtOnce{seen})), Error(),
       false, ""},
      {"kept function", NewTransactionFunc(Batch(), MaybeAtOnce{seen}), Error("kept"), false,
       "refused at once"},
      {"plain", NewTransactionFunc(Batch(), [seen](Context, Error e) { return Answered(seen, e); }),
       Error("plain"), false, ""},
      {"queue", NewTransaction(Batch(), queue), Error("queued"), false, ""},
      {"none left", NewTransactionFunc(Batch(), nullptr), Error(), false,
       "transaction has no acknowledgement left"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckStart s = std::move(c.t).StartAck(Context(), c.err);
    EXPECT_EQ(s.now.has_value(), c.at_once);
    EXPECT_EQ(s.task.valid(), !c.at_once);
    const Error got = s.now ? *s.now : vt::core::RunSync(std::move(s.task), ex_);
    EXPECT_EQ(got ? got.message() : "", c.answer);
  }
  EXPECT_EQ(*seen, (std::vector<std::string>{"now bad", "ok", "now kept", "plain"}));
  auto queued = queue->TryReceive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->message(), "queued");
  // Called as a function, the same acknowledgement answers through its task.
  AckFunc fn = ForwardingAck(MaybeAtOnce{seen});
  EXPECT_EQ(vt::core::RunSync(fn(Context(), Error("late")), ex_).message(), "refused at once");
  EXPECT_EQ(seen->back(), "now late");
}
}  // namespace
}  // namespace morva::message
