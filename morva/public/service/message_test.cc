// Messages, batches and structured values as a plug-in uses them.

#include "morva/public/service/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "morva/internal/tarquish/query/stack.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message_test_util.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/value.h"

namespace morva::pub::service {
namespace {

using vt::core::Error;
using vt::core::Result;

// The helpers here turn text into mappings, interpolated strings and comparable output. Parsing
// failures are recorded with EXPECT, since a fatal ASSERT cannot be used in a function that
// returns a value.
class MessageTest : public ::testing::Test {
 protected:
  // googletest runs this before the suite's first test, so the language is started by the time
  // Mapping and Interp parse anything.
  static void SetUpTestSuite() { StartMappingLanguageOnce(); }

  // The mapping as a component reads it from its configuration.
  static std::shared_ptr<pub::tarquish::Executor> Mapping(const std::string& text) {
    ConfigSpec spec;
    spec.Field(NewTarquishField("m"));
    // ToJSON quotes and escapes the mapping, so its own quotes and newlines survive being placed
    // in the config: meta tag = "set" becomes {"m":"meta tag = \"set\""}.
    Result<std::string> json = Value::String(text).ToJSON();
    EXPECT_TRUE(json.ok());
    Result<std::shared_ptr<pub::tarquish::Executor>> exec =
        FieldTarquish(ParsedJSON(spec, "{\"m\":" + *json + "}"), {"m"});
    EXPECT_TRUE(exec.ok()) << exec.error().message();
    return exec.ok() ? *exec : nullptr;
  }

  static InterpolatedString Interp(const std::string& text) {
    Result<InterpolatedString> s = NewInterpolatedString(text);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return *s;
  }

  // Copies the bytes out, because the view from AsBytes ends with the next AsBytes or change of
  // content through the same handle.
  static std::string Bytes(const Message& m) { return std::string(m.AsBytes()); }
  // A failure becomes text starting with "error: ", so a comparison against the expected JSON
  // fails and shows the reason.
  static std::string JSON(const Value& v) {
    Result<std::string> s = v.ToJSON();
    return s.ok() ? *s : "error: " + s.error().message();
  }
};

// Follows one message through Copy, a change in place and DeepCopy, checking after each write that
// only the handle written to shows it.
TEST_F(MessageTest, CopiesAreCopiedOnWrite) {
  Message m(R"({"a":1})");
  m.MetaSet("k", "v");

  Message c = m.Copy();
  c.MetaSet("k", "changed");
  c.MetaSet("gone", "x");
  c.MetaSet("gone", "");  // an empty value removes the key
  EXPECT_EQ(m.MetaGet("k"), std::make_pair(std::string("v"), true));
  EXPECT_EQ(c.MetaGet("k"), std::make_pair(std::string("changed"), true));
  EXPECT_EQ(c.MetaGet("gone"), std::make_pair(std::string(), false));

  Result<Value> view = c.AsStructuredMut();
  ASSERT_TRUE(view.ok()) << view.error().message();
  // Set returns an Error, which tests as true when it holds a failure; ASSERT_FALSE therefore
  // means that the change succeeded.
  ASSERT_FALSE(view->Set("b", Value::Int(2)));
  EXPECT_EQ(Bytes(c), R"({"a":1,"b":2})");
  EXPECT_EQ(Bytes(m), R"({"a":1})");
  // The source is parsed after its copy was changed through a view, and must still hold "a" alone.
  Result<Value> original = m.AsStructured();
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(original->Keys(), std::vector<std::string>{"a"});

  // A change made through the view after the bytes were read again is still seen.
  ASSERT_FALSE(view->Delete("a") ? Error() : Error("nothing deleted"));
  // Had the text serialised for the earlier read been kept, this would still give {"a":1,"b":2}.
  // The view stays live, so each read has to serialise the value again.
  EXPECT_EQ(Bytes(c), R"({"b":2})");

  // DeepCopy owns everything: a view of the source changes nothing of it.
  Message d = c.DeepCopy();
  ASSERT_FALSE(c.AsStructuredMut()->Set("c", Value::Bool(true)));
  EXPECT_EQ(Bytes(d), R"({"b":2})");
}

// Covers who owns a value on its way into and out of a message, and what the content is when it is
// null, absent or not JSON.
TEST_F(MessageTest, StructuredValuesStayTheCallersOwn) {
  Value v = Value::Object({{"x", Value::String("y")}});
  Message m;
  m.SetStructured(v);
  // The change comes after SetStructured, so the message must already be independent of v and keep
  // "y".
  ASSERT_FALSE(v.Set("x", Value::String("changed")));
  EXPECT_EQ(Bytes(m), R"({"x":"y"})");

  // Reading is a snapshot: a later change of the content does not reach it.
  Result<Value> read = m.AsStructured();
  ASSERT_TRUE(read.ok());
  m.SetBytes("[1,2]");
  EXPECT_EQ(JSON(*read), R"({"x":"y"})");
  // SetBytes dropped the old structured value, so this parses [1,2] afresh and finds two items.
  EXPECT_EQ(m.AsStructured()->Len(), 2u);

  // A null value leaves the four bytes "null" as content, which differs from a message with no
  // content: the empty one below fails to give a value at all.
  m.SetStructured(Value::Null());
  EXPECT_EQ(Bytes(m), "null");
  m.SetStructuredMut(Value::Array({Value::Int(1)}));
  EXPECT_EQ(Bytes(m), "[1]");

  Message empty;
  Result<Value> none = empty.AsStructured();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "target message part does not exist");
  EXPECT_FALSE(empty.AsStructuredMut().ok());

