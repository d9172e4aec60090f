#include "pkg/client/library.h"

#include <gtest/gtest.h>

namespace vt::client {
namespace {

TEST(Library, MetricTagIsBounded) {
  EXPECT_EQ(Library("librdkafka").ToMetricTag(), "librdkafka");
  EXPECT_EQ(Library("zolvane").ToMetricTag(), "zolvane");
  EXPECT_EQ(Library("AWS").ToMetricTag(), "other");
  EXPECT_EQ(Library("librdkafka-2.0").ToMetricTag(), "other");
  EXPECT_EQ(Library("").ToMetricTag(), "other");
  EXPECT_EQ(Library("kafkajs").String(), "kafkajs");
}

}  // namespace
}  // namespace vt::client
