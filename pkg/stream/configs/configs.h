#pragma once

// The few topic and cluster settings that the agent acts on, read from the configuration maps
// of the control plane's descriptions as plain values with defaults. Nothing here changes its
// arguments; an absent or unusable setting yields the default.

#include <string>
#include <utility>

#include "pkg/core/result.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::configs {

inline constexpr const char* kDefaultSubjectNameStrategy = "TopicNameStrategy";
inline constexpr const char* kDefaultCleanupPolicy = "delete";

// Cluster keys 2 and 3: bool_value whenever value_type is set, else the caller's default.
bool GetAllowEveryoneIfNoAclFound(const streampb::DescribeClusterResponse* d, bool def);
bool GetAreACLsEnabled(const streampb::DescribeClusterResponse* d, bool def);

// 1, 2, 3 name "TopicNameStrategy", "RecordNameStrategy", "TopicRecordNameStrategy"; any other
// number fails with "invalid subject name strategy %d".
core::Result<std::string> DescribeSubjectNameStrategy(int32_t strategy);

// Stream keys 7 and 9 (INT; the low 32 bits name the strategy): the name and whether the
// default was used.
std::pair<std::string, bool> GetKeySubjectNameStrategyFromConfig(
    const streampb::StreamConfiguration* cfg);
std::pair<std::string, bool> GetValueSubjectNameStrategyFromConfig(
    const streampb::StreamConfiguration* cfg);

struct CleanupPolicy {
  std::string Policy;  // "delete", "compact", "compact,delete" or "delete,compact"
  bool IsDefault = false;
  bool operator==(const CleanupPolicy&) const = default;
};

// Lower-cased, trimmed and stripped of blanks; anything but the four policies fails with
// "invalid cleanup policy: %s".
core::Result<CleanupPolicy> NewCleanupPolicy(std::string_view text);
// Stream key 4 (STRING). Without a usable entry: "delete", default, no error; a text that does
// not parse: "delete", default, and "cannot create cleanup policy with configuration: %w".
std::pair<CleanupPolicy, core::Error> CleanupPolicyFromConfig(
    const streampb::StreamConfiguration* cfg);
// As above, never failing.
CleanupPolicy GetCleanupPolicy(const streampb::DescribeStreamResponse& d);

}  // namespace vt::stream::configs
