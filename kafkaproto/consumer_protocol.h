#pragma once

// The consumer group protocol's member data: the subscription a member sends in JoinGroup, the
// assignment the leader hands out in SyncGroup, and the sticky assignors' user data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace kafkaproto {

struct TopicPartitions {
  std::string topic;
  std::vector<int32_t> partitions;
  bool operator==(const TopicPartitions&) const = default;
};

struct ConsumerSubscription {
  int16_t version = 0;  // 0 to 3
  std::vector<std::string> topics;
  std::optional<std::string> user_data;
  std::vector<TopicPartitions> owned_partitions;  // version 1+
  int32_t generation = -1;                        // version 2+
  std::optional<std::string> rack_id;             // version 3+
  bool operator==(const ConsumerSubscription&) const = default;
};

struct ConsumerAssignment {
  int16_t version = 0;  // 0 to 3; the layout is the same in all
  std::vector<TopicPartitions> assigned;
  std::optional<std::string> user_data;
  bool operator==(const ConsumerAssignment&) const = default;
};

// The sticky assignor's user data: the member's previous assignment and, in version 1, the
// generation it was made in.
struct StickyUserData {
  std::vector<TopicPartitions> previous;
  std::optional<int32_t> generation;  // absent: version 0
  bool operator==(const StickyUserData&) const = default;
};

inline constexpr int16_t kConsumerProtocolMaxVersion = 3;

// Encoding writes the struct's version (at most 3); a topic name or rack over 32767 bytes is an
// error. Decoding takes newer versions as version 3 and ignores what follows the fields it knows,
// as members of newer versions expect.
vt::core::Result<std::string> EncodeSubscription(const ConsumerSubscription& s);
vt::core::Result<ConsumerSubscription> DecodeSubscription(std::string_view b);
// Decodes into s, keeping the fields read before a failure (a partial element is dropped).
vt::core::Error DecodeSubscriptionInto(std::string_view b, ConsumerSubscription& s);
vt::core::Result<std::string> EncodeAssignment(const ConsumerAssignment& a);
vt::core::Result<ConsumerAssignment> DecodeAssignment(std::string_view b);
vt::core::Result<std::string> EncodeStickyUserData(const StickyUserData& u);
vt::core::Result<StickyUserData> DecodeStickyUserData(std::string_view b);

}  // namespace kafkaproto
