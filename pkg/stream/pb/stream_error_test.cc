#include "pkg/stream/pb/stream_error.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(StreamErrorTest, KafkaTranslationTable) {
  const std::pair<int, int16_t> cases[] = {
      {0, 56},  {1, 56},   {2, 56},  {3, 56},  {4, 42},  {5, 56},  {6, 56},  {7, 56},
      {8, 56},  {9, 56},   {10, 25}, {11, 23}, {12, 22}, {13, 24}, {14, 7},  {15, 27},
      {16, 68}, {17, 26},  {18, 81}, {19, 82}, {20, 79}, {21, 56}, {22, 56}, {23, 56},
      {24, 56}, {25, 56},  {26, 56}, {27, 12}, {28, 81}, {29, 56}, {30, 50}, {31, 51},
      {32, 48}, {33, 105}, {34, 88}, {35, 49}, {36, 56}, {37, 69}, {99, 56}, {-1, 56},
  };
  for (auto [code, kafka] : cases) EXPECT_EQ(KafkaErrorCode(code), kafka) << code;
  EXPECT_EQ(streampb::Error_Code_descriptor()->value_count(), 38);
}

TEST(StreamErrorTest, TranslateKeepsTheMessageAndPassesOtherErrors) {
  streampb::Error e;
  e.set_code(streampb::Error::GROUP_MEMBER_UNKOWN_ERROR);
  e.set_message("member m is unknown");
  core::Error wrapped = core::Errorf("joining: %w", NewStreamError(e));
  auto k = TranslateToKafka(wrapped);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->code, 25);
  EXPECT_EQ(k->message, "member m is unknown");
  EXPECT_FALSE(TranslateToKafka(core::Error("no control-plane error here")).has_value());

  streampb::Error odd;
  odd.set_code(static_cast<streampb::Error_Code>(99));
  EXPECT_EQ(EnumText(odd.code()), "99");
  EXPECT_EQ(TranslateToKafka(NewStreamError(odd))->code, 56);
  EXPECT_EQ(NewStreamError(odd).message(), "");
}

TEST(StreamErrorTest, TheValueIsAVyreError) {
  streampb::Error e;
  e.set_code(streampb::Error::RESOURCE_NOT_FOUND_ERROR);
  e.set_message("stream t not found");
  core::Error err = core::Errorf("describing: %w", NewStreamError(e));
  const auto* v = core::As<xerrors::VyreError>(err);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->Err, nullptr);
  EXPECT_EQ(v->Err->Code(), 5);
  EXPECT_EQ(v->Err->CodeName(), "RESOURCE_NOT_FOUND_ERROR");
  EXPECT_EQ(v->Error(), "stream t not found");
  ASSERT_NE(FindStreamError(err), nullptr);
  EXPECT_EQ(FindStreamError(err)->message(), "stream t not found");

  // A VyreError built elsewhere, without a received message, still translates by its code.
  core::Error plain = xerrors::NewVyreError(
      std::make_shared<xerrors::PlainStreamError>(15, "GROUP_REBALANCE_IN_PROGRESS", "busy"));
  EXPECT_EQ(FindStreamError(plain), nullptr);
  EXPECT_EQ(TranslateToKafka(plain)->code, 27);
}

TEST(StreamErrorTest, StaleTimestampWaits) {
  streampb::Error e;
  e.set_code(streampb::Error::STALE_TIMESTAMP);
  e.mutable_stale_request()->set_staleness_nanos(0);
  EXPECT_EQ(StaleTimestampWait(e).wait, milliseconds(100));
  EXPECT_FALSE(StaleTimestampWait(e).metadata_missing);
  e.mutable_stale_request()->set_staleness_nanos(1'000'000'000);
  EXPECT_EQ(StaleTimestampWait(e).wait, milliseconds(1005));
  e.mutable_stale_request()->set_staleness_nanos(UINT64_MAX);
  EXPECT_GT(StaleTimestampWait(e).wait, milliseconds(1005));

  // Missing metadata, or the other alternative, waits the fixed 500 ms.
  streampb::Error missing;
  missing.set_code(streampb::Error::STALE_TIMESTAMP);
  EXPECT_EQ(StaleTimestampWait(missing).wait, milliseconds(500));
  EXPECT_TRUE(StaleTimestampWait(missing).metadata_missing);
  missing.mutable_shard_closed();
  EXPECT_TRUE(StaleTimestampWait(missing).metadata_missing);
}

TEST(StreamErrorTest, ShardClosedMetadataNeedsItsCode) {
  streampb::Error e;
  e.set_code(streampb::Error::SHARD_CLOSED_ERROR);
  EXPECT_EQ(ShardClosedMetadata(e), nullptr);
  e.mutable_shard_closed()->add_invalidate_stream_ids(300);
  ASSERT_NE(ShardClosedMetadata(e), nullptr);
  EXPECT_EQ(ShardClosedMetadata(e)->invalidate_stream_ids(0), 300u);
  e.set_code(streampb::Error::STALE_TIMESTAMP);
  EXPECT_EQ(ShardClosedMetadata(e), nullptr);
}

TEST(StreamErrorTest, JobFailureErrorEncodesEvenWithBadBytes) {
  streampb::Error e = JobFailureError(core::Error("bucket unreachable"));
  EXPECT_EQ(e.code(), streampb::Error::INTERNAL_ERROR);
  EXPECT_EQ(e.message(), "error running job: bucket unreachable");
  // A job error text with bytes that are not UTF-8 (an object key, say) must not make the
  // acknowledgement unencodable.
  streampb::Error bad = JobFailureError(core::Error("key a\xff"));
  EXPECT_EQ(bad.message(), "error running job: key a\xEF\xBF\xBD");
  EXPECT_FALSE(CheckUTF8(bad));
}

}  // namespace
}  // namespace vt::stream::pb
