/*
 * Checks the payload, failure record and unread tail that the combinators hand up, using small
 * fake parsers beside the lexer's Char and InRange. Positions are counted in code points left, so
 * a smaller number means further. Remaining and Err->Input are checked apart: on failure the first
 * is the whole input, the second marks where it failed.
 */
#include "morva/internal/tarquish/parser/combinators.h"

#include <gtest/gtest.h>

#include "morva/internal/tarquish/parser/lexer.h"

namespace morva::tarquish::parser {
namespace {

using text::Runes;
using Strs = std::vector<std::string>;

// Fails with its names where `left` code points of the input remain (fatal with a cause).
Func<std::string> FailWithLeft(size_t left, Strs names, const char* cause = nullptr) {
  // left must not exceed the input's size, or the unsigned subtraction wraps; with ten digits and
  // left 3, the failure sits at 789.
  return [=](const Runes& in) {
    // A new record per call, because OneOf, Expect and MustBe change records in place.
    ErrorPtr e = NewError(in.Tail(in.size() - left), names);
    if (cause != nullptr) e->Err = vt::core::Error(cause);
    return Fail<std::string>(e, in);
  };
}

// Reads one character and counts its calls.
Func<std::string> Counted(char32_t c, int* calls) {
  Char ch(c);
  return [ch, calls](const Runes& in) {
    ++*calls;
    return ch(in);
  };
}

TEST(CombinatorsTest, OneOfKeepsTheFurthestFailure) {
  const Runes in = Runes::FromUTF8("0123456789");
  // 3 left replaces 5 left, then the second 3 ties and its name is merged in: b, c.
  Result<std::string> r =
      OneOf(FailWithLeft(5, {"a"}), FailWithLeft(3, {"b"}), FailWithLeft(3, {"c"}))(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Input.size(), 3u);
  EXPECT_EQ(r.Err->Expected, (Strs{"b", "c"}));
  EXPECT_EQ(r.Remaining.size(), in.size());

  r = OneOf(FailWithLeft(3, {"a"}), FailWithLeft(5, {"b"}))(in);
  EXPECT_EQ(r.Err->Expected, (Strs{"a"}));

  int third = 0;
  // A fatal failure ends the choice at once, though 7 left is less far than the held 5.
  r = OneOf(FailWithLeft(5, {"a"}), FailWithLeft(7, {"b"}, "broken"), Counted('0', &third))(in);
  EXPECT_TRUE(r.Err->IsFatal());
  EXPECT_EQ(r.Err->Expected, (Strs{"b"}));
  EXPECT_EQ(third, 0);

  // With no alternatives there is no failure to return, so it succeeds and consumes nothing.
  Result<std::string> none = OneOf(std::vector<Func<std::string>>{})(in);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Remaining.size(), in.size());
}

TEST(CombinatorsTest, SequencesAndOptionals) {
  const Runes in = Runes::FromUTF8("abx");
  // Fails at x with 1 left, after reading a and b, yet gives back all 3.
  Result<Strs> seq = Sequence(Func<std::string>(Char('a')), Func<std::string>(Char('b')),
                              Func<std::string>(Char('c')))(in);
  ASSERT_FALSE(seq.ok());
  EXPECT_EQ(seq.Remaining.size(), 3u);
  EXPECT_EQ(seq.Err->Input.size(), 1u);
  EXPECT_EQ(Sequence(std::vector<Func<std::string>>{})(in).Remaining.size(), 3u);

  Result<std::string> opt = Optional(Char('x'))(in);
  EXPECT_TRUE(opt.ok());
  EXPECT_EQ(opt.Payload, "");
  EXPECT_EQ(opt.Remaining.size(), 3u);
  EXPECT_FALSE(Optional(FailWithLeft(1, {"a"}, "broken"))(in).ok());

  Result<std::shared_ptr<std::string>> ptr = OptionalPtr(Char('a'))(in);
  ASSERT_NE(ptr.Payload, nullptr);
  EXPECT_EQ(*ptr.Payload, "a");
  // Null tells an absent item from an empty one.
  EXPECT_EQ(OptionalPtr(Char('q'))(in).Payload, nullptr);

  // Expect relabels only soft failures; MustBe makes them fatal and keeps their names.
  Result<std::string> fatal = Expect(FailWithLeft(1, {"a"}, "broken"), {"z"})(in);
  EXPECT_EQ(fatal.Err->Expected, (Strs{"a"}));
  EXPECT_EQ(Expect(Char('a'), {"z"})(in).Payload, "a");
  Result<std::string> must = MustBe(FailWithLeft(2, {"a"}))(in);
  EXPECT_EQ(must.Err->Err.message(), "required");
  EXPECT_EQ(must.Err->Expected, (Strs{"a"}));
  EXPECT_EQ(must.Err->Input.size(), 2u);
  // An existing cause is not overwritten by "required".
  EXPECT_EQ(MustBe(FailWithLeft(2, {"a"}, "broken"))(in).Err->Err.message(), "broken");

  // Unlike Optional, Discard swallows fatal failures too.
  Result<std::string> discarded = Discard(FailWithLeft(1, {"a"}, "broken"))(in);
  EXPECT_TRUE(discarded.ok());
  EXPECT_EQ(discarded.Remaining.size(), 3u);
  EXPECT_EQ(DiscardAll(Char('q'))(in).Remaining.size(), 3u);
  EXPECT_EQ(DiscardAll(InRange('a', 'b'))(in).Remaining.size(), 1u);
}

TEST(CombinatorsTest, RepetitionsAndLists) {
  const Runes in = Runes::FromUTF8("aab");
  EXPECT_FALSE(UntilFail(Char('b'))(in).ok());
  int calls = 0;
  // Fails fatally on its third call; once UntilFail has a payload, even that only ends the list.
  Func<std::string> a_then_fatal = [&calls](const Runes& i) {
    if (++calls <= 2) return Char('a')(i);
    return Fail<std::string>(NewFatalError(i, vt::core::Error("broken")), i);
  };
  Result<Strs> until = UntilFail(a_then_fatal)(in);
  ASSERT_TRUE(until.ok());
  EXPECT_EQ(until.Payload, (Strs{"a", "a"}));
  EXPECT_EQ(until.Remaining.size(), 1u);

  // Index 2 is past the two payloads: the result is empty, but both are consumed.
  Result<std::string> take =
      TakeOnly(2, Sequence(Func<std::string>(Char('a')), Func<std::string>(Char('a'))))(in);
  EXPECT_TRUE(take.ok());
  EXPECT_EQ(take.Payload, "");
  EXPECT_EQ(take.Remaining.size(), 1u);
  EXPECT_EQ(JoinStringPayloads(Sequence(std::vector<Func<std::string>>{}))(in).Payload, "");

  const Runes list = Runes::FromUTF8("a,a,");
  auto delimited = Delimited(Char('a'), Char(','));
  Result<DelimitedResult<std::string, std::string>> one = delimited(Runes::FromUTF8("a;"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.Payload.Primary.size(), 1u);
  EXPECT_TRUE(one.Payload.Delimiter.empty());
  EXPECT_EQ(one.Remaining.size(), 1u);
  // The last comma demands an item, so the two already read are given up too.
  Result<DelimitedResult<std::string, std::string>> dangling = delimited(list);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.Remaining.size(), list.size());
  EXPECT_EQ(dangling.Err->Expected, (Strs{"a"}));
}

TEST(CombinatorsTest, DelimitedPatterns) {
  auto p = DelimitedPattern(Char('['), InRange('a', 'z'), Char(','), Char(']'));
  struct Case {
    const char* text;
    bool ok;
    Strs items;
    Strs expected;
    size_t err_left;
  };
  // In [a b] comma and bracket both fail at the space, so their names merge. In [,] only the
  // item's name is kept, though the bracket was tried too. In [a,] the item fails after the comma
  // and stop then succeeds at the same place. err_left is read only for failures.
  const Case cases[] = {
      {"[]", true, {}, {}, 0},
      {"[a,]", true, {"a"}, {}, 0},
      {"[a,b]", true, {"a", "b"}, {}, 0},
      {"[a b]", false, {}, {",", "]"}, 3},
      {"[,]", false, {}, {"range(a - z)"}, 2},
      {"a]", false, {}, {"["}, 2},
  };
  for (const Case& c : cases) {
    const Runes in = Runes::FromUTF8(c.text);
    Result<Strs> r = p(in);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r.Payload, c.items) << c.text;
      EXPECT_TRUE(r.Remaining.empty()) << c.text;
    } else {
      EXPECT_EQ(r.Err->Expected, c.expected) << c.text;
      EXPECT_EQ(r.Err->Input.size(), c.err_left) << c.text;
      EXPECT_EQ(r.Remaining.size(), in.size()) << c.text;
    }
  }
}

