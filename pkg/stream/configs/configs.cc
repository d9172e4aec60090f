/*
 * Reads typed settings out of the key-value configuration of clusters and topics, falling back to
 * a default when a setting is absent or unusable. The public getters share two helpers, one for
 * cluster switches and one for subject name strategies, while cleanup policies have their own
 * parser. Results for topics also say whether the default was used.
 */
#include "pkg/stream/configs/configs.h"

#include <cctype>

#include "pkg/core/sprintf.h"

namespace vt::stream::configs {

namespace {

using Value = streampb::ConfigurationValue;

// The result points into the map, so it is valid only while the map lives and the entry stays.
const Value* Find(const google::protobuf::Map<int32_t, Value>& m, int32_t key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A value of type NOT_SET counts as absent. A stored false is a real answer and wins over a def of
// true.
bool ClusterSwitch(const streampb::DescribeClusterResponse* d, int32_t key, bool def) {
  if (d == nullptr || !d->has_configuration()) return def;
  const Value* v = Find(d->configuration().configuration(), key);
  if (v == nullptr || v->value_type() == Value::NOT_SET) return def;
  return v->bool_value();
}

// The second member is true when the default was used. A topic that explicitly stores the default
// strategy gets the same name with false. A number without a known name falls back without an
// error.
std::pair<std::string, bool> StrategyFromConfig(const streampb::StreamConfiguration* cfg,
                                                int32_t key) {
  if (cfg == nullptr) return {kDefaultSubjectNameStrategy, true};
  const Value* v = Find(cfg->configuration(), key);
  if (v == nullptr || v->value_type() != Value::INT) return {kDefaultSubjectNameStrategy, true};
  auto name =
      DescribeSubjectNameStrategy(static_cast<int32_t>(static_cast<uint32_t>(v->int_value())));
  if (!name.ok()) return {kDefaultSubjectNameStrategy, true};
  return {*name, false};
}

}  // namespace

bool GetAllowEveryoneIfNoAclFound(const streampb::DescribeClusterResponse* d, bool def) {
  return ClusterSwitch(d, streampb::ClusterConfiguration::ALLOW_EVERYONE_IF_NO_ACL_FOUND, def);
}

bool GetAreACLsEnabled(const streampb::DescribeClusterResponse* d, bool def) {
  return ClusterSwitch(d, streampb::ClusterConfiguration::ACLS_ENABLED, def);
}

core::Result<std::string> DescribeSubjectNameStrategy(int32_t strategy) {
  switch (strategy) {
    case streampb::STRATEGY_TOPIC_NAME:
      return std::string("TopicNameStrategy");
    case streampb::STRATEGY_RECORD_NAME:
      return std::string("RecordNameStrategy");
    case streampb::STRATEGY_TOPIC_RECORD_NAME:
      return std::string("TopicRecordNameStrategy");
    default:
      return core::Errorf("invalid subject name strategy %d", strategy);
  }
}

std::pair<std::string, bool> GetKeySubjectNameStrategyFromConfig(
    const streampb::StreamConfiguration* cfg) {
  return StrategyFromConfig(cfg, streampb::StreamConfiguration::KEY_SUBJECT_NAME_STRATEGY);
}

std::pair<std::string, bool> GetValueSubjectNameStrategyFromConfig(
    const streampb::StreamConfiguration* cfg) {
  return StrategyFromConfig(cfg, streampb::StreamConfiguration::VALUE_SUBJECT_NAME_STRATEGY);
}

// Drops whitespace and case before matching, so " Compact, Delete" becomes "compact,delete". The
// order of the two words is kept, so code that compares the text must expect both orders. Empty
// text is an error.
core::Result<CleanupPolicy> NewCleanupPolicy(std::string_view text) {
  std::string norm;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // The cast to unsigned char is required: passing a negative char to these functions is
    // undefined behaviour.
    norm.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (norm == "delete" || norm == "compact" || norm == "compact,delete" ||
      norm == "delete,compact") {
    return CleanupPolicy{norm, false};
  }
  return core::Errorf("invalid cleanup policy: %s", norm);
}

// The policy is usable even when the error is set. A missing or non-string value gives the default
// without an error; only text that does not parse reports one.
std::pair<CleanupPolicy, core::Error> CleanupPolicyFromConfig(
    const streampb::StreamConfiguration* cfg) {
  const CleanupPolicy def{kDefaultCleanupPolicy, true};
  if (cfg == nullptr) return {def, core::Error()};
  const Value* v = Find(cfg->configuration(), streampb::StreamConfiguration::CLEANUP_POLICY);
  if (v == nullptr || v->value_type() != Value::STRING) return {def, core::Error()};
  auto p = NewCleanupPolicy(v->string_value());
  if (!p.ok()) {
    return {def, core::Errorf("cannot create cleanup policy with configuration: %w", p.error())};
  }
  return {*p, core::Error()};
}

// Drops the parse error, so an unreadable policy looks the same as an unset one. Callers that need
// the difference use CleanupPolicyFromConfig.
CleanupPolicy GetCleanupPolicy(const streampb::DescribeStreamResponse& d) {
  auto r = CleanupPolicyFromConfig(d.has_configuration() ? &d.configuration() : nullptr);
  if (r.second) return CleanupPolicy{kDefaultCleanupPolicy, true};
  return r.first;
}

}  // namespace vt::stream::configs
