#pragma once

// Topic lists of the Kafka inputs. Each string of a `topics` field holds comma-separated
// entries, each one of:
//   topic                the whole topic (consumed as a group member)
//   topic:N              partition N of the topic
//   topic:N-M            partitions N to M inclusive (none when N > M)
//   topic:P:offset       the partitions P (either form above) from the given offset
// Numbers are signed decimals: partitions 32-bit, offsets 64-bit. White space around an entry
// and around the topic name of a partitioned entry is ignored; the partition text is taken as
// it stands, so "foo: 0" is refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::kafka {

// Start offset of every partition of each explicitly listed topic.
using PartitionOffsets = std::map<std::string, std::map<int32_t, int64_t>>;

struct TopicList {
  std::vector<std::string> topics;  // whole topics, in order of appearance (repeats kept)
  // Present once any entry names partitions; a topic whose range is empty maps to no partitions.
  std::optional<PartitionOffsets> partitions;
};

// The most partitions one range may name; a larger range is refused rather than listed.
inline constexpr int64_t kMaxPartitionRange = int64_t{1} << 20;

// Splits `list` into whole topics and explicit partitions. A listed partition starts at
// `default_offset` unless its entry gives one (only when `allow_explicit_offsets`); an explicit
// offset wins over a default one for the same partition, in either order, and of two explicit
// offsets the later wins. On an error *out holds what was read before it.
vt::core::Error parseTopics(const std::vector<std::string>& list, int64_t default_offset,
                            bool allow_explicit_offsets, TopicList* out);

// One partition expression, "N" or "N-M", as its ascending list of partitions.
vt::core::Result<std::vector<int32_t>> parsePartitions(std::string_view expr);

}  // namespace morva::impl::kafka
