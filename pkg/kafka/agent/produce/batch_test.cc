/*
 * Runs ValidateRecordBatch over a table of header values, with rows on both sides of the version
 * limits 3 and 7, and compares the error code and the start of its text.
 */
#include "pkg/kafka/agent/produce/batch.h"

#include <gtest/gtest.h>

namespace vt::kafka::agent::produce {
namespace {

TEST(ValidateRecordBatchTest, VersionRules) {
  struct Case {
    int16_t version;
    int8_t magic;
    int32_t num_records;
    uint8_t codec;
    int16_t code;  // 0: passes
    const char* text;
  };
  const Case cases[] = {
      {2, 1, 0, 7, 0, ""},
      {3, 2, 0, 0, 87, "produce requests with version 3 must have at least one record batch"},
      {3, 1, 1, 0, 87,
       "produce requests with version 3 and magic 1 are only allowed to contain record batches "
       "with magic version 2, but contains 1"},
      {3, 2, 1, 4, 76, "produce requests with version 3 are not allowed to use ZStandard"},
      {6, 2, 1, 5, 76, "unknown compression type"},
      {7, 2, 1, 4, 0, ""},
      {7, 2, 1, 6, 0, ""},
      {9, 2, 1, 3, 0, ""},
  };
  for (const Case& c : cases) {
    kafkaproto::RecordBatch h;
    h.magic = c.magic;
    h.num_records = c.num_records;
    // 0x08 is the timestamp type bit, next to the three codec bits. Codec 4 becomes 12 here, so
    // the expected results hold only if Codec() masks the other attributes out.
    h.attributes = c.codec | 0x08;
    auto err = ValidateRecordBatch(c.version, h);
    SCOPED_TRACE(c.version);
    if (c.code == 0) {
      // The streamed err->Error() is evaluated only when the expectation fails, that is when err
      // holds a value.
      EXPECT_FALSE(err.has_value()) << err->Error();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Code(), c.code);
      EXPECT_NE(err->SubError().find(c.text), std::string::npos) << err->SubError();
    }
  }
}

}  // namespace
}  // namespace vt::kafka::agent::produce
