/*
 * Runs the sequence input against in-memory children and checks both what it hands on and what it
 * answers to each child transaction. A Rig builds the sequence and feeds every child its scripted
 * messages, while its Answers object records how their transactions end. Tests either drain the
 * output, acknowledging as they go, or take transactions one by one to control when and how each
 * is answered. Plain sequencing comes first, then the sharded join: merge strategies, delayed
 * acknowledgement, outer joins, iterations, metadata, a hard stop and the byte cap.
 */
#include "morva/internal/impl/pure/input_sequence.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/compose_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/internal/value/json.h"

namespace morva::impl::pure {
namespace {

using component::testing::Harness;
using component::testing::ManualInput;
using component::testing::Take;
using testing::Answers;
using testing::Eventually;

// A sequence over children the test feeds: child i, once built, is sent msgs[i] and then ends.
struct Rig {
  using Metadata = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
  Rig(std::vector<std::vector<std::string>> msgs, std::optional<messageJoiner::Config> join,
      Metadata meta = {})
      : feed(std::move(msgs)), metadata(std::move(meta)) {
    // The child constructor keeps a raw `this` and can run before New returns, since the first
    // child starts at once. It works here because every member is initialised before the
    // constructor body runs, and a Rig must stay at one address while its sequence is alive.
    auto made = sequenceInput::New(
        feed.size(),
        [this](size_t i) -> vt::core::Result<component::input::StreamedPtr> {
          auto c = std::make_shared<ManualInput>();
          {
            std::lock_guard lock(mu);
            built.push_back(i);
          }
          // The child and its transactions are passed as coroutine parameters, not captured: the
          // lambda object dies at the end of this statement, whereas parameters live in the
          // coroutine frame for as long as it runs.
          vt::core::Spawn([](std::shared_ptr<ManualInput> c,
                             std::vector<message::Transaction> ts) -> vt::core::Task<void> {
            for (auto& t : ts) (void)co_await c->q->Send(vt::core::Context(), std::move(t));
            // Closing the queue ends the child, which lets the sequence move on to the next one.
            c->q->Close();
          }(c, Transactions(i)));
          return component::input::StreamedPtr(c);
        },
        std::move(join), h.obs->Logger(), h.clock);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    if (made.ok()) s = *made;
  }
  // Called each time child i is built, so a join with several iterations gets fresh transactions
  // on every pass. Metadata is looked up by message text, so messages with equal text get the same
  // metadata.
  std::vector<message::Transaction> Transactions(size_t i) {
    std::vector<message::Transaction> ts;
    for (const auto& m : feed[i]) {
      message::Transaction t = up.Make(m, {m});
      if (auto it = metadata.find(m); it != metadata.end()) {
        message::Part p = t.Payload.Get(0);
        for (const auto& [k, v] : it->second) p.MetaSetMut(k, value::Value::String(v));
        t.Payload.Set(0, std::move(p));
      }
      ts.push_back(std::move(t));
    }
    return ts;
  }
  // Every transaction the sequence hands on until it ends, answered with success.
  std::vector<std::string> Drain() {
    // A failed Take marks the end of the stream. Each transaction is acknowledged before the next
    // is taken, so this suits tests that don't need several joined messages unanswered at once.
    std::vector<std::string> got;
    for (;;) {
      auto t = Take(s->TransactionChan());
      if (!t.ok()) break;
      got.push_back(testing::Contents(t->Payload));
      EXPECT_FALSE(component::testing::Ack(*t, vt::core::Error()));
    }
    EXPECT_FALSE(testing::WaitClosed(*s));
    return got;
  }
  Harness h;
  std::vector<std::vector<std::string>> feed;
  Metadata metadata;  // of a message, by its text
  std::mutex mu;
  std::vector<size_t> built;
  std::shared_ptr<sequenceInput> s;
  Answers up;
};

TEST(Sequence, ChildrenOneAfterAnother) {
  Rig r({{"a1", "a2"}, {"b1"}}, std::nullopt);
  EXPECT_EQ(r.Drain(), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(r.up.Acks(), (std::vector<std::string>{"a1:ok", "a2:ok", "b1:ok"}));
  EXPECT_EQ(r.built, (std::vector<size_t>{0, 1}));
}

messageJoiner::Config Join(const std::string& strategy, bool outer = false, int64_t iterations = 1,
                           int64_t max_bytes = 0) {
  messageJoiner::Config c;
  c.idPath = "uuid";
  c.totalIterations = iterations;
  // The result is dereferenced unchecked, so `strategy` must be a recognised name.
  c.collisionFn = *getMessageJoinerCollisionFn(strategy);
  c.flushOnLast = outer;
  c.maxBytes = max_bytes;
  return c;
}

// The second child's array has no identifier field and its other document has a numeric one;
// neither yields a joined message, yet both are answered, giving 2 + 3 + 1 = 6 answers. The two
// hobbies collide and show each strategy, while the equal uuid values stay a single string even
// under "array".
TEST(Sequence, FullOuterJoinUnderEachStrategy) {
  const std::vector<std::vector<std::string>> feed = {
      {R"({"uuid":"AAA","name":"Melanie"})", R"({"uuid":"BBB","name":"Emma"})"},
      {R"({"uuid":"AAA","hobby":"golf"})", R"([1,2])", R"({"uuid":5})"},
      {R"({"uuid":"AAA","hobby":"rowing"})"},
  };
  struct Case {
    std::string strategy, aaa;
  };
  const Case cases[] = {
      {"array", R"({"hobby":["golf","rowing"],"name":"Melanie","uuid":"AAA"})"},
      {"replace", R"({"hobby":"rowing","name":"Melanie","uuid":"AAA"})"},
      {"keep", R"({"hobby":"golf","name":"Melanie","uuid":"AAA"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    Rig r(feed, Join(c.strategy));
    std::vector<std::string> got = r.Drain();
    ASSERT_EQ(got.size(), 2u);
    // The documents of one iteration leave in no particular order.
    std::sort(got.begin(), got.end());
    // Sorting puts AAA first because its text starts with "hobby", which precedes "name".
    EXPECT_EQ(got[0], c.aaa);
    EXPECT_EQ(got[1], R"({"name":"Emma","uuid":"BBB"})");
    // Every child transaction answered once, after the joined messages were delivered.
    EXPECT_EQ(r.up.Count(), 6u);
  }
}

TEST(Sequence, ChildrenAreAnsweredOnlyOnceTheirJoinedMessageIs) {
  Rig r({{R"({"uuid":"AAA","name":"Melanie"})"}, {R"({"uuid":"AAA","hobby":"golf"})"}},
        Join("array"));
  auto joined = Take(r.s->TransactionChan());
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(r.up.Count(), 0u) << "a child answered before its joined message";
  // Rejected: sent again a second later; the children still wait.
  EXPECT_FALSE(component::testing::Ack(*joined, vt::core::Error("not now")));
  EXPECT_EQ(r.h.PassTimer(), std::chrono::seconds(1));
  auto again = Take(r.s->TransactionChan());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(r.up.Count(), 0u);
  EXPECT_FALSE(component::testing::Ack(*again, vt::core::Error()));
  // An empty drain shows that the resent message was the sole output, not a second copy beside the
  // first.
  EXPECT_TRUE(r.Drain().empty());
  EXPECT_EQ(r.up.Acks().size(), 2u);
  for (const auto& a : r.up.Acks()) EXPECT_NE(a.find(":ok"), std::string::npos) << a;
}

// A's entry survives its first emission: z=3 leaves at once, then z=4 collides with it and leaves
// as [3,4]. Z never appears in the last child, so it is not emitted, but its transaction still
// counts among the 2 + 1 + 2 = 5 answers.
TEST(Sequence, OuterJoinEmitsOnTheLastChildsMessages) {
  Rig r({{R"({"uuid":"A","x":1})", R"({"uuid":"Z","x":9})"},
         {R"({"uuid":"A","y":2})"},
         {R"({"uuid":"A","z":3})", R"({"uuid":"A","z":4})"}},
        Join("array", true));
  EXPECT_EQ(r.Drain(), (std::vector<std::string>{R"({"uuid":"A","x":1,"y":2,"z":3})",
                                                 R"({"uuid":"A","x":1,"y":2,"z":[3,4]})"}));
  EXPECT_EQ(r.up.Count(), 5u);
}

// Three iterations reread both children, hence 0, 1 three times over. Each identifier belongs to
// one shard, so 12 identifiers give 12 documents instead of 36, and id3 is merged with its partner
// exactly once.
TEST(Sequence, IterationsReadEachChildOncePerShard) {
  std::vector<std::string> docs;
  for (int i = 0; i < 12; ++i) docs.push_back(R"({"uuid":"id)" + std::to_string(i) + R"("})");
  Rig r({docs, {R"({"uuid":"id3","more":true})"}}, Join("array", false, 3));
  std::vector<std::string> got = r.Drain();
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(r.built, (std::vector<size_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(std::count(got.begin(), got.end(), std::string(R"({"more":true,"uuid":"id3"})")), 1);
}

TEST(Sequence, JoinedMetadataTakesTheLaterValues) {
  const std::string a0 = R"({"uuid":"A","x":1})", a1 = R"({"uuid":"A","y":2})",
                    a2 = R"({"uuid":"A","z":3})", b0 = R"({"uuid":"B","x":4})";
  Rig r({{a0, b0}, {a1}, {a2}}, Join("array"),
        {{a0, {{"k", "first"}, {"only_first", "0"}}},
         {a1, {{"k", "second"}}},
         {a2, {{"k", "third"}, {"only_last", "2"}}}});
  std::map<std::string, std::map<std::string, std::string>> got;
  for (;;) {
    auto t = Take(r.s->TransactionChan());
    if (!t.ok()) break;
    std::map<std::string, std::string>& meta = got[testing::Contents(t->Payload)];
    (void)t->Payload.Get(0).MetaIterStr([&](std::string_view k, const std::string& v) {
      meta[std::string(k)] = v;
      return vt::core::Error();
    });
    EXPECT_FALSE(component::testing::Ack(*t, vt::core::Error()));
  }
  EXPECT_FALSE(testing::WaitClosed(*r.s));
  using Meta = std::map<std::string, std::string>;
  EXPECT_EQ(got, (std::map<std::string, Meta>{
                     {R"({"uuid":"A","x":1,"y":2,"z":3})",
                      Meta{{"k", "third"}, {"only_first", "0"}, {"only_last", "2"}}},
                     {R"({"uuid":"B","x":4})", Meta{}},
                 }));
}

TEST(Sequence, AHardStopFailsWhatTheJoinHoldsOnlyOnce) {
  Rig r({{R"({"uuid":"A","x":1})", R"({"uuid":"B","x":2})"}, {R"({"uuid":"A","y":3})"}},
        Join("array"));
  // Both joined messages are taken; neither is answered before the stop.
  auto first = Take(r.s->TransactionChan());
  ASSERT_TRUE(first.ok());
  // The second message can be taken while the first is unanswered: the join waits for a message to
  // be taken, not for its answer.
  auto second = Take(r.s->TransactionChan());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(r.up.Count(), 0u);
  r.s->TriggerCloseNow();
  EXPECT_FALSE(testing::WaitClosed(*r.s));
  // A holds two child transactions and B one, so the stop fails three.
  ASSERT_EQ(r.up.Acks().size(), 3u);
  for (const auto& a : r.up.Acks()) EXPECT_NE(a.find("type was closed"), std::string::npos) << a;
  // Answers that come after the stop reach no child again.
  EXPECT_FALSE(component::testing::Ack(*first, vt::core::Error()));
  EXPECT_FALSE(component::testing::Ack(*second, vt::core::Error()));
  EXPECT_EQ(r.up.Acks().size(), 3u);
}

// The two texts are 31 and 28 bytes, 59 together, so passing a cap of 100 relies on the join
// counting more than the raw text.
TEST(Sequence, TheJoinsByteCapFailsClearly) {
  Rig r({{R"({"uuid":"AAA","name":"Melanie"})", R"({"uuid":"BBB","name":"Emma"})"}},
        Join("array", false, 1, 100));
  EXPECT_TRUE(r.Drain().empty());
  EXPECT_NE(r.h.out->Text().find("more than its max_bytes of 100 bytes"), std::string::npos)
      << r.h.out->Text();
  // Nothing joined was delivered, so the children are failed, never acknowledged.
  for (const auto& a : r.up.Acks()) EXPECT_NE(a.find("type was closed"), std::string::npos) << a;
}

}  // namespace
}  // namespace morva::impl::pure
