/*
 * Checks error values together with the helpers that produce and carry them: Errorf for wrapping,
 * Sprintf for the text, and Result for returning a value or an error. Chains are built a level or
 * two deep, then searched by identity, kind and payload type.
 */
#include "pkg/core/error.h"

#include <gtest/gtest.h>

#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"

namespace vt::core {
namespace {

TEST(ErrorTest, NoErrorIsFalse) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
}

TEST(ErrorTest, WrapWritesTextAndKeepsChain) {
  const Error sentinel("cluster is loading");
  Error wrapped = Errorf("PutBytes failed, err: %w", sentinel);
  // Each %w both inserts the cause's text and links the cause, so the two levels give one message
  // and a chain of two steps.
  Error outer = Errorf("commit: %w", wrapped);
  EXPECT_EQ(outer.message(), "commit: PutBytes failed, err: cluster is loading");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_FALSE(Is(outer, Error("cluster is loading")));  // identity, not text
  // Unwrap goes down one level, to wrapped and not to sentinel.
  EXPECT_TRUE(Unwrap(outer).SameAs(wrapped));
}

TEST(ErrorTest, KindSeenThroughChain) {
  Error e = Errorf("read: %w", ErrDeadlineExceeded());
  EXPECT_TRUE(Is(e, Kind::kDeadlineExceeded));
  EXPECT_FALSE(Is(e, Kind::kCanceled));
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded()));
}

struct StatusPayload : ErrorPayload {
  explicit StatusPayload(int s) : status(s) {}
  int status;
  // Matches on payload type alone and ignores status. A target without a payload gives a null
  // pointer, for which dynamic_cast yields null and so no match.
  bool MatchesTarget(const Error& target) const override {
    return dynamic_cast<const StatusPayload*>(target.payload()) != nullptr;
  }
};

TEST(ErrorTest, AsFindsPayloadAndCustomIsMatches) {
  Error http = Error::WithPayload("404", std::make_shared<StatusPayload>(404));
  Error outer = Errorf("call: %w", http);
  const auto* p = As<StatusPayload>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 404);
  Error other = Error::WithPayload("503", std::make_shared<StatusPayload>(503));
  // 404 matches 503 because the payload rule compares types; outer has no payload itself, so the
  // match is found in its cause.
  EXPECT_TRUE(Is(outer, other));
  EXPECT_EQ(As<StatusPayload>(Error("plain")), nullptr);
}

TEST(ErrorTest, JoinKeepsEveryCause) {
  Error a("a"), b("b");
  // The empty error in the middle adds neither a cause nor a blank line.
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.message(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

// Bad calls are reported inside the text: a missing, extra or mistyped argument shows up as a %!
// marker. Widths count the sign, so -12 under %05d gives -0012.
TEST(SprintfTest, Table) {
  Error e("boom");
  Error none;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d-%s", 42, "x"), "42-x"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%5d|%-5d|%05d", 12, 12, -12), "   12|12   |-0012"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%.2f %e", 3.14159, 1234.5), "3.14 1.234500e+03"},
      {Sprintf("%v %v", 1e21, 1e-5), "1e+21 1e-05"},
      {Sprintf("%v", 100000000.0), "100000000"},
      {Sprintf("%v %v", e, none), "boom <nil>"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
      {Sprintf("%s", std::string("\xff")), "\xff"},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

Result<int> Half(int v) {
  // Comparing with zero also catches negative odd values, whose remainder is -1.
  if (v % 2 != 0) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // On an error the macro returns it from Quarter. 8 goes to 4 and then 2; 6 goes to 3, which the
  // second Half rejects.
  VT_ASSIGN_OR_RETURN(int h, Half(v));
  VT_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ResultTest, ValueOrError) {
  auto ok = Quarter(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "odd value 3");
  EXPECT_EQ(bad.value_or(-1), -1);
}

}  // namespace
}  // namespace vt::core
