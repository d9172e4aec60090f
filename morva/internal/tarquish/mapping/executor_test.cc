/*
 * Runs small mappings through the executor's entry points (MapPart, MapOnto, QueryPart, Exec and
 * ExecOnto) and compares content, metadata and error texts with what is expected. Mappings are
 * assembled by hand: MappingBuilder takes a text plus statements, each placed at a line number.
 * The statements decide what runs, while the text serves to turn positions into the line numbers
 * seen in errors. The recursion tests run on threads of their own, because the result depends on
 * how much native stack the mapping is given.
 */
#include "morva/internal/tarquish/mapping/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/stack.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/standins.h"

namespace morva::tarquish::mapping {
namespace {

using message::Batch;
using message::Part;
using testutil::Fail;
using testutil::Int;
using testutil::JSON;
using testutil::Lit;
using testutil::MappingBuilder;
using testutil::Str;
using testutil::This;
using testutil::ToJSON;
using value::Bytes;
using value::Value;

// The batch holds a single part, so the index passed to MapPart along with it is 0.
Batch One(std::string_view content) { return Batch({Part(Bytes(content))}); }

std::string Content(const Part& p) { return p.AsBytes().str(); }

// The kind of value left in root decides the output: text and bytes are written raw, null becomes
// the four letters null, and an object is serialised with its keys sorted, so b, a comes out as a,
// b.
TEST(MapPartTest, ResultsByTheNewValue) {
  struct Case {
    std::string name;
    FunctionPtr root;
    std::string want;
  };
  const Case cases[] = {
      {"text becomes the raw bytes", Str("plain text"), "plain text"},
      {"bytes", Lit(Value::ByteString(Bytes("\x01raw"))), "\x01raw"},
      {"null", Lit(Value()), "null"},
      {"object", Lit(JSON(R"({"b":1,"a":[true]})")), R"({"a":[true],"b":1})"},
      {"nothing keeps the message", Lit(Value::Nothing()), R"({"in":1})"},
  };
  for (const Case& c : cases) {
    Batch b = One(R"({"in":1})");
    // An empty path assigns root itself, whereas a name such as x in the last check assigns a
    // member and so makes root an object.
    Result<std::optional<Part>> r = testutil::Mapping("", c.root)->MapPart(0, b);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ(Content(**r), c.want) << c.name;
  }
  // An object is structured content, owned by the part.
  Batch b = One("{}");
  auto r = testutil::Mapping("x", Int(1))->MapPart(0, b);
  EXPECT_EQ(ToJSON(*(*r)->AsStructured().value()), R"({"x":1})");
}

// Metadata is written to the new message only: topic appears in the result beside the inherited
// old, and the input still has no topic afterwards.
TEST(MapPartTest, MetadataOnlyAndEmptyMappings) {
  Batch b = One(R"({"keep":true})");
  b.Get(0).MetaSetMut("old", Value::String("o"));
  MappingBuilder m("meta topic = \"t\"");
  m.AssignMeta(1, "topic", Str("t"));
  Result<std::optional<Part>> r = m.Build()->MapPart(0, b);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(Content(**r), R"({"keep":true})");
  EXPECT_EQ((*r)->MetaGetStr("topic"), "t");
  EXPECT_EQ((*r)->MetaGetStr("old"), "o");
  EXPECT_EQ(b.Get(0).MetaGet("topic"), nullptr);

  // Neither run assigns anything: the first executor has no statements, and the second yields
  // nothing for a. Member a must not be created, not even as null, so the input's content comes
  // through unchanged.
  for (const ExecutorPtr& e :
       {NewExecutor("", {}, nullptr, {}), testutil::Mapping("a", Lit(Value::Nothing()))}) {
    Batch in = One(R"({"same":1})");
    auto out = e->MapPart(0, in);
    ASSERT_TRUE(out.ok() && out->has_value());
    EXPECT_EQ(Content(**out), R"({"same":1})");
  }
}

// A new message whose content the mapping sets is made without the input's content; one whose
// content the run leaves alone takes it after all. Either way it carries the input's error and
// context, and neither message sees later changes to the other.
TEST(MapPartTest, TheNewMessageIsItsOwnWhetherOrNotTheContentIsSet) {
  const vt::core::ContextKey<int> key;
  struct Case {
    std::string name;
    FunctionPtr root;
    std::string want;
  };
  const Case cases[] = {
      {"content set", Str("new"), "new"},
      {"content left alone", Lit(Value::Nothing()), R"({"in":1})"},
  };
  for (const Case& c : cases) {
    Batch b({Part(Bytes(R"({"in":1})")).WithContext(vt::core::WithValue({}, key, 7))});
    b.Get(0).ErrorSet(vt::core::Error("failed before"));
    MappingBuilder m("root = ...\nmeta m = \"x\"");
    // The metadata assignment is present in both cases, so the new message is written to even when
    // its content is left alone.
    m.Assign(1, "", c.root).AssignMeta(2, "m", Str("x"));
    Result<std::optional<Part>> r = m.Build()->MapPart(0, b);
    ASSERT_TRUE(r.ok() && r->has_value()) << c.name;
    Part& out = **r;
    EXPECT_EQ(Content(out), c.want) << c.name;
    EXPECT_EQ(out.MetaGetStr("m"), "x") << c.name;
    EXPECT_EQ(out.ErrorGet().message(), "failed before") << c.name;
    ASSERT_NE(out.GetContext().Value(key), nullptr) << c.name;
    EXPECT_EQ(*out.GetContext().Value(key), 7) << c.name;
    EXPECT_FALSE(out.SameMessage(b.Get(0))) << c.name;

    // Independence is checked in both directions: the input is changed first and the output
    // inspected, then the reverse. Clearing the output's error would also clear the input's if the
    // two shared it.
    b.Get(0).SetBytes(Bytes("changed in"));
    b.Get(0).MetaSetMut("in", Value::String("i"));
    EXPECT_EQ(Content(out), c.want) << c.name;
    EXPECT_EQ(out.MetaGet("in"), nullptr) << c.name;
    out.SetBytes(Bytes("changed out"));
    out.ErrorSet(vt::core::Error());
    EXPECT_EQ(Content(b.Get(0)), "changed in") << c.name;
    EXPECT_EQ(b.Get(0).MetaGet("m"), nullptr) << c.name;
    EXPECT_EQ(b.Get(0).ErrorGet().message(), "failed before") << c.name;
  }
}

// A deleted message is a successful result holding an empty optional, not an error. Deletion is
// settled by the value root has at the end of the run, so a later assignment to root brings the
// message back.
TEST(MapPartTest, DeletingAndReviving) {
  Batch b = One("{}");
  EXPECT_FALSE(testutil::Mapping("", Lit(Value::Delete()))->MapPart(0, b).value().has_value());
  MappingBuilder revive("root = deleted()\nroot = 5");
  revive.Assign(1, "", Lit(Value::Delete())).Assign(2, "", Int(5));
  auto r = revive.Build()->MapPart(0, b);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(Content(**r), "5");
}

TEST(MapPartTest, ThisIsParsedOnceAndOnlyWhenUsed) {
  Batch b = One(R"({"a":1})");
  // Later counts are compared with this one, so parses made earlier in the process do not matter.
  const uint64_t start = message::ContentParseCount();
  ASSERT_TRUE(testutil::Mapping("x", Int(1))->MapPart(0, b).ok());
  EXPECT_EQ(message::ContentParseCount(), start);

  MappingBuilder m("root.x = this.a\nroot.y = this.a\nroot.z = this");
  m.Assign(1, "x", This("a")).Assign(2, "y", This("a")).Assign(3, "z", This());
  // A batch not mapped before, so that no document parsed by an earlier run can hide a parse from
  // the count.
  Batch fresh = One(R"({"a":1})");
  auto r = m.Build()->MapPart(0, fresh);
  ASSERT_TRUE(r.ok());
  // Three statements read the message, yet the count rises by one, because the first read is
  // remembered for the rest of the run.
  EXPECT_EQ(message::ContentParseCount(), start + 1);
  EXPECT_EQ(Content(**r), R"({"x":1,"y":1,"z":{"a":1}})");

  // Invalid JSON maps fine while nothing reads it.
  Batch bad = One("not json");
  auto untouched = testutil::Mapping("", Str("ok"))->MapPart(0, bad);
  EXPECT_EQ(Content(**untouched), "ok");
}

TEST(MapPartTest, FailureTexts) {
  Batch bad = One("not json");
  // Only the start of the text is compared, as what follows is the JSON parser's own wording.
  Result<std::optional<Part>> r = testutil::Mapping("x", This("foo"))->MapPart(0, bad);
  // Without text, the line is 0.
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("failed assignment (line 0): unable to reference message as "
                                    "structured (with 'this.foo'): parse as json: "));
  MappingBuilder one_line("root.x = this.foo");
  one_line.Assign(1, "x", This("foo"));
  EXPECT_THAT(one_line.Build()->MapPart(0, bad).error().message(),
              ::testing::StartsWith("failed assignment (line 1): unable to reference message as "
                                    "structured (with 'this.foo'): parse as json: "));

