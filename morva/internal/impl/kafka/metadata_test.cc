/*
 * Checks recordToPart through both the message it returns and the record it leaves behind. Rec
 * supplies a record with a key and a value, and each test changes just the fields it is about. The
 * header tests run with multiHeader off and on, because SetHeaders has a separate loop for each
 * mode, with its own collision check.
 */
#include "morva/internal/impl/kafka/metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace morva::impl::kafka {
namespace {

namespace zir = zolvane::zir;
using value::IntWidth;
using value::Kind;
using value::Value;

// Partition and offset differ, so mixing the two up in recordToPart would fail the checks.
zir::Record Rec(std::chrono::milliseconds ts) {
  zir::Record r;
  r.Topic = "t";
  r.Partition = 3;
  r.Offset = 42;
  r.Key = zir::RecordBytes("k");
  r.Value = zir::RecordBytes("v");
  r.Timestamp = vt::core::WallTime(ts);
  return r;
}

TEST(RecordMetadataTest, KindsOfTheRecordKeys) {
  struct Case {
    std::chrono::milliseconds ts;
    int64_t unix;
  };
  // 2500 ms must give 2 and 1'700'000'000'999 ms must stay in its second, which rules out rounding
  // to nearest; -500 ms must give -1, which rules out truncation towards zero.
  const Case cases[] = {{std::chrono::milliseconds(2500), 2},
                        {std::chrono::milliseconds(-500), -1},
                        {std::chrono::milliseconds(0), 0},
                        {std::chrono::milliseconds(1'700'000'000'999), 1'700'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts.count());
    zir::Record r = Rec(c.ts);
    bool collided = false;
    message::Part p = recordToPart(r, false, &collided);
    const Value* ts = p.MetaGet("kafka_timestamp_unix");
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->kind(), Kind::kInt);
    // Both integer widths report kInt, so the kind alone would not notice Value::Int and
    // Value::NativeInt being exchanged.
    EXPECT_EQ(ts->int_width(), IntWidth::kInt64);
    EXPECT_EQ(ts->int_value(), c.unix);
    const Value* part = p.MetaGet("kafka_partition");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->kind(), Kind::kInt);
    EXPECT_EQ(part->int_width(), IntWidth::kNative);
    EXPECT_EQ(part->int_value(), 3);
    const Value* off = p.MetaGet("kafka_offset");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->int_width(), IntWidth::kNative);
    EXPECT_EQ(off->int_value(), 42);
    EXPECT_EQ(p.MetaGetStr("kafka_key"), "k");
    EXPECT_EQ(p.MetaGet("kafka_key")->kind(), Kind::kString);
    EXPECT_EQ(p.MetaGetStr("kafka_topic"), "t");
    EXPECT_EQ(p.MetaGet("kafka_tombstone_message")->kind(), Kind::kBool);
    EXPECT_FALSE(collided);
    // The record kept for committing holds neither key nor value any more.
    EXPECT_FALSE(r.Key.has_value());
    EXPECT_FALSE(r.Value.has_value());
    // Only the key and value are cleared; the offset has to survive for the commit.
    EXPECT_EQ(r.Offset, 42);
  }
}

TEST(RecordMetadataTest, TombstonesEmptyValuesAndMissingKeys) {
  struct Case {
    zir::RecordBytes value;
    zir::RecordBytes key;
    bool tombstone;
    std::string content;
    std::string key_text;
  };
  // The first two cases have the same content and differ only in the tombstone flag. The third has
  // no key, yet kafka_key is still set, as an empty string.
  const Case cases[] = {
      {zir::RecordBytes(std::nullopt), zir::RecordBytes("k"), true, "", "k"},
      {zir::RecordBytes(""), zir::RecordBytes("k"), false, "", "k"},
      {zir::RecordBytes("x"), zir::RecordBytes(std::nullopt), false, "x", ""},
  };
  for (const Case& c : cases) {
    zir::Record r = Rec(std::chrono::milliseconds(0));
    r.Value = c.value;
    r.Key = c.key;
    bool collided = false;
    message::Part p = recordToPart(r, false, &collided);
    EXPECT_EQ(p.AsBytes().view(), c.content);
    EXPECT_EQ(p.MetaGet("kafka_tombstone_message")->bool_value(), c.tombstone);
    EXPECT_EQ(p.MetaGetStr("kafka_key"), c.key_text);
    EXPECT_EQ(p.MetaGet("kafka_key")->kind(), Kind::kString);
  }
}

