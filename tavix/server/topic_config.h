#pragma once

// Topic settings: the Kafka configuration names a topic keeps, their defaults, and the stream
// settings the agent reads from a stream description.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/stream/pb/stream.pb.h"

namespace tavix::server {

struct TopicConfigEntry {
  std::string_view name;
  std::string_view default_value;
  // Kafka's DescribeConfigs type: 1 BOOLEAN, 2 STRING, 3 INT, 5 LONG, 6 DOUBLE, 7 LIST.
  int8_t type;
};

// Every topic setting this control plane accepts, sorted by name.
const std::vector<TopicConfigEntry>& TopicConfigEntries();
const TopicConfigEntry* FindTopicConfig(std::string_view name);

// Checks a value for a setting; the error text is what Kafka clients are shown.
std::optional<std::string> ValidateTopicConfig(std::string_view name, std::string_view value);

// The stream settings the agent reads, derived from the topic's Kafka settings.
streampb::StreamConfiguration ToStreamConfiguration(
    const std::map<std::string, std::string>& topic_config);
uint64_t RetentionNanos(const std::map<std::string, std::string>& topic_config);
// How long the topic keeps its records (retention.ms); none when it keeps them for ever (-1).
// Unlike RetentionNanos, whose 0 means "for ever" on the wire, 0 here keeps nothing.
std::optional<uint64_t> RetentionLimitNanos(const std::map<std::string, std::string>& topic_config);
streampb::TimestampType TimestampTypeOf(const std::map<std::string, std::string>& topic_config);
streampb::CompressionType CompressionOf(const std::map<std::string, std::string>& topic_config);
// Whether the topic's cleanup.policy names the policy ("compact" or "delete").
bool CleanupPolicyHas(const std::map<std::string, std::string>& topic_config,
                      std::string_view policy);
// How long tombstones of a compacted topic are kept (delete.retention.ms).
int64_t DeleteRetentionNanos(const std::map<std::string, std::string>& topic_config);

// Kafka's rule for topic names: 1 to 249 characters of [a-zA-Z0-9._-], not "." or "..".
std::optional<std::string> ValidateTopicName(std::string_view name);

// The 16-byte Kafka topic ID of a stream: its decimal ID as text followed by zero bytes.
std::array<uint8_t, 16> TopicIDForStream(uint32_t stream_id);
// The stream a topic ID names; none for an ID not of that form.
std::optional<uint32_t> StreamForTopicID(const std::array<uint8_t, 16>& id);

}  // namespace tavix::server
