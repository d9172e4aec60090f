/*
 * Exercises the evaluation context, the analysis context, dot-path escaping and error attribution
 * on small hand-made values and nodes. The contexts store pointers to values, links and providers,
 * so the tests keep those as named locals that live as long as the contexts using them. Derived
 * contexts are kept beside the one they came from, which lets a test check that an operation left
 * its receiver unchanged.
 */
#include "morva/internal/tarquish/query/function.h"

#include <gtest/gtest.h>

#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {
namespace {

using testutil::This;
using value::Value;

// Plays the lazily parsed message. Get hands out the address of its own member, so the provider
// must outlive the contexts it is installed in.
class FixedProvider : public ValueProvider {
 public:
  explicit FixedProvider(Value v) : v_(std::move(v)) {}
  const Value* Get() const override { return &v_; }

 private:
  Value v_;
};

// The marker for a missing value is not valid JSON, so it cannot be mistaken for a present value,
// not even a pushed null.
std::string Text(const Value* v) { return v == nullptr ? "<absent>" : testutil::ToJSON(*v); }

TEST(FunctionContextTest, CurrentValueIsPushedValueThenProviderThenAbsent) {
  FunctionContext bare;
  EXPECT_EQ(bare.Value(), nullptr);
  // A named constant is needed because WithValue rejects temporaries.
  const Value null;
  FunctionContext pushed_null = bare.WithValue(null);
  // ASSERT ends the test here on failure, since the next line dereferences the pointer.
  ASSERT_NE(pushed_null.Value(), nullptr);
  EXPECT_TRUE(pushed_null.Value()->is_null());

  const FixedProvider doc(Value::String("D"));
  const Value a = Value::String("A");
  // A provider installed after a push leaves the pushed value current.
  FunctionContext c = bare.WithValue(a).WithValueFunc(&doc);
  EXPECT_EQ(Text(c.Value()), "\"A\"");
}

TEST(FunctionContextTest, PushesAndPopsFollowTheTwoLevelStack) {
  const FixedProvider doc(Value::String("D"));
  const Value a = Value::String("A");
  const Value b = Value::String("B");
  const Value c = Value::String("C");
  const FunctionContext base = FunctionContext().WithValueFunc(&doc);
  EXPECT_EQ(Text(base.Value()), "\"D\"");

  // Popping with nothing pushed gives the lazy value and still resolves through it.
  FunctionContext::Popped p0 = base.PopValue();
  EXPECT_EQ(Text(p0.value), "\"D\"");
  // PopValue clears only the pushed levels and keeps the provider, so the popped context still
  // finds D.
  EXPECT_EQ(Text(p0.ctx.Value()), "\"D\"");

  const FunctionContext with_a = base.WithValue(a);
  EXPECT_EQ(Text(with_a.Value()), "\"A\"");
  FunctionContext::Popped p1 = with_a.PopValue();
  EXPECT_EQ(Text(p1.value), "\"A\"");
  // Nothing was below A, so popping moves a null pointer up and the provider shows through.
  EXPECT_EQ(Text(p1.ctx.Value()), "\"D\"");

  const FunctionContext with_ab = with_a.WithValue(b);
  FunctionContext::Popped p2 = with_ab.PopValue();
  EXPECT_EQ(Text(p2.value), "\"B\"");
  EXPECT_EQ(Text(p2.ctx.Value()), "\"A\"");
  FunctionContext::Popped p3 = p2.ctx.PopValue();
  EXPECT_EQ(Text(p3.value), "\"A\"");
  EXPECT_EQ(Text(p3.ctx.Value()), "\"D\"");

  // A third push drops the first: below C is B, and below B the lazy value.
  FunctionContext::Popped q1 = with_ab.WithValue(c).PopValue();
  EXPECT_EQ(Text(q1.ctx.Value()), "\"B\"");
  // The first pop emptied the lower level, so the second one leaves nothing pushed.
  EXPECT_EQ(Text(q1.ctx.PopValue().ctx.Value()), "\"D\"");
}

TEST(FunctionContextTest, NamedValuesShadowAndStackCountsTravelWithCopies) {
  const Value one = Value::Int(1);
  const Value two = Value::Int(2);
  const Value null;
  // Each binding needs its own cell. Binding twice through one cell would link it to itself, and
  // the lookup of an unbound name would never end.
  NamedValueLink l1, l2, l3;
  const FunctionContext c = FunctionContext()
                                .WithNamedValue("x", one, &l1)
                                .WithNamedValue("x", two, &l2)
                                .WithNamedValue("n", null, &l3);
  // The search runs n, then x bound to 2, and stops before it reaches x bound to 1.
  EXPECT_EQ(Text(c.NamedValue("x")), "2");
  ASSERT_NE(c.NamedValue("n"), nullptr);
  EXPECT_TRUE(c.NamedValue("n")->is_null());
  EXPECT_EQ(c.NamedValue("y"), nullptr);

  const FunctionContext fresh;
  auto [deeper, count] = fresh.IncrStackCount();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(deeper.StackCount(), 1);
  EXPECT_EQ(fresh.StackCount(), 0);
}

TEST(DotPathTest, EscapesAndSplitsAreInverse) {
  struct Case {
    std::vector<std::string> segments;
    std::string path;
  };
  // The order of replacement matters in both directions. Escaping "." first would turn "a.b" into
  // "a~1b" and then "a~01b"; decoding "~0" first would turn "~01" into "~1" and then ".".
  const Case cases[] = {
      {{"a.b", "c~d"}, "a~1b.c~0d"}, {{"~1"}, "~01"},      {{}, ""},
      {{"a", "", "b"}, "a..b"},      {{"x.~y"}, "x~1~0y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SliceToDotPath(c.segments), c.path);
    EXPECT_EQ(DotPathToSlice(c.path), c.segments) << c.path;
  }
}

TEST(ErrorsTest, ErrNoContextTexts) {
  EXPECT_EQ(NewErrNoContext().message(), "context was undefined");
  EXPECT_EQ(NewErrNoContext("foo.bar").message(),
            "context was undefined, unable to reference `foo.bar`");
  EXPECT_EQ(vt::core::As<ErrNoContext>(NewErrNoContext("a"))->FieldName, "a");
}

TEST(ErrorsTest, ErrFromNamesOnlyTheInnermostNode) {
  const FunctionPtr inner = This("a");
  const FunctionPtr outer = testutil::Lit(Value::String("x"));

  const Error plain("boom");
  const Error once = ErrFrom(plain, inner);
  EXPECT_EQ(once.message(), "field `this.a`: boom");
  // The added text wraps the cause instead of replacing it, so callers can still test for the
  // original error.
  EXPECT_TRUE(vt::core::Is(once, plain));
  // Wrapped again, however deep, the first attribution stays the only one.
  EXPECT_EQ(ErrFrom(once, outer).message(), "field `this.a`: boom");
  const Error wrapped = vt::core::Errorf("context: %w", once);
  // Identity is compared, not text: an attribution anywhere in the chain makes ErrFrom hand back
  // the very error it was given.
  EXPECT_TRUE(ErrFrom(wrapped, outer).SameAs(wrapped));

  // A type error gets the node as its source, in a new error; one with a source keeps it.
  const Error te = value::NewTypeError(Value::Int(5), {value::TString});
  const Error named = ErrFrom(te, inner);
  EXPECT_EQ(named.message(), "expected string value, got number from field `this.a` (5)");
  // The original is read again to show that naming the source did not alter it.
  EXPECT_EQ(te.message(), "expected string value, got number (5)");
  EXPECT_EQ(ErrFrom(named, outer).message(), named.message());

  const Error mismatch = NewTypeMismatch("add", outer, inner, Value::Int(1), Value::Bool(true));
  EXPECT_EQ(mismatch.message(),
            "cannot add types number (from string literal) and bool (from field `this.a`)");
  // A mismatch already names both operands, so no further node is attached.
  EXPECT_TRUE(ErrFrom(mismatch, outer).SameAs(mismatch));
  // No error stays no error, so a result can be passed through ErrFrom without testing it first.
  EXPECT_FALSE(ErrFrom(Error(), inner));
}

TEST(TargetsTest, AggregateConcatenatesInOrderAndKeepsTheContext) {
  const FunctionPtr f = This("a");
  const FunctionPtr g = testutil::Root("b");
  TargetsContext ctx;
  TargetsResult r = aggregateTargetPaths({nullptr, f, g})(ctx);
  EXPECT_EQ(r.paths, (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"a"}),
                                              NewTargetPath(TargetType::TargetRoot, {"b"})}));
  EXPECT_TRUE(r.ctx.Value().empty());
  EXPECT_TRUE(aggregateTargetPaths({})(ctx).paths.empty());

  const FunctionPtr closure =
      ClosureFunction("c", [](const FunctionContext&) -> Result<Value> { return Value(); });
  // Non-empty current values make it visible that a closure without targets returns the context it
  // was given.
  TargetsContext with = ctx.WithValues({NewTargetPath(TargetType::TargetRoot)});
  TargetsResult cr = closure->QueryTargets(with);
  EXPECT_TRUE(cr.paths.empty());
  EXPECT_EQ(cr.ctx.Value(), with.Value());
}

