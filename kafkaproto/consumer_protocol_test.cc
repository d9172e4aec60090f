/*
 * Round-trips subscriptions, assignments and sticky user data through the codec, then feeds it
 * input that is cut short, newer than known, negative in version or too long. Equality of whole
 * structs is the main check, so a field the codec forgets shows up as a difference. The expected
 * struct may therefore hold only what its version can carry.
 */
#include "kafkaproto/consumer_protocol.h"

#include <gtest/gtest.h>

namespace kafkaproto {
namespace {

TEST(ConsumerProtocol, SubscriptionEveryVersion) {
  for (int16_t v = 0; v <= 3; ++v) {
    ConsumerSubscription s;
    s.version = v;
    s.topics = {"a", "bb"};
    s.user_data = std::string("\x00\x01", 2);
    // Fields are set only from the version that carries them; set earlier, they would be lost in
    // encoding and the comparison would fail.
    if (v >= 1) s.owned_partitions = {{"a", {0, 2}}};
    if (v >= 2) s.generation = 5;
    if (v >= 3) s.rack_id = "rack-1";
    auto encoded = EncodeSubscription(s);
    ASSERT_TRUE(encoded.ok()) << encoded.error().message();
    std::string enc = *encoded;
    auto got = DecodeSubscription(enc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, s) << v;
    // Every proper prefix, from the empty one up, must fail, so no field may be silently treated
    // as missing at the end.
    for (size_t n = 0; n < enc.size(); ++n) {
      EXPECT_FALSE(DecodeSubscription(std::string_view(enc).substr(0, n)).ok()) << v << " " << n;
    }
  }
  // A newer member's subscription is read as far as version 3 goes.
  ConsumerSubscription s3;
  s3.version = 3;
  s3.topics = {"t"};
  std::string enc = *EncodeSubscription(s3);
  // The version is a big-endian int16, so byte 1 is its low half: 00 03 becomes 00 09.
  enc[1] = 9;
  enc += "future fields";
  auto got = DecodeSubscription(enc);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->version, 3);
  EXPECT_EQ(got->topics, std::vector<std::string>{"t"});
  // These two bytes are version -1.
  EXPECT_FALSE(DecodeSubscription(std::string("\xff\xff", 2)).ok());
}

TEST(ConsumerProtocol, AssignmentAndStickyUserData) {
  ConsumerAssignment a;
  a.version = 1;
  a.assigned = {{"x", {1, 2, 3}}, {"y", {}}};
  a.user_data = std::nullopt;
  auto got = DecodeAssignment(*EncodeAssignment(a));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, a);

  StickyUserData v0{{{"t", {0, 1}}}, std::nullopt};
  StickyUserData v1{{{"t", {4}}}, 12};
  for (const auto& u : {v0, v1}) {
    auto g = DecodeStickyUserData(*EncodeStickyUserData(u));
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, u);
  }
  // An absurd partition count fails without trusting it.
  std::string bad("\x00\x00\x00\x01\x00\x01t\x7f\xff\xff\xff", 11);
  // The bytes are one topic, the name "t", and a partition count of 2147483647 with nothing after
  // it.
  EXPECT_FALSE(DecodeStickyUserData(bad).ok());
}

TEST(ConsumerProtocol, NamesTooLongForTheirLengthFieldAreRefused) {
  const std::string huge(32768, 't');
  ConsumerSubscription s;
  s.version = 3;
  s.topics = {"ok", huge};
  auto sub = EncodeSubscription(s);
  ASSERT_FALSE(sub.ok());
  EXPECT_NE(sub.error().message().find("32768"), std::string::npos) << sub.error().message();
  s.topics = {"ok"};
  s.rack_id = huge;
  EXPECT_FALSE(EncodeSubscription(s).ok());
  // 32767 is the largest int16, so this length passes and one byte more does not.
  s.rack_id = std::string(32767, 'r');  // the longest that fits
  EXPECT_TRUE(EncodeSubscription(s).ok());

  ConsumerAssignment a;
  a.assigned = {{huge, {0}}};
  EXPECT_FALSE(EncodeAssignment(a).ok());
  EXPECT_FALSE(EncodeStickyUserData(StickyUserData{{{huge, {0}}}, 3}).ok());
}

}  // namespace
}  // namespace kafkaproto
