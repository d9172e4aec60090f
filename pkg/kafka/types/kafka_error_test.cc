/*
 * Pins the rendered texts, the copy semantics, the payload's path through wrapped errors and the
 * table from stream-service codes to Kafka codes.
 */
#include "pkg/kafka/types/kafka_error.h"

#include <gtest/gtest.h>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::kafka::types {
namespace {

TEST(KafkaErrorTest, TextAndCopies) {
  EXPECT_EQ(ErrKafkaStorageError.Error(),
            "Kafka Error 56: Disk error when trying to access log file on the disk.");
  KafkaError sub = ErrKafkaStorageError.WithSubError("bucket down");
  EXPECT_EQ(sub.Error(),
            "Kafka Error 56: Disk error when trying to access log file on the disk.\nSub Error: "
            "bucket down");
  EXPECT_EQ(sub.WrapSubError("read").SubError(), "read: bucket down");
  EXPECT_EQ(ErrInvalidRequest.WrapSubError("t").SubError(), "t: ");
  // The checks after this one confirm that the copies made above left the shared constant
  // untouched.
  KafkaError noop = ErrKafkaStorageError.WithNoOp(true);
  EXPECT_TRUE(noop.IsNoOp());
  EXPECT_FALSE(ErrKafkaStorageError.IsNoOp());
  EXPECT_TRUE(ErrKafkaStorageError.SubError().empty());
}

// The %w wrap puts a layer between the caller and the payload, so finding code 89 proves that the
// chain is searched.
TEST(KafkaErrorTest, TravelsAsAnOrdinaryError) {
  core::Error e = core::Errorf("produce: %w", ErrThrottlingQuotaExceeded.AsError());
  auto found = FindKafkaError(e);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Code(), 89);
  EXPECT_FALSE(FindKafkaError(core::Error("plain")).has_value());
}

// Builds a stream-service failure; the fixed "X" plays no part in the mapping, which reads just
// code and message.
core::Error Vyre(int32_t code, const std::string& msg) {
  return xerrors::NewVyreError(std::make_shared<xerrors::PlainStreamError>(code, "X", msg));
}

// Pairs run from stream code to Kafka code, with 0 to 37 listed without gaps and 99, 999 and -1
// covering the default. A changed switch case needs its pair changed as well.
TEST(KafkaErrorTest, ControlPlaneMapping) {
  struct Case {
    int32_t code;
    int16_t want;
  } cases[] = {
      {0, 56},  {1, 56},  {2, 56},  {3, 56},   {4, 42},  {5, 56},  {6, 56},   {7, 56},  {8, 56},
      {9, 56},  {10, 25}, {11, 23}, {12, 22},  {13, 24}, {14, 7},  {15, 27},  {16, 68}, {17, 26},
      {18, 81}, {19, 82}, {20, 79}, {21, 56},  {22, 56}, {23, 56}, {24, 56},  {25, 56}, {26, 56},
      {27, 12}, {28, 81}, {29, 56}, {30, 50},  {31, 51}, {32, 48}, {33, 105}, {34, 88}, {35, 49},
      {36, 56}, {37, 69}, {99, 56}, {999, 56}, {-1, 56},
  };
  for (const auto& c : cases) {
    auto [k, plain] =
        VyreToKafkaError(core::Errorf("a: %w", core::Errorf("b: %w", Vyre(c.code, "m"))));
    ASSERT_TRUE(k.has_value()) << c.code;
    EXPECT_FALSE(plain);
    EXPECT_EQ(k->Code(), c.want) << c.code;
    EXPECT_EQ(k->SubError(), "m");
  }
  auto [member, e] = VyreToKafkaError(Vyre(20, "member-7"));
  ASSERT_TRUE(member && member->Metadata());
  EXPECT_EQ(std::any_cast<std::string>(*member->Metadata()), "member-7");

  // An error with no VyreError in its chain must come back as the same error, with no Kafka error
  // beside it.
  auto [none, same] = VyreToKafkaError(core::ErrCanceled());
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(same.SameAs(core::ErrCanceled()));
}

}  // namespace
}  // namespace vt::kafka::types