  Message bad("not json");
  EXPECT_FALSE(bad.AsStructuredMut().ok());
  EXPECT_EQ(Bytes(bad), "not json");  // a failed parse keeps the bytes
}

// Unlike Copy, WithContext and WithSyncResponseStore give handles over the same content. Writes
// are checked in both directions: "second" goes in through m and "third" through the derived
// handle.
TEST_F(MessageTest, HandlesOnTheSameContentSeeEachOthersChanges) {
  Message m("first");
  Message ctx = m.WithContext(vt::core::Context::Background());
  std::pair<Message, SyncResponseStore> stored = m.WithSyncResponseStore();
  m.SetBytes("second");
  EXPECT_EQ(Bytes(ctx), "second");
  EXPECT_EQ(Bytes(stored.first), "second");
  stored.first.SetBytes("third");
  EXPECT_EQ(Bytes(m), "third");
}

TEST_F(MessageTest, MetadataAsTextAndAsStored) {
  Message m;
  std::pair<Value, bool> missing = m.MetaGetMut("nope");
  EXPECT_FALSE(missing.second);
  // A missing key gives an empty text value, not null, so GetString has a result and only the flag
  // tells that nothing was stored.
  EXPECT_EQ(missing.first.GetString(), std::optional<std::string>(""));
  EXPECT_EQ(m.MetaGet("nope"), std::make_pair(std::string(), false));

  m.MetaSetMut("n", Value::Int(5));
  m.MetaSetMut("o", Value::Object({{"a", Value::Bool(true)}}));
  // MetaGet renders a value that is not text: the integer 5 becomes "5" and an object becomes its
  // JSON. MetaGetMut below still returns the integer.
  EXPECT_EQ(m.MetaGet("n"), std::make_pair(std::string("5"), true));
  EXPECT_EQ(m.MetaGet("o"), std::make_pair(std::string(R"({"a":true})"), true));
  EXPECT_EQ(m.MetaGetMut("n").first.GetInt(), std::optional<int64_t>(5));

  // The walk has no fixed order, so the entries are gathered by key before they are compared.
  std::map<std::string, std::string> seen;
  EXPECT_FALSE(m.MetaWalkMut([&](std::string_view k, const Value& v) -> Error {
    seen[std::string(k)] = JSON(v);
    return {};
  }));
  EXPECT_THAT(seen, testing::UnorderedElementsAre(testing::Pair("n", "5"),
                                                  testing::Pair("o", R"({"a":true})")));
  int calls = 0;
  Error stop("stop");
  // Two entries are stored, so a single call proves that the walk ended at the first error. SameAs
  // checks that this very error came back.
  EXPECT_TRUE(m.MetaWalkMut([&](std::string_view, const Value&) -> Error {
                 ++calls;
                 return stop;
               }).SameAs(stop));
  EXPECT_EQ(calls, 1);

  // A copy's metadata write leaves the source's map alone.
  Message c = m.Copy();
  c.MetaSetMut("n", Value::Int(6));
  c.MetaDelete("o");
  EXPECT_EQ(m.MetaGet("n").first, "5");
  EXPECT_TRUE(m.MetaGet("o").second);
}

// Sets the forms of running a mapping side by side: a query builds a new message, a value query
// returns the root alone, and a mutation changes the message it is called on.
TEST_F(MessageTest, QueryValueAndMutateResults) {
  auto deleting = Mapping("root = deleted()");
  auto meta_only = Mapping("meta tag = \"set\"");
  auto add_b = Mapping("root.b = 2");

  Message m(R"({"a": 1})");
  Result<std::optional<Message>> q = m.TarquishQuery(*deleting);
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_FALSE(q->has_value());

  q = m.TarquishQuery(*meta_only);
  ASSERT_TRUE(q.ok()) << q.error().message();
  ASSERT_TRUE(q->has_value());
  EXPECT_EQ((*q)->MetaGet("tag").first, "set");
  // The space after the colon is still there: with no root assigned the content is carried over as
  // it was, not parsed and serialised again.
  EXPECT_EQ(Bytes(**q), R"({"a": 1})");
  EXPECT_FALSE(m.MetaGet("tag").second);  // the input is unchanged

  // A value query reports a deleted root as an error, because its empty result already means that
  // no root was assigned.
  Result<std::optional<Value>> v = m.TarquishQueryValue(*deleting);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "root was deleted");
  v = m.TarquishQueryValue(*Mapping("let unused = 1"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_FALSE(v->has_value());
  v = m.TarquishQueryValue(*Mapping("root = this.a + 1"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->GetInt(), std::optional<int64_t>(2));

  // A query builds only what the mapping assigns; a mutation keeps the rest of the document and
  // changes the message itself.
  q = m.TarquishQuery(*add_b);
  ASSERT_TRUE(q.ok() && q->has_value());
  // The query's root starts out empty, so "a" does not appear in the result.
  EXPECT_EQ(Bytes(**q), R"({"b":2})");
  EXPECT_EQ(Bytes(m), R"({"a": 1})");
  Result<std::optional<Message>> mut = m.TarquishMutate(*add_b);
  ASSERT_TRUE(mut.ok() && mut->has_value()) << mut.error().message();
  // The mutation's root starts as the message's own document, so "a" stays. The space from the
  // input is gone because the content is now serialised from the structured value.
  EXPECT_EQ(Bytes(m), R"({"a":1,"b":2})");
  EXPECT_EQ(Bytes(**mut), R"({"a":1,"b":2})");

  // Mutating from another message reads that one.
  Message source(R"({"from":"source"})");
  Message target(R"({"keep":true})");
  // Here "this" reads from source while the root starts as target's document, so "keep" survives
  // next to the copied field.
  mut = target.TarquishMutateFrom(*Mapping("root.copied = this.from"), source);
  ASSERT_TRUE(mut.ok() && mut->has_value()) << mut.error().message();
  EXPECT_EQ(Bytes(target), R"({"copied":"source","keep":true})");
  EXPECT_EQ(Bytes(source), R"({"from":"source"})");

  // A failing mapping changes nothing and names its line.
  Message plain("text");
  mut = plain.TarquishMutate(*Mapping("root = this.missing.field"));
  ASSERT_FALSE(mut.ok());
  EXPECT_EQ(Bytes(plain), "text");
}

// Runs one oversized mapping through queries, mutations and a bound batch executor, since each of
// these entry points has to apply the limit itself or through what it calls.
TEST_F(MessageTest, EveryRunKeepsItsBudget) {
  // A million items go through two map_each passes before length reduces them to one number, so
  // the work is large although the result would be tiny.
  auto heavy =
      Mapping("root = range(0, 1000000).map_each(n -> n + 1).map_each(n -> n + 1).length()");
  Message m("{}");
  MessageBatch b{m};
  std::vector<Error> errs;
  errs.push_back(m.TarquishQueryValue(*heavy).error());
  errs.push_back(m.TarquishQuery(*heavy).error());
  errs.push_back(m.TarquishMutate(*heavy).error());
  errs.push_back(b.TarquishQueryValue(0, *heavy).error());
  errs.push_back(b.TarquishExecutor(*heavy).Mutate(0).error());
  for (const Error& err : errs) {
    // The match ends at "exceeded its", so the test does not depend on which limit the run reaches
    // first.
    EXPECT_THAT(err.message(), testing::HasSubstr("exceeded its")) << err.message();
  }
}

// A mapping that applies itself without end, run through every public query on a thread with a
// small stack: each call ends in the stack guard's error, not in an overflow.
TEST_F(MessageTest, DeepMappingsOnASmallStackEndInAnError) {
  // The map foo applies foo to its own input with no end condition, so only the depth guard can
  // stop it.
  auto recursive =
      Mapping("map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")");
  // Filled on the mapping thread and read after Join, so the two threads never use it at once. The
  // checks stay outside the lambda, where a failed ASSERT would leave only the lambda.
  std::vector<std::string> got;
  auto thread = morva::tarquish::query::MappingThread::Start(
      [&] {
        Message m("{}");
        MessageBatch b{Message("{}"), m};
        got.push_back(m.TarquishQuery(*recursive).error().message());
        got.push_back(m.TarquishQueryValue(*recursive).error().message());
        got.push_back(b.TarquishQuery(1, *recursive).error().message());
        got.push_back(b.TarquishQueryValue(1, *recursive).error().message());
        got.push_back(b.TarquishExecutor(*recursive).QueryValue(0).error().message());
      },
      size_t{1} << 20);
  ASSERT_TRUE(thread.ok()) << thread.error().message();
  (*thread)->Join();
  // Five entries show that each call returned to the lambda with an error text.
  ASSERT_EQ(got.size(), 5u);
  for (const std::string& err : got) {
    EXPECT_THAT(err, testing::HasSubstr("evaluation nested too deeply for the ")) << err;
    EXPECT_THAT(err, testing::EndsWith("this could be due to unbounded recursion")) << err;
  }
}

// Checks which message an index selects for queries, mutations and bound executors, and that the
// mapping still sees the batch around it.
TEST_F(MessageTest, BatchMappingsSeeTheWholeBatch) {
  MessageBatch b{Message(R"({"n":0})"), Message(R"({"n":1})"), Message(R"({"n":2})")};
  auto sized = Mapping("root.n = this.n\nroot.size = batch_size()\nroot.i = batch_index()");

  Result<std::optional<Message>> q = b.TarquishQuery(2, *sized);
  ASSERT_TRUE(q.ok() && q->has_value()) << q.error().message();
  // Members are serialised in key order, so "i" comes first although the mapping assigns it last.
  EXPECT_EQ(Bytes(**q), R"({"i":2,"n":2,"size":3})");
  EXPECT_EQ(Bytes(b[2]), R"({"n":2})");
  // A negative index counts from the end.
  q = b.TarquishQuery(-2, *Mapping("root = this.n"));
  ASSERT_TRUE(q.ok() && q->has_value()) << q.error().message();
  // In a batch of three, -2 refers to position 3 - 2 = 1, whose "n" is 1.
  EXPECT_EQ(Bytes(**q), "1");

  // Outside the batch the message is an empty one.
  Result<std::optional<Value>> v = b.TarquishQueryValue(7, *Mapping("root = content().string()"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)->GetString(), std::optional<std::string>(""));

  Result<std::optional<Message>> mut = b.TarquishMutate(1, *sized);
  ASSERT_TRUE(mut.ok() && mut->has_value()) << mut.error().message();
  EXPECT_EQ(Bytes(b[1]), R"({"i":1,"n":1,"size":3})");
  EXPECT_FALSE(b.TarquishMutate(3, *sized).ok());
  // A mutation does not count from the end: -1 fails here, while the query above accepted -2.
  EXPECT_FALSE(b.TarquishMutate(-1, *sized).ok());

  // The executor sees content changes of the messages it was bound to, not replacements.
  MessageBatchTarquishExecutor exec = b.TarquishExecutor(*Mapping("root = this.n"));
  b[0].SetBytes(R"({"n":10})");
  // Assigning to the element puts another handle in the batch and leaves the old message as it
  // was. SetBytes on the line above changes the content that the executor's handle shares.
  b[2] = Message(R"({"n":20})");
  EXPECT_EQ((*exec.QueryValue(0))->GetInt(), std::optional<int64_t>(10));
  // Still 2 from the message bound at the start; the replacement holding 20 is only in the batch.
  EXPECT_EQ((*exec.QueryValue(2))->GetInt(), std::optional<int64_t>(2));
  EXPECT_FALSE(exec.Mutate(3).ok());
}

// A plug-in walking its batch, putting each result in its message's place before the next
// call: every call sees the batch as it is then, with the index it was given.
TEST_F(MessageTest, AWalkOverTheBatchSeesEachStepsReplacements) {
  MessageBatch b;
  // The messages hold n = 0, 10, 20, 30 and 40, which gives the starting sum of 100.
  for (int i = 0; i < 5; i++) b.push_back(Message(R"({"n":)" + std::to_string(i * 10) + "}"));
  // Mixes the current message (n, i) with reads across the batch: "first" always comes from
  // message 0 and "sum" from all five.
  auto step = Mapping(
      "root.n = this.n + 1\nroot.i = batch_index()\nroot.size = batch_size()\n"
      "root.first = json(\"n\").from(0)\nroot.sum = json(\"n\").from_all().sum()");
  InterpolatedString seen =
      Interp("${! batch_index() }/${! batch_size() }/${! json(\"n\").from_all().sum() }");
  int64_t sum = 100;  // 0 + 10 + 20 + 30 + 40
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*b.TryInterpolatedString(i, seen), std::to_string(i) + "/5/" + std::to_string(sum));
    // Message 0 holds 0 during its own step and 1 afterwards, because its result has replaced it
    // by then.
    const std::string first = i == 0 ? "0" : "1";
    // At i = 2 the batch holds 1, 11, 20, 30 and 40, so the result is
    // {"first":1,"i":2,"n":21,"size":5,"sum":102}.
    const std::string want = R"({"first":)" + first + R"(,"i":)" + std::to_string(i) + R"(,"n":)" +
                             std::to_string(i * 10 + 1) + R"(,"size":5,"sum":)" +
                             std::to_string(sum) + "}";
    // The value query and the message query run before the replacement and must agree, which also
    // shows that the first of them left the batch unchanged.
    Result<std::optional<Value>> v = b.TarquishQueryValue(i, *step);
    ASSERT_TRUE(v.ok() && v->has_value()) << v.error().message();
    EXPECT_EQ(JSON(**v), want);
    Result<std::optional<Message>> q = b.TarquishQuery(i, *step);
    ASSERT_TRUE(q.ok() && q->has_value()) << q.error().message();
    EXPECT_EQ(Bytes(**q), want);
    b[i] = **q;
    // The replacement's n is one higher than the message it took the place of, so the next step's
    // sum grows by one.
    sum += 1;
  }
}

// Evaluates strings by index, on a single message and through a bound executor, and compares the
// forms that report an error with those that do not.
TEST_F(MessageTest, InterpolationAgainstABatch) {
  MessageBatch b{Message("a"), Message("b"), Message("c")};
  InterpolatedString s = Interp("${! content() }/${! batch_size() }/${! batch_index() }");
  EXPECT_EQ(b.InterpolatedString(1, s), "b/3/1");
  EXPECT_EQ(*b.TryInterpolatedBytes(2, s), "c/3/2");
  EXPECT_EQ(*b.TryInterpolatedString(-1, Interp("${! content() }")), "c");
  // A single message is a batch of one.
  EXPECT_EQ(s.String(b[1]), "b/1/0");

  InterpolatedString failing = Interp("x${! this.nope.number() }");
  Result<std::string> err = b.TryInterpolatedString(0, failing);
  EXPECT_FALSE(err.ok());
  // The whole result is empty on failure; the literal "x" in front of the failing part is not
  // returned.
  EXPECT_EQ(b.InterpolatedString(0, failing), "");
  EXPECT_EQ(b.InterpolatedBytes(0, failing), "");
  EXPECT_FALSE(b.TryInterpolatedBytes(0, failing).ok());

  MessageBatchInterpolationExecutor exec = b.InterpolationExecutor(s);
  b[0].SetBytes("A");
  b[1] = Message("replaced");
  // The changed content of message 0 shows up as "A", while index 1 below still gives "b" because
  // the executor kept the message that was replaced in the batch.
  EXPECT_EQ(*exec.TryString(0), "A/3/0");
  EXPECT_EQ(*exec.TryBytes(1), "b/3/1");
  EXPECT_FALSE(b.InterpolationExecutor(failing).TryString(0).ok());
}

TEST_F(MessageTest, IndexerFindsPositionsAfterSplitsAndReorders) {
  MessageBatch b{Message("0"), Message("1"), Message("2"), Message("3")};
  // Indexing has to come before the batch is split: the tag travels with a message's context, so
  // copies made earlier would not carry it.
  Indexer idx = b.Index();
  // Passing the message's own context on keeps the tag; a fresh context would lose it.
  MessageBatch second{b[3].Copy(), b[2].WithContext(b[2].Context())};
  MessageBatch first{b[1].DeepCopy(), b[0]};
  EXPECT_EQ(idx.IndexOf(second[0]), 3);
  EXPECT_EQ(idx.IndexOf(second[1]), 2);
  EXPECT_EQ(idx.IndexOf(first[0]), 1);
  EXPECT_EQ(idx.IndexOf(first[1]), 0);
  EXPECT_EQ(idx.IndexOf(Message("other")), -1);
  MessageBatch other{Message("x")};
  Indexer other_idx = other.Index();
  // Message b[0] is tagged with position 0, which also exists in the other batch. The result is -1
  // because a position counts only within the batch it was given for.
  EXPECT_EQ(other_idx.IndexOf(b[0]), -1);
  EXPECT_EQ(idx.SourceBatch().size(), 4u);
}

// Covers adding without a store, adding a single message and adding a batch, then reads everything
// back through the store handle.
TEST_F(MessageTest, SyncResponsesGoToTheStoreOfTheContext) {
  Message m("request");
  EXPECT_EQ(m.AddSyncResponse().message(), "result store not found within batch context");
  EXPECT_EQ(MessageBatch().AddSyncResponse().message(),
            "result store not found within batch context");

  std::pair<Message, SyncResponseStore> stored = m.WithSyncResponseStore();
  // Copying the handle does not copy the message, so reply carries the same context and with it
  // the store.
  Message reply = stored.first;
  reply.SetBytes("reply");
  ASSERT_FALSE(reply.AddSyncResponse());
  // A message derived from it keeps the store; the store keeps copies.
  MessageBatch two{reply.Copy(), Message("other")};
  ASSERT_FALSE(two.AddSyncResponse());
  reply.SetBytes("changed later");

  std::vector<MessageBatch> got = stored.second.Read();
  // Each AddSyncResponse adds one batch, however many messages it has: first the single reply,
  // then the pair.
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), 1u);
  // Still "reply" although the message was changed after it was added.
  EXPECT_EQ(Bytes(got[0][0]), "reply");
  ASSERT_EQ(got[1].size(), 2u);
  EXPECT_EQ(Bytes(got[1][1]), "other");
  EXPECT_EQ(stored.second.Read().size(), 2u);  // reading does not empty the store
}