  // A part made without content is reported as empty, with no "parse as json" prefix, unlike
  // content that is present but malformed.
  Batch empty({Part()});
  MappingBuilder whole("root = this");
  whole.Assign(1, "", This());
  Error err = whole.Build()->MapPart(0, empty).error();
  EXPECT_EQ(err.message(),
            "failed assignment (line 1): unable to reference message as structured (with 'this'): "
            "message is empty");
  // The line is also available as a number from the error's payload, so callers need not take it
  // out of the text.
  EXPECT_EQ(vt::core::As<failedAssignmentErr>(err)->line, 1);

  MappingBuilder third("root.a = 1\nroot.b = 2\nroot.c = this.x.uppercase()\n");
  third.Assign(1, "a", Int(1)).Assign(2, "b", Int(2)).Assign(3, "c", Fail("no uppercase"));
  Batch b = One("{}");
  EXPECT_EQ(third.Build()->MapPart(0, b).error().message(),
            "failed assignment (line 3): no uppercase");
}

TEST(MapOntoTest, StartsFromThePartAndChangesItOnlyOnSuccess) {
  Batch in = One(R"({"src":"s"})");
  Part onto(Bytes(R"({"keep":1})"));
  onto.MetaSetMut("m", Value::Int(1));
  MappingBuilder ok("root.add = this.src");
  ok.Assign(1, "add", This("src"));
  // Two documents are involved: this.src is read from the batch at index 0, while root starts from
  // the content of onto. That is why the result holds both add and keep.
  auto r = ok.Build()->MapOnto(onto, 0, in);
  ASSERT_TRUE(r.ok() && r->has_value());
  // The returned part is the one passed in, already updated, not a copy of it.
  EXPECT_TRUE((*r)->SameMessage(onto));
  EXPECT_EQ(Content(onto), R"({"add":"s","keep":1})");

  // Content that is not JSON starts from nothing.
  Part text(Bytes("not json"));
  auto replaced = testutil::Mapping("a", Int(1))->MapOnto(text, 0, in);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(Content(text), R"({"a":1})");

  // A run that fails half way leaves the part as it was: content and metadata.
  MappingBuilder half("root.add = 1\nmeta m = 2\nroot.x = fail");
  // Two statements succeed before the third fails, so both a content change and a metadata change
  // are pending at that moment. Neither may reach the target: add stays absent and m stays 1.
  half.Assign(1, "add", Int(1)).AssignMeta(2, "m", Int(2)).Assign(3, "x", Fail("late failure"));
  Part target(Bytes(R"({"keep":1})"));
  target.MetaSetMut("m", Value::Int(1));
  EXPECT_EQ(half.Build()->MapOnto(target, 0, in).error().message(),
            "failed assignment (line 3): late failure");
  EXPECT_EQ(Content(target), R"({"keep":1})");
  EXPECT_EQ(ToJSON(*target.MetaGet("m")), "1");

  // Metadata changes reach the part with the rest.
  MappingBuilder meta("meta m = 2\nmeta gone = deleted()");
  meta.AssignMeta(1, "m", Int(2)).AssignMeta(2, "gone", Lit(Value::Delete()));
  // The target is the one from the failed run above, so m still holds 1 here and its change to 2
  // comes from this mapping alone.
  target.MetaSetMut("gone", Value::Int(0));
  ASSERT_TRUE(meta.Build()->MapOnto(target, 0, in).ok());
  EXPECT_EQ(ToJSON(*target.MetaGet("m")), "2");
  EXPECT_EQ(target.MetaGet("gone"), nullptr);
  EXPECT_EQ(Content(target), R"({"keep":1})");
}

// The text "true" counts as a boolean, but a number is refused. When the mapping yields nothing,
// the verdict comes from the message's own content, here true.
TEST(QueryPartTest, Verdicts) {
  struct Case {
    std::string name;
    std::string content;
    FunctionPtr root;
    std::string want;
  };
  const Case cases[] = {
      {"bool", "{}", Lit(Value::Bool(true)), "true"},
      {"text true", "{}", Str("true"), "true"},
      {"nothing on true", "true", Lit(Value::Nothing()), "true"},
      {"false", "{}", Lit(Value::Bool(false)), "false"},
      {"number", "{}", Int(5), "error: expected bool value, got number from mapping (5)"},
      {"deleted", "{}", Lit(Value::Delete()),
       "error: query mapping resulted in deleted message, expected a boolean value"},
  };
  for (const Case& c : cases) {
    Batch b = One(c.content);
    Result<bool> r = testutil::Mapping("", c.root)->QueryPart(0, b);
    // Verdict and failure are folded into one string so that a single expected column covers both.
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : "error: " + r.error().message(), c.want) << c.name;
  }
}

