#pragma once

// Reading the settings of a stream (StreamConfiguration of its description) and of the virtual
// cluster (ClusterConfiguration of the cluster description). A key counts as set only when the
// map holds it with the value type the agent accepts for that key; otherwise its default holds.

#include <string>
#include <string_view>

#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::pb {

// Stream keys 6 and 8 (BOOL, default false) and 10 (BOOL, default true).
bool KeySchemaValidation(const streampb::StreamConfiguration* cfg);
bool ValueSchemaValidation(const streampb::StreamConfiguration* cfg);
bool SchemaValidationWarningOnly(const streampb::StreamConfiguration* cfg);

// Stream keys 7 and 9 (INT holding a SubjectNameStrategy): "TopicNameStrategy",
// "RecordNameStrategy" or "TopicRecordNameStrategy"; any other number, another value type or
// no entry gives "TopicNameStrategy".
std::string_view KeySubjectNameStrategy(const streampb::StreamConfiguration* cfg);
std::string_view ValueSubjectNameStrategy(const streampb::StreamConfiguration* cfg);

// Stream key 4 (STRING): lower-cased and stripped of every blank, one of "delete", "compact",
// "compact,delete" or "delete,compact"; anything else, or no entry, is "delete".
std::string CleanupPolicy(const streampb::StreamConfiguration* cfg);
// A stream whose cleanup policy contains "compact".
bool IsCompactedTopic(const streampb::StreamConfiguration* cfg);

// Stream key 3 (any set value type, the number in int_value) overrides the description's own
// timestamp_type.
streampb::TimestampType EffectiveTimestampType(const streampb::DescribeStreamResponse& d);

// Cluster keys 2 and 3 as the ACL authorizer reads them: any set value type, from bool_value;
// false when absent.
bool AllowEveryoneIfNoACLFound(const streampb::ClusterConfiguration* cfg);
bool ACLsEnabled(const streampb::ClusterConfiguration* cfg);

// Cluster key 3 as the managed-pipeline runner reads it: the description holds settings only
// when its configuration is present and not empty, and then the key counts as soon as it is
// present, whatever its value type (its bool_value decides).
bool ACLsEnabledForPipelines(const streampb::DescribeClusterResponse& d);

}  // namespace vt::stream::pb