TEST(TargetsTest, ContextStackOperations) {
  const std::vector<TargetPath> x{NewTargetPath(TargetType::TargetValue, {"x"})};
  const std::vector<TargetPath> y{NewTargetPath(TargetType::TargetValue, {"y"})};
  TargetsContext base = TargetsContext().WithValues(x).WithValuesAsContext();
  EXPECT_EQ(base.MainContext(), x);
  // With nothing saved below, popping and naming keep the main context.
  EXPECT_EQ(TargetsContext().WithValues(x).PopContext().Value(), x);
  TargetsContext named_nothing_saved = TargetsContext().WithContextAsNamed("n");
  EXPECT_TRUE(named_nothing_saved.MainContext().empty());
  EXPECT_TRUE(base.NamedContext("unknown").empty());

  // Now y is the main context and x is saved below it. Popping drops y, while naming moves y under
  // "v"; both bring x back.
  TargetsContext inner = base.WithValues(y).WithValuesAsContext();
  EXPECT_EQ(inner.MainContext(), y);
  EXPECT_EQ(inner.PopContext().MainContext(), x);
  TargetsContext bound = inner.WithContextAsNamed("v");
  EXPECT_EQ(bound.NamedContext("v"), y);
  EXPECT_EQ(bound.MainContext(), x);
}

}  // namespace
}  // namespace morva::tarquish::query