// A mapping text with a named map foo that applies itself without end.
constexpr std::string_view kRecursive =
    "map foo {\n  root = this.apply(\"foo\")\n}\nroot = this.apply(\"foo\")";

ExecutorPtr Recursive(FunctionPtr extra = nullptr) {
  const parser::Context ctx = testutil::StandInContext();
  FunctionPtr apply = testutil::CallMethod(ctx, This(), "apply", {Str("foo")}).value();
  MappingBuilder foo(kRecursive);
  FunctionPtr body = apply;
  if (extra != nullptr)
    body = testutil::Arith({extra, apply}, {query::ArithmeticOperator::ArithmeticAdd});
  foo.Assign(2, "", body);
  foo.BuildNamed("foo");
  MappingBuilder top(kRecursive);
  top.UseMaps(foo.maps());
  top.Assign(4, "", apply);
  return top.Build();
}

constexpr std::string_view kStacksText =
    "failed assignment (line 4): failed assignment (line 2): entering map foo exceeded maximum "
    "allowed stacks of 5000, this could be due to unbounded recursion";

TEST(RecursionTest, UnboundedNamedMapsFailAtEntry5001OnAMappingThread) {
  // The deepest frame's distance from the top of the stack, for the stack size the threads
  // running mappings need.
  std::atomic<size_t> least_left{std::numeric_limits<size_t>::max()};
  FunctionPtr probe = query::ClosureFunction(
      "probe", [&least_left](const query::FunctionContext&) -> Result<Value> {
        size_t left = query::NativeStackLeft();
        size_t seen = least_left.load();
        // Lowers the minimum without a lock. A failed exchange reloads seen, so the loop ends as
        // soon as the stored value is no larger than left.
        while (left < seen && !least_left.compare_exchange_weak(seen, left)) {
        }
        return Value::Int(0);
      });
  const ExecutorPtr exec = Recursive(probe);
  std::string got;
  size_t top_left = 0;
  auto thread = query::MappingThread::Start([&] {
    // Measured on the mapping thread before the run, as the base for the stack used. The main
    // thread reads it, and got, only after Join, so plain variables are enough.
    top_left = query::NativeStackLeft();
    Batch b = One("{}");
    got = exec->MapPart(0, b).error().message();
  });
  ASSERT_TRUE(thread.ok()) << thread.error().message();
  (*thread)->Join();
  EXPECT_EQ(got, kStacksText);
  // With 1000000 bytes left at the top and 200000 at the deepest probe, used would be 800000, or
  // 160 per entry.
  const size_t used = top_left - least_left.load();
  std::printf("5000 nested mapping entries used %zu bytes of stack (%zu per entry)\n", used,
              used / 5000);
  RecordProperty("stack_bytes_for_5000_entries", std::to_string(used));
  // A quarter of the stack must remain free at full depth, which leaves room for bigger frames
  // than the ones in this mapping. If frames grow past that, this fails before the stack does.
  EXPECT_LT(used, query::kMappingThreadStackBytes * 3 / 4);
}

