/*
 * Looks up single settings in the configuration maps of a stream or a cluster and turns them into
 * booleans, names or enum values. Nearly all readers go through Typed, which answers null when the
 * map, the key or a fitting type is absent, so a reader only has to add its default.
 * ACLsEnabledForPipelines searches the map itself and therefore also accepts an entry whose type
 * is NOT_SET. No state is kept between calls.
 */
#include "pkg/stream/pb/config_values.h"

#include <algorithm>
#include <cctype>

namespace vt::stream::pb {

using streampb::ConfigurationValue;
using Key = streampb::StreamConfiguration;
using ClusterKey = streampb::ClusterConfiguration;

namespace {

// The value of key when its type is `want` (or any set type when want is NOT_SET), else null.
template <class Cfg>
const ConfigurationValue* Typed(const Cfg* cfg, int key, ConfigurationValue::ValueType want) {
  if (!cfg) return nullptr;
  auto it = cfg->configuration().find(key);
  if (it == cfg->configuration().end()) return nullptr;
  const ConfigurationValue& v = it->second;
  // Tested on its own because NOT_SET as `want` means any set type; without this line an untyped
  // entry would pass for such callers.
  if (v.value_type() == ConfigurationValue::NOT_SET) return nullptr;
  if (want != ConfigurationValue::NOT_SET && v.value_type() != want) return nullptr;
  // Points into the caller's map, so it must not outlive the configuration or a change to it.
  return &v;
}

// The fallback stands in only for an absent entry: a stored BOOL false is returned as false even
// where the fallback is true.
bool Bool(const streampb::StreamConfiguration* cfg, int key, bool fallback) {
  const ConfigurationValue* v = Typed(cfg, key, ConfigurationValue::BOOL);
  return v ? v->bool_value() : fallback;
}

std::string_view Strategy(const streampb::StreamConfiguration* cfg, int key) {
  const ConfigurationValue* v = Typed(cfg, key, ConfigurationValue::INT);
  if (v) {
    // The whole 64-bit number is compared, so 4294967298 is not taken for 2 and ends in the
    // default.
    switch (v->int_value()) {
      case streampb::STRATEGY_RECORD_NAME:
        return "RecordNameStrategy";
      case streampb::STRATEGY_TOPIC_RECORD_NAME:
        return "TopicRecordNameStrategy";
      default:
        break;
    }
  }
  return "TopicNameStrategy";
}

}  // namespace

bool KeySchemaValidation(const streampb::StreamConfiguration* cfg) {
  return Bool(cfg, Key::KEY_SCHEMA_VALIDATION, false);
}
bool ValueSchemaValidation(const streampb::StreamConfiguration* cfg) {
  return Bool(cfg, Key::VALUE_SCHEMA_VALIDATION, false);
}
bool SchemaValidationWarningOnly(const streampb::StreamConfiguration* cfg) {
  return Bool(cfg, Key::SCHEMA_VALIDATION_WARNING_ONLY, true);
}

std::string_view KeySubjectNameStrategy(const streampb::StreamConfiguration* cfg) {
  return Strategy(cfg, Key::KEY_SUBJECT_NAME_STRATEGY);
}
std::string_view ValueSubjectNameStrategy(const streampb::StreamConfiguration* cfg) {
  return Strategy(cfg, Key::VALUE_SUBJECT_NAME_STRATEGY);
}

std::string CleanupPolicy(const streampb::StreamConfiguration* cfg) {
  const ConfigurationValue* v = Typed(cfg, Key::CLEANUP_POLICY, ConfigurationValue::STRING);
  if (!v) return "delete";
  std::string p;
  // The unsigned type matters: isspace and tolower are undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (unsigned char c : v->string_value()) {
    if (!std::isspace(c)) p.push_back(static_cast<char>(std::tolower(c)));
  }
  if (p == "delete" || p == "compact" || p == "compact,delete" || p == "delete,compact") return p;
  return "delete";
}

bool IsCompactedTopic(const streampb::StreamConfiguration* cfg) {
  // A substring search is enough, since CleanupPolicy returns nothing but its four fixed texts.
  return CleanupPolicy(cfg).find("compact") != std::string::npos;
}

streampb::TimestampType EffectiveTimestampType(const streampb::DescribeStreamResponse& d) {
  const ConfigurationValue* v = Typed(d.has_configuration() ? &d.configuration() : nullptr,
                                      Key::TIMESTAMP_TYPE, ConfigurationValue::NOT_SET);
  if (!v) return d.timestamp_type();
  return static_cast<streampb::TimestampType>(v->int_value());
}

bool AllowEveryoneIfNoACLFound(const streampb::ClusterConfiguration* cfg) {
  const ConfigurationValue* v =
      Typed(cfg, ClusterKey::ALLOW_EVERYONE_IF_NO_ACL_FOUND, ConfigurationValue::NOT_SET);
  return v && v->bool_value();
}

bool ACLsEnabled(const streampb::ClusterConfiguration* cfg) {
  const ConfigurationValue* v = Typed(cfg, ClusterKey::ACLS_ENABLED, ConfigurationValue::NOT_SET);
  return v && v->bool_value();
}

bool ACLsEnabledForPipelines(const streampb::DescribeClusterResponse& d) {
  if (!d.has_configuration() || d.configuration().configuration().empty()) return false;
  auto it = d.configuration().configuration().find(ClusterKey::ACLS_ENABLED);
  // The type is not looked at: a NOT_SET entry with a true bool_value gives true here but false in
  // ACLsEnabled.
  return it != d.configuration().configuration().end() && it->second.bool_value();
}

}  // namespace vt::stream::pb
