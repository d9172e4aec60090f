/*
 * Pins down how a received streampb::Error behaves once wrapped as an agent error: which text it
 * shows, whether the whole record can be found again through a wrapped chain, and how long a stale
 * timestamp makes the caller wait. Each test builds a record by hand, converts it, and inspects
 * the result. An error value tests true when it holds a failure, so EXPECT_FALSE on a check means
 * success.
 */
#include "pkg/stream/pb/stream_error.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(StreamErrorTest, TheValueIsAVyreError) {
  streampb::Error e;
  e.set_code(streampb::Error::RESOURCE_NOT_FOUND_ERROR);
  e.set_message("stream t not found");
  // The %w wrapping puts the value one level down, so both core::As and FindStreamError have to
  // walk the chain to reach it.
  core::Error err = core::Errorf("describing: %w", NewStreamError(e));
  const auto* v = core::As<xerrors::VyreError>(err);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->Err, nullptr);
  EXPECT_EQ(v->Err->Code(), 5);
  EXPECT_EQ(v->Err->CodeName(), "RESOURCE_NOT_FOUND_ERROR");
  EXPECT_EQ(v->Error(), "stream t not found");
  ASSERT_NE(FindStreamError(err), nullptr);
  EXPECT_EQ(FindStreamError(err)->message(), "stream t not found");

  // A VyreError built elsewhere, without a received message, holds no record.
  core::Error plain = xerrors::NewVyreError(
      std::make_shared<xerrors::PlainStreamError>(15, "GROUP_REBALANCE_IN_PROGRESS", "busy"));
  EXPECT_EQ(FindStreamError(plain), nullptr);

  streampb::Error odd;
  odd.set_code(static_cast<streampb::Error_Code>(99));
  EXPECT_EQ(EnumText(odd.code()), "99");
  // NewStreamError shows the record's message alone, so an unset message gives empty text even
  // though the code is 99.
  EXPECT_EQ(NewStreamError(odd).message(), "");
}

TEST(StreamErrorTest, ItemErrorsNameTheirCodeAndHoldTheRecord) {
  streampb::Error rec;
  rec.set_code(streampb::Error::SHARD_CLOSED_ERROR);
  rec.set_message("shard \"3\" closed");
  rec.mutable_shard_closed()->add_invalidate_stream_ids(300);
  core::Error err = core::Errorf("commit: %w", NewItemStreamError(rec));
  // Quotes inside the message come out escaped, so shard "3" closed appears as \"3\" within the
  // outer quotes.
  EXPECT_EQ(err.message(),
            "commit: streamclient.StreamError(SHARD_CLOSED_ERROR): \"shard \\\"3\\\" closed\"");
  const streampb::Error* found = FindStreamError(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), streampb::Error::SHARD_CLOSED_ERROR);
  EXPECT_EQ(found->shard_closed().invalidate_stream_ids(0), 300u);
  // Its code is the record's, for every test that looks for a control-plane error.
  const auto* v = core::As<xerrors::VyreError>(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Err->Code(), streampb::Error::SHARD_CLOSED_ERROR);

  streampb::Error odd;
  odd.set_code(static_cast<streampb::Error_Code>(77));
  EXPECT_EQ(NewItemStreamError(odd).message(), "streamclient.StreamError(77): \"\"");
}

TEST(StreamErrorTest, StaleTimestampWaits) {
  streampb::Error e;
  e.set_code(streampb::Error::STALE_TIMESTAMP);
  e.mutable_stale_request()->set_staleness_nanos(0);
  // 0 ns plus 5 ms is 5 ms, which the 100 ms floor raises; 1,000,000,000 ns plus 5 ms is 1005 ms
  // and stands as it is.
  EXPECT_EQ(StaleTimestampWait(e).wait, milliseconds(100));
  EXPECT_FALSE(StaleTimestampWait(e).metadata_missing);
  e.mutable_stale_request()->set_staleness_nanos(1'000'000'000);
  EXPECT_EQ(StaleTimestampWait(e).wait, milliseconds(1005));
  e.mutable_stale_request()->set_staleness_nanos(UINT64_MAX);
  // UINT64_MAX does not fit a signed 64-bit count. Wrapped to -1 ns it would end at the 100 ms
  // floor, which this comparison rules out.
  EXPECT_GT(StaleTimestampWait(e).wait, milliseconds(1005));

  // Missing metadata, or the other alternative, waits the fixed 500 ms.
  streampb::Error missing;
  missing.set_code(streampb::Error::STALE_TIMESTAMP);
  EXPECT_EQ(StaleTimestampWait(missing).wait, milliseconds(500));
  EXPECT_TRUE(StaleTimestampWait(missing).metadata_missing);
  missing.mutable_shard_closed();
  EXPECT_TRUE(StaleTimestampWait(missing).metadata_missing);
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