TEST(CombinatorsTest, BestMatchPrefersReachThenSuccess) {
  const Runes in = Runes::FromUTF8("0123456789");
  Result<std::string> fail2 = FailWithLeft(2, {"a"})(in);
  Result<std::string> ok4 = Success(std::string("x"), in.Tail(6));
  Result<std::string> ok2 = Success(std::string("y"), in.Tail(8));
  // The failure has 2 left against 4, so it wins; on a tie success wins from either side.
  // Addresses are compared because bestMatch returns one of its arguments by reference.
  EXPECT_EQ(&bestMatch(fail2, ok4), &fail2);
  EXPECT_EQ(&bestMatch(fail2, ok2), &ok2);
  EXPECT_EQ(&bestMatch(ok2, fail2), &ok2);
  Result<std::string> fail2b = FailWithLeft(2, {"b"})(in);
  EXPECT_EQ(&bestMatch(fail2, fail2b), &fail2);
}

TEST(CombinatorsTest, AnyAndZeroedPayloads) {
  const Runes in = Runes::FromUTF8("ab");
  Result<std::any> any = FuncAsAny(Char('a'))(in);
  EXPECT_EQ(std::any_cast<std::string>(any.Payload), "a");
  Func<std::shared_ptr<int>> null_ptr = [](const Runes& i) {
    return Fail<std::shared_ptr<int>>(NewError(i), i);
  };
  // A null pointer becomes an empty any, not an any holding null.
  EXPECT_FALSE(FuncAsAny(null_ptr)(in).Payload.has_value());
  Result<int> zeroed = ZeroedFuncAs<int>(Char('a'))(in);
  EXPECT_TRUE(zeroed.ok());
  EXPECT_EQ(zeroed.Payload, 0);
  // Only the payload is replaced; the a stays consumed.
  EXPECT_EQ(zeroed.Remaining.size(), 1u);
}

}  // namespace
}  // namespace morva::tarquish::parser
