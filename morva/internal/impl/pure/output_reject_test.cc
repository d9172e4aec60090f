/*
 * Runs the reject, drop and reject-errored outputs on a transaction queue and checks what the
 * sender of each batch is told. A typical test builds an output, hands it a queue through Feed,
 * sends batches made by the shared recorder and polls until the answers are in, since the output
 * works in its own tasks. Answers are keyed by the name given to the batch, so one recorder can
 * serve several batches or table cases. Close then ends the queue and waits for the output to
 * finish.
 */
#include "morva/internal/impl/pure/output_reject.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/test_util.h"

namespace morva::impl::pure {
namespace {

using component::TransactionQueue;
using component::output::testing::AckRecorder;
using component::output::testing::Eventually;
using component::output::testing::ScriptedSink;
using testing::Env;
using vt::core::Error;

// Which messages a batch error names, with their errors; "*" for a plain error.
std::map<std::string, std::string> Named(const Error& e) {
  std::map<std::string, std::string> out;
  if (!e) return out;
  const batch::Error* be = vt::core::As<batch::Error>(e);
  if (!be) return {{"*", e.message()}};
  // Keys are positions in the batch, and messages without an error are left out, so {{"1", r}}
  // says that message 1 failed and the others did not.
  be->WalkPartsNaively([&](size_t i, message::Part&, const Error& err) {
    if (err) out[std::to_string(i)] = err.message();
    return true;
  });
  return out;
}

class OutputTest : public ::testing::Test, public component::testing::Harness {
 protected:
  std::shared_ptr<TransactionQueue> Feed(const component::output::StreamedPtr& out) {
    auto q = std::make_shared<TransactionQueue>(0);
    EXPECT_FALSE(out->Consume(q));
    return q;
  }
  // Closing the queue comes first: the end of its input is what brings the output to a stop, which
  // Wait then sees.
  void Close(const component::output::StreamedPtr& out, std::shared_ptr<TransactionQueue> q) {
    q->Close();
    EXPECT_FALSE(Wait(*out));
  }
  AckRecorder acks;
};

TEST_F(OutputTest, RejectFailsEachBatchWithTextFromItsFirstMessage) {
  auto out = NewRejectOutput(docs::ParsedConfig(value::Value::String("failed: ${! content() }")),
                             obs, Env());
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto q = Feed(*out);
  // Three messages but one answer: the text is rendered from message 0, hence "failed: a" and
  // nothing about b or c.
  Send(q, acks.Make("abc", {"a", "b", "c"}));
  Send(q, acks.Make("json", {R"({"x":1})"}));
  ASSERT_TRUE(Eventually([&] { return acks.Count() == 2; }));
  EXPECT_EQ(acks.Acks(), (std::vector<std::string>{"abc:failed: a", R"(json:failed: {"x":1})"}));
  // One error per batch, not per message.
  EXPECT_EQ(Named(acks.ErrorsOf("abc").front()),
            (std::map<std::string, std::string>{{"*", "failed: a"}}));
  // Counts batches: two were sent, holding four messages in total.
  EXPECT_EQ(Counter("output_error"), 2);
  // The local `out` hides the harness's member of the same name, so the log text needs `this->`.
  EXPECT_NE(this->out->Text().find("Rejecting message: failed: a"), std::string::npos);
  Close(*out, q);
}

TEST_F(OutputTest, RejectInterpolationFailureIsANackAndLogged) {
  auto out =
      NewRejectOutput(docs::ParsedConfig(value::Value::String("bad ${! this.x }")), obs, Env());
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto q = Feed(*out);
  // The payload is not JSON, so `this.x` cannot be evaluated and no reject text can be rendered;
  // the batch must still be answered with an error.
  Send(q, acks.Make("t", {"not json"}));
  ASSERT_TRUE(Eventually([&] { return acks.Count() == 1; }));
  const std::string got = acks.ErrorsOf("t").front().message();
  // 35 is the length of the expected prefix; the detail after it is left open. The error starts in
  // lower case, the log line below with a capital.
  EXPECT_EQ(got.substr(0, 35), "reject message interpolation error:") << got;
  EXPECT_NE(this->out->Text().find("Reject message interpolation error:"), std::string::npos);
  Close(*out, q);
}

TEST_F(OutputTest, RejectRefusesBadSettings) {
  struct Case {
    value::Value conf;
    std::string want;
  };
  // Each of these must fail while the output is being built, before it could take a batch.
  const Case cases[] = {
      {value::Value::String(""),
       "an error message must be provided in order to provide context for the rejection"},
      {value::Value::String("${! this.x"), "failed to parse error expression: "},
      {value::Value::Int(3), "expected field '' to be a string, got "},
  };
  for (const Case& c : cases) {
    auto out = NewRejectOutput(docs::ParsedConfig(c.conf), obs, Env());
    ASSERT_FALSE(out.ok()) << c.want;
    EXPECT_EQ(out.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(OutputTest, DropAcknowledgesEveryBatchAsDelivered) {
  auto out = NewDropOutput(docs::ParsedConfig(value::Value::MakeObject()), obs);
  ASSERT_TRUE(out.ok());
  auto q = Feed(*out);
  Send(q, acks.Make("two", {"a", "b"}));
  Send(q, acks.Make("empty", {}));
  ASSERT_TRUE(Eventually([&] { return acks.Count() == 2; }));
  EXPECT_EQ(acks.Acks(), (std::vector<std::string>{"two:ok", "empty:ok"}));
  EXPECT_EQ(Counter("output_sent"), 2);
  Close(*out, q);
}

TEST_F(OutputTest, RejectErroredRejectsFlaggedMessagesAndWritesTheRest) {
  // `errored` holds the positions flagged before sending, and `written` one comma-joined entry per
  // batch that the sink accepted.
  struct Case {
    const char* name;
    std::vector<std::string> msgs;
    std::vector<size_t> errored;
    Error child;  // the child's write result
    std::vector<std::string> written;
    std::map<std::string, std::string> named;
  };
  const std::string r = "rejecting due to failed processing: bad";
  // Where the child fails, a, c and d reach it as positions 0, 1 and 2; its plain "down" must come
  // back on upstream positions 0, 2 and 3, while 1 keeps its own rejection. A batch of one gets a
  // plain error ("*"), but two flagged messages are named one by one.
  const Case cases[] = {
      {"one errored", {"a"}, {0}, Error(), {}, {{"*", r}}},
      {"one fine", {"a"}, {}, Error(), {"a"}, {}},
      {"second of four", {"a", "b", "c", "d"}, {1}, Error(), {"a,c,d"}, {{"1", r}}},
      {"second of four, child fails",
       {"a", "b", "c", "d"},
       {1},
       Error("down"),
       {},
       {{"0", "down"}, {"1", r}, {"2", "down"}, {"3", "down"}}},
      {"all errored", {"a", "b"}, {0, 1}, Error(), {}, {{"0", r}, {"1", r}}},
      {"none errored", {"a", "b"}, {}, Error(), {"a,b"}, {}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<ScriptedSink>();
    if (c.child) sink->writes.push_back(c.child);
    auto child = component::output::NewAsyncWriter(
        "scripted", 1, sink, obs, {component::output::AsyncWriterWithClock(clock)});
    auto out = newRejectErroredBroker(child, obs);
    ASSERT_TRUE(out.ok()) << c.name;
    auto q = Feed(*out);
    EXPECT_TRUE(vt::core::Is((*out)->Consume(q), component::ErrAlreadyStarted())) << c.name;
    message::Transaction t = acks.Make(c.name, c.msgs);
    for (size_t i : c.errored) t.Payload.Get(static_cast<int64_t>(i)).ErrorSet(Error("bad"));
    Send(q, t);
    // The recorder outlives each case, so the answer is looked up by case name instead of by total
    // count.
    ASSERT_TRUE(Eventually([&] { return acks.ErrorsOf(c.name).size() == 1; })) << c.name;
    EXPECT_EQ(Named(acks.ErrorsOf(c.name).front()), c.named) << c.name;
    EXPECT_EQ(sink->Written(), c.written) << c.name;
    Close(*out, q);
    EXPECT_EQ(sink->Closes(), 1) << c.name;
  }
}

// The child's per-message failures reach the messages it was given ("a,c,d" of "a,b,c,d", "b"
// having failed processing); a child that packs what it is given into one message (an archive in
// its processors) fails every message packed into a failed one.
TEST_F(OutputTest, RejectErroredForwardsTheChildsPerMessageFailures) {
  struct Case {
    std::string name;
    bool packed;
    size_t failed;  // the failing message of what the child's sink is given
    std::map<std::string, std::string> want;
  };
  // The child is given a, c and d. In "plain" its message 1 is c, which is upstream position 2,
  // and a and d count as delivered. In "packed" the sink sees a single message 0, so its failure
  // covers a, c and d. Position 1 is the broker's own rejection in both.
  const std::vector<Case> cases = {
      {"plain", false, 1, {{"1", "rejecting due to failed processing: bad"}, {"2", "c failed"}}},
      {"packed",
       true,
       0,
       {{"0", "c failed"},
        {"1", "rejecting due to failed processing: bad"},
        {"2", "c failed"},
        {"3", "c failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<ScriptedSink>();
    sink->write_fn = [failed = c.failed](const message::Batch& b) {
      batch::Error be(b, Error("c failed"));
      be.Failed(failed, Error("c failed"));
      return be.ToError();
    };
    component::output::StreamedPtr child =
        component::output::NewAsyncWriter("scripted", 1, sink, obs);
    if (c.packed) child = pure::testing::BehindArchive(child);
    auto out = newRejectErroredBroker(child, obs);
    ASSERT_TRUE(out.ok());
    auto q = Feed(*out);
    const std::string name = "t-" + c.name;
    message::Transaction t = acks.Make(name, {"a", "b", "c", "d"});
    t.Payload.Get(1).ErrorSet(Error("bad"));
    Send(q, t);
    ASSERT_TRUE(Eventually([&] { return !acks.ErrorsOf(name).empty(); }));
    EXPECT_EQ(Named(acks.ErrorsOf(name).front()), c.want);
    Close(*out, q);
  }
}

TEST_F(OutputTest, RejectErroredAnswersATransactionItHoldsAtTheHardStop) {
  auto sink = std::make_shared<ScriptedSink>();
  sink->hold_writes = true;
  auto child = component::output::NewAsyncWriter("scripted", 1, sink, obs);
  auto out = newRejectErroredBroker(child, obs);
  ASSERT_TRUE(out.ok());
  auto q = Feed(*out);
  Send(q, acks.Make("first", {"a"}));
  ASSERT_TRUE(Eventually([&] { return sink->WriteCalls() == 1; }));
  // The child is busy, so the second waits with the broker until the stop.
  Send(q, acks.Make("second", {"b"}));
  (*out)->TriggerCloseNow();
  // The queue stays open here, so the hard stop alone must end the output.
  EXPECT_FALSE(Wait(**out));
  ASSERT_TRUE(Eventually([&] { return acks.Count() == 2; }));
  for (const std::string name : {"first", "second"}) {
    // Exactly one answer each, and a non-null one; which error it carries is left open.
    ASSERT_EQ(acks.ErrorsOf(name).size(), 1U) << name;
    EXPECT_TRUE(acks.ErrorsOf(name).front()) << name;
  }
}

}  // namespace
}  // namespace morva::impl::pure