// Covers the types parsed from JSON, the ownership of members, the error texts for wrong use, and
// views whose content has gone.
TEST_F(MessageTest, ValueTypesAndContainers) {
  Result<Value> doc =
      Value::FromJSON(R"({"i": 3, "f": 1.5, "s": "t", "l": [true, null], "o": {}})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->GetType(), Value::Type::kObject);
  EXPECT_EQ(doc->Get("i")->GetType(), Value::Type::kInt);
  EXPECT_EQ(doc->Get("i")->GetInt(), std::optional<int64_t>(3));
  EXPECT_EQ(doc->Get("f")->GetType(), Value::Type::kFloat);
  // A float is not cut down to an integer: 1.5 gives no result instead of 1.
  EXPECT_EQ(doc->Get("f")->GetInt(), std::nullopt);
  EXPECT_EQ(doc->Get("f")->GetFloat(), std::optional<double>(1.5));
  EXPECT_EQ(doc->Get("s")->GetString(), std::optional<std::string>("t"));
  EXPECT_EQ(doc->Get("l")->At(0)->GetBool(), std::optional<bool>(true));
  EXPECT_TRUE(doc->Get("l")->At(1)->IsNull());
  // Past the end there is no value at all, unlike the null item at index 1, which is a value.
  EXPECT_EQ(doc->Get("l")->At(2), std::nullopt);
  EXPECT_EQ(doc->Get("missing"), std::nullopt);
  EXPECT_EQ(doc->Keys(), (std::vector<std::string>{"f", "i", "l", "o", "s"}));

  // A member is a value of its own.
  Value list = *doc->Get("l");
  ASSERT_FALSE(list.Append(Value::Int(1)));
  // Get returned an independent value, so the item appended to list does not reach doc, whose
  // array still has two items.
  EXPECT_EQ(doc->Get("l")->Len(), 2u);
  ASSERT_FALSE(list.SetAt(0, Value::String("x")));
  EXPECT_EQ(JSON(list), R"(["x",null,1])");
  // The list has items 0 to 2 by now, and SetAt does not extend it: an index equal to the length
  // is already outside.
  EXPECT_EQ(list.SetAt(3, Value()).message(), "index 3 is outside an array of 3 items");
  EXPECT_EQ(Value::Int(1).Set("k", Value()).message(), "expected an object, got number");
  EXPECT_EQ(Value::String("s").Append(Value()).message(), "expected an array, got string");
  Value made;
  // A default Value is null, and setting a member turns it into an object. The integer further up
  // is refused instead.
  ASSERT_FALSE(made.Set("k", Value::Bytes("\x01")));
  // JSON has no type for raw bytes, so they are written as base64: the single byte 0x01 becomes
  // "AQ==".
  EXPECT_EQ(JSON(made), R"({"k":"AQ=="})");
  EXPECT_EQ(*doc->Get("i"), Value::Int(3));
  // Equality takes the type into account, so the integer 3 and the text "3" differ.
  EXPECT_NE(*doc->Get("i"), Value::String("3"));
  EXPECT_FALSE(Value::FromJSON("{").ok());

  // A view of an empty message cannot be changed; moved-from values are null.
  Message m(R"({"a":1})");
  Value view = *m.AsStructuredMut();
  Value copy_of_view = view;  // a view too
  // Replacing the content drops the structured value that both views refer to, so a later Set has
  // nothing to change and must report an error.
  m.SetBytes("");
  EXPECT_FALSE(copy_of_view.Set("b", Value()).message().empty());
  Value moved = std::move(list);
  // The null state is a promise of Value itself; in general C++ leaves a moved-from object's value
  // unspecified.
  EXPECT_TRUE(list.IsNull());  // NOLINT: checking the moved-from state
  EXPECT_EQ(moved.Len(), 3u);
}

TEST(WalkWithBatchedErrors, GathersFailuresUnlessNotConnected) {
  MessageBatch three{Message("0"), Message("1"), Message("2")};
  Error bad("bad");
  // Messages 0 and 2 fail and 1 succeeds, so the batch error holds two entries and the walk went
  // on past the first failure.
  Error err = WalkWithBatchedErrors(
      three, [&](int64_t i, const Message&) -> Error { return i == 1 ? Error() : bad; });
  std::optional<BatchError> berr = AsBatchError(err);
  ASSERT_TRUE(berr.has_value());
  EXPECT_EQ(berr->IndexedErrors(), 2u);

  int visited = 0;
  err = WalkWithBatchedErrors(three, [&](int64_t i, const Message&) -> Error {
    ++visited;
    return i == 1 ? ErrNotConnected() : Error();
  });
  EXPECT_TRUE(vt::core::Is(err, ErrNotConnected()));
  // Message 0 succeeds and message 1 reports the lost connection, so the walk ends after two calls
  // and never reaches message 2.
  EXPECT_EQ(visited, 2);
}

}  // namespace
}  // namespace morva::pub::service