TEST(RecordMetadataTest, HeadersSingleAndMulti) {
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi);
    zir::Record r = Rec(std::chrono::milliseconds(0));
    // The two h headers are split by g, so collecting them must not depend on their being
    // adjacent. Single mode keeps "2"; multi mode gives the list "1", "2".
    r.Headers = {{"h", "1"}, {"g", "x"}, {"h", "2"}};
    bool collided = false;
    message::Part p = recordToPart(r, multi, &collided);
    const Value* h = p.MetaGet("h");
    ASSERT_NE(h, nullptr);
    if (!multi) {
      EXPECT_EQ(h->kind(), Kind::kString);
      EXPECT_EQ(p.MetaGetStr("h"), "2");
      EXPECT_EQ(p.MetaGetStr("g"), "x");
    } else {
      ASSERT_EQ(h->kind(), Kind::kArray);
      ASSERT_EQ(h->array().size(), 2u);
      EXPECT_EQ(h->array()[0].str().view(), "1");
      EXPECT_EQ(h->array()[1].str().view(), "2");
      // In multi mode a header that occurs once is still a list, of one element.
      ASSERT_EQ(p.MetaGet("g")->array().size(), 1u);
    }
    EXPECT_FALSE(collided);
  }
}

TEST(RecordMetadataTest, AHeaderNamedLikeAKeyLeavesTheKey) {
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi);
    zir::Record r = Rec(std::chrono::milliseconds(0));
    r.Headers = {
        {"kafka_offset", "7"}, {"kafka_topic", "other"}, {"kafka_key", "evil"}, {"plain", "p"}};
    bool collided = false;
    message::Part p = recordToPart(r, multi, &collided);
    // The value checks below would hold even if SetHeaders let these headers through, as the
    // record keys are set after them; this flag is what shows that they were skipped.
    EXPECT_TRUE(collided);
    const Value* off = p.MetaGet("kafka_offset");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->kind(), Kind::kInt);
    EXPECT_EQ(off->int_width(), IntWidth::kNative);
    EXPECT_EQ(off->int_value(), 42);
    EXPECT_EQ(p.MetaGetStr("kafka_topic"), "t");
    EXPECT_EQ(p.MetaGetStr("kafka_key"), "k");
    // The plain header comes after the three dropped ones, so its presence shows that a collision
    // skips one header and does not end the loop.
    EXPECT_NE(p.MetaGet("plain"), nullptr);
  }
}

TEST(RecordMetadataTest, FetchedValueIsSharedNotCopied) {
  auto buffer = std::make_shared<const std::string>(std::string(4096, 'z'));
  zir::Record r = Rec(std::chrono::milliseconds(0));
  // The view starts 10 bytes into the buffer and covers 1000 of its 4096, so the content must keep
  // the view's own bounds and not take the owner's.
  std::string_view view(buffer->data() + 10, 1000);
  r.Value = zir::RecordBytes::Shared(view, buffer);
  bool collided = false;
  message::Part p = recordToPart(r, false, &collided);
  value::Bytes content = p.AsBytes();
  // Comparing addresses matters here: a copy would have equal bytes and pass a comparison of
  // contents.
  EXPECT_EQ(content.data(), view.data());
  EXPECT_EQ(content.size(), view.size());
  // The message, not the record, now keeps the buffer alive.
  EXPECT_EQ(buffer.use_count(), 2);
}

}  // namespace
}  // namespace morva::impl::kafka