TEST(RecursionTest, ASmallStackEndsInAnErrorNotACrash) {
  const ExecutorPtr exec = Recursive();
  std::string got;
  // The thread gets 1 << 20 = 1048576 bytes, which run out before 5000 entries are reached. The
  // check on remaining stack therefore has to end the run, not the entry count.
  auto thread = query::MappingThread::Start(
      [&] {
        Batch b = One("{}");
        got = exec->MapPart(0, b).error().message();
      },
      size_t{1} << 20);
  ASSERT_TRUE(thread.ok());
  (*thread)->Join();
  EXPECT_THAT(got, ::testing::StartsWith("failed assignment (line 4): failed assignment (line 2): "
                                         "evaluation nested too deeply for the "));
  EXPECT_THAT(got, ::testing::EndsWith("this could be due to unbounded recursion"));
}

TEST(RecursionTest, TheLimitCountsNestedExecEntries) {
  const ExecutorPtr exec = testutil::Mapping("", Int(1));
  exec->SetMaxMapRecursion(2);
  // IncrStackCount returns a new context and leaves its source as it was, so c0, c1 and c2 carry
  // the counts 0, 1 and 2. With a limit of 2, entering at 0 or 1 passes and entering at 2 fails.
  query::FunctionContext c0;
  auto [c1, n1] = c0.IncrStackCount();
  auto [c2, n2] = c1.IncrStackCount();
  EXPECT_TRUE(exec->Exec(c0).ok());
  EXPECT_TRUE(exec->Exec(c1).ok());
  Error err = exec->Exec(c2).error();
  // The two spaces after "entering" surround the executor's name, which is empty here.
  EXPECT_EQ(err.message(),
            "entering  exceeded maximum allowed stacks of 2, this could be due to unbounded "
            "recursion");
  EXPECT_EQ(vt::core::As<errStacks>(err)->maxStacks, 2);

  // The limit of a text reaches its named maps too.
  const ExecutorPtr rec = Recursive();
  // The limit is set on the top mapping only, yet the error comes from foo and quotes 10.
  rec->SetMaxMapRecursion(10);
  Batch b = One("{}");
  EXPECT_EQ(rec->MapPart(0, b).error().message(),
            "failed assignment (line 4): failed assignment (line 2): entering map foo exceeded "
            "maximum allowed stacks of 10, this could be due to unbounded recursion");
}

