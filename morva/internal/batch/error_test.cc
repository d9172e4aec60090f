/*
 * Checks how a batch error reports its messages: by position, after travelling as a general error,
 * and by position in a source batch. The walks are turned into strings of index, content and error
 * text, so one comparison covers order, mapping and outcome.
 */
#include "morva/internal/batch/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/core/sprintf.h"

namespace morva::batch {
namespace {

using message::Bytes;
using message::QuickBatch;

std::vector<std::string> Naive(const Error& e) {
  std::vector<std::string> out;
  e.WalkPartsNaively([&](size_t i, message::Part& p, const vt::core::Error& err) {
    out.push_back(std::to_string(i) + ":" + p.AsBytes().str() + ":" + (err ? err.message() : "ok"));
    return true;
  });
  return out;
}

TEST(BatchErrorTest, PerMessageErrors) {
  const vt::core::Error cause("write failed");
  Error e = NewError(QuickBatch({Bytes("a"), Bytes("b"), Bytes("c")}), cause);
  EXPECT_EQ(e.Text(), "write failed");
  EXPECT_EQ(Naive(e),
            (std::vector<std::string>{"0:a:write failed", "1:b:write failed", "2:c:write failed"}));
  // The batch has three messages, so 3 and -1 lie just outside it. Ignoring them must not create
  // the map either, or the messages would turn from failed to successful.
  e.Failed(3, vt::core::Error("outside")).Failed(-1, vt::core::Error("outside"));
  EXPECT_EQ(e.IndexedErrors(), 0u);

  e.Failed(1, vt::core::Error("first")).Failed(1, vt::core::Error("too large"));
  EXPECT_EQ(e.IndexedErrors(), 1u);
  EXPECT_EQ(Naive(e), (std::vector<std::string>{"0:a:ok", "1:b:too large", "2:c:ok"}));
  // The record is overwritten, not removed: without a map the messages would report "write failed"
  // again.
  e.Failed(1, vt::core::Error());  // a success recorded for that message
  EXPECT_EQ(Naive(e), (std::vector<std::string>{"0:a:ok", "1:b:ok", "2:c:ok"}));

  int calls = 0;
  // The second call returns false, so the third message is never visited.
  e.WalkPartsNaively([&](size_t, message::Part&, const vt::core::Error&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(BatchErrorTest, TravelsAsAnErrorAndNeverNests) {
  const vt::core::Error cause("broker down");
  Error inner = NewError(QuickBatch({Bytes("x")}), cause);
  inner.Failed(0, vt::core::Error("x failed"));
  const vt::core::Error err = inner.ToError();
  EXPECT_EQ(err.message(), "broker down");
  EXPECT_TRUE(vt::core::Is(err, cause));

  const vt::core::Error wrapped = vt::core::Errorf("output: %w", err);
  const Error* found = vt::core::As<Error>(wrapped);
  ASSERT_NE(found, nullptr);
  // The single record shows that ToError carried the per-message errors along, through the %w
  // wrapping too.
  EXPECT_EQ(found->IndexedErrors(), 1u);

  Error outer = NewError(QuickBatch({Bytes("y")}), err);
  // The new error takes the innermost cause, so neither the first batch nor its "x failed" record
  // is reachable through it.
  EXPECT_TRUE(outer.Unwrap().SameAs(cause));
  EXPECT_EQ(outer.Text(), "broker down");
  // Only a batch error itself is unwrapped, not one found deeper in the chain.
  Error around = NewError(QuickBatch({Bytes("y")}), wrapped);
  EXPECT_TRUE(around.Unwrap().SameAs(wrapped));
}

TEST(BatchErrorTest, WalkBySource) {
  message::Batch source = QuickBatch({Bytes("s0"), Bytes("s1"), Bytes("s2")});
  auto [group, tagged] = message::NewSortGroup(source);
  // Processing split s2 in two, dropped s1 and added a message of its own.
  message::Batch errored(
      {tagged.Get(2), tagged.Get(0), tagged.Get(2).ShallowCopy(), message::Part(Bytes("new"))});
  Error e = NewError(errored, vt::core::Error("cause"));
  // Index 2 is a position in the errored batch, the shallow copy of s2, and not a source position.
  // The other half, at position 0, has no record and so reports success.
  e.Failed(2, vt::core::Error("half of s2"));
  std::vector<std::string> seen;
  e.WalkPartsBySource(group, source, [&](size_t i, message::Part& p, const vt::core::Error& err) {
    seen.push_back(std::to_string(i) + ":" + p.AsBytes().str() + ":" +
                   (err ? err.message() : "ok"));
    return true;
  });
  // The order is that of the errored batch; the untagged "new" message has no source position and
  // is left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"2:s2:ok", "0:s0:ok", "2:s2:half of s2"}));

  // With a source of one message, both halves of s2 map to position 2 and are skipped, while s0
  // still maps to 0.
  message::Batch shorter = QuickBatch({Bytes("only")});
  seen.clear();
  e.WalkPartsBySource(group, shorter, [&](size_t i, message::Part&, const vt::core::Error&) {
    seen.push_back(std::to_string(i));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0"}));  // indexes past the source are skipped
}

}  // namespace
}  // namespace morva::batch
