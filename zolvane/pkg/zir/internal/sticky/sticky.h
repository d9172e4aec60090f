#pragma once

// The sticky assignment: keeps every partition with the member that owned it in the previous
// generation wherever that member still consumes its topic, gives each unowned partition to the
// least-loaded member consuming its topic, then moves partitions from the most-loaded members to
// the least-loaded ones until counts differ by at most one, as far as the members' interests
// allow. Moves may be chains along members sharing topics; chains that give partitions back to
// their previous owners are preferred. No state is kept between calls.
//
// Sticky user data, as read (big-endian): int32 topic count (negative: none); per topic an int16
// length and the name, an int32 partition count (negative: none) and the partitions as int32;
// then, when at least one byte follows, an int32 generation. A count above the bytes left or
// data ending inside a field makes the whole user data claim nothing; a generation that is
// absent or not above 0 counts as 0.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/core/result.h"

namespace zolvane::zir::sticky {

struct TopicPartitions {
  std::string Topic;
  std::vector<int32_t> Partitions;
};

struct GroupMember {
  std::string ID;
  std::vector<std::string> Topics;
  std::string UserData;
  std::vector<TopicPartitions> Owned;
  int32_t Generation = -1;   // -1 when the subscription carried none
  bool Cooperative = false;  // the owned partitions are trusted
};

// member ID -> topic -> partitions ascending. Every member has an entry, an empty map when it
// gets nothing; topics nobody consumes appear nowhere.
using Plan = std::map<std::string, std::map<std::string, std::vector<int32_t>>>;

// Members are numbered in 16 bits with one value meaning "nobody".
inline constexpr size_t kMaxMembers = 65534;

// Balances members (in the leader's member order) over the partitions of topics (topic ->
// partition count). Fails only for more than kMaxMembers members.
vt::core::Result<Plan> Balance(const std::vector<GroupMember>& members,
                               const std::map<std::string, int32_t>& topics);

}  // namespace zolvane::zir::sticky