TEST(ExecTest, NamedMapsShareVariablesButNotMetadata) {
  MappingBuilder named("let inner = 1\nmeta m = 1");
  // Only the variable is added as a statement. The meta line exists in the text alone and so has
  // no effect on this run.
  named.Let(1, "inner", Int(1));
  const ExecutorPtr sets_var = named.Build();
  query::VarTable vars;
  query::FunctionContext ctx;
  ctx.Vars = &vars;
  Result<Value> r = sets_var->Exec(ctx);
  ASSERT_TRUE(r.ok());
  // The run assigned no root, so its value is nothing, but the variable landed in the table the
  // caller supplied.
  EXPECT_TRUE(r->is(value::Kind::kNothing));
  EXPECT_EQ(ToJSON(vars.at("inner")), "1");

  MappingBuilder meta("let a = 1\nmeta m = 1");
  meta.Let(1, "a", Int(1)).AssignMeta(2, "m", Int(1));
  EXPECT_EQ(meta.Build()->Exec(ctx).error().message(),
            "failed assignment (line 2): unable to assign metadata in the current context");

  // Exec gives the run its own root; ExecOnto assigns into the caller's.
  Value onto = JSON(R"({"k":1})");
  MappingBuilder add("root.x = root.k");
  add.Assign(1, "x", testutil::Root("k"));
  query::FunctionContext with_root = ctx;
  with_root.NewValue = &onto;
  // ExecOnto returns a bare error, where false means success. Its root is onto, so root.k reads 1
  // and x is added beside k.
  ASSERT_FALSE(add.Build()->ExecOnto(with_root, {&vars, nullptr, &onto}));
  EXPECT_EQ(ToJSON(onto), R"({"k":1,"x":1})");
  // The same mapping under Exec starts from an empty root even though NewValue points at onto, so
  // root.k is null.
  EXPECT_EQ(ToJSON(*add.Build()->Exec(with_root)), R"({"x":null})");
  EXPECT_EQ(add.Build()->ToString(with_root).value(), R"({"x":null})");
}

TEST(ExecutorTest, LineAndColumn) {
  const text::Runes in = text::Runes::FromUTF8("ab\ncd");
  EXPECT_EQ(LineAndColOf(in, in.Tail(4)).line, 2);
  EXPECT_EQ(LineAndColOf(in, in.Tail(4)).column, 2);
  EXPECT_EQ(LineAndColOf(in, in.Tail(2)).line, 1);
  EXPECT_EQ(LineAndColOf(in, in.Tail(2)).column, 3);
  EXPECT_EQ(LineAndColOf(in, in).column, 1);
  const text::Runes wide = text::Runes::FromUTF8("\xC3\xA9\xE2\x82\xAC=1\nxy\nz");
  const text::LineCol lc = LineAndColOf(wide, wide.Tail(wide.size() - 1));
  EXPECT_EQ(lc.line, 3);
  EXPECT_EQ(lc.column, 1);
  const text::Runes tail_feed = text::Runes::FromUTF8("a\n");
  // The tail is empty here, and a position just after a final line feed belongs to the next line.
  EXPECT_EQ(LineAndColOf(tail_feed, tail_feed.Tail(2)).line, 2);
}

// Nothing is executed: the paths read and written are collected from the statements, in statement
// order.
TEST(ExecutorTest, StaticAnalysis) {
  MappingBuilder m("root.a = this.x\nroot.b = this.y");
  m.Assign(1, "a", This("x")).Assign(2, "b", This("y"));
  const ExecutorPtr e = m.Build();
  std::vector<std::string> read;
  for (const query::TargetPath& p : e->QueryTargets(query::TargetsContext()).paths) {
    read.push_back(query::SliceToDotPath(p.Path));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"x", "y"}));
  std::vector<TargetPath> written = e->AssignmentTargets();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].Path, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace morva::tarquish::mapping
