// Changes to topic settings (AlterConfigs, IncrementalAlterConfigs) and the log directories a
// broker reports (DescribeLogDirs: none, since records live in the bucket).

#include <algorithm>
#include <mutex>

#include "kafkaproto/generated/alter_configs_request.h"
#include "kafkaproto/generated/alter_configs_response.h"
#include "kafkaproto/generated/describe_log_dirs_request.h"
#include "kafkaproto/generated/describe_log_dirs_response.h"
#include "kafkaproto/generated/incremental_alter_configs_request.h"
#include "kafkaproto/generated/incremental_alter_configs_response.h"
#include "pkg/core/sprintf.h"
#include "tavix/server/forwarded_call.h"
#include "tavix/server/topic_config.h"

namespace tavix::server {
namespace {

using vt::core::Sprintf;

// The operations of IncrementalAlterConfigs; AlterConfigs only sets.
enum ConfigOp : int8_t { kSet = 0, kDelete = 1, kAppend = 2, kSubtract = 3 };

// The common form of both alter requests, so that AlterResource handles them alike. An absent
// value is a null on the wire, which is not the same as an empty string.
struct ConfigChange {
  std::string name;
  int8_t op = kSet;
  std::optional<std::string> value;
};

// The answer for one resource, success by default. It is kept apart from Error: an outcome goes
// into that resource's entry and the loop continues, while an Error ends the whole request.
struct ResourceOutcome {
  int16_t code = kNone;
  std::optional<std::string> message;
};

ResourceOutcome Fail(int16_t code, std::string message) { return {code, std::move(message)}; }

// Empty items are dropped and spaces kept: "a,,b," gives "a" and "b", and "a, b" gives "a" and "
// b". The loop ends because the last pass sets start to size + 1; an empty string takes one pass
// and yields no items.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The separator depends on whether out is still empty, which works because SplitList never yields
// an empty item.
std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out.push_back(',');
    out += i;
  }
  return out;
}

// Applies one change to a topic's settings; a refusal is the resource's answer.
std::optional<ResourceOutcome> Apply(const ConfigChange& ch,
                                     std::map<std::string, std::string>& config) {
  // The name is looked up before the operation is considered, so even deleting an unknown setting
  // is refused.
  const TopicConfigEntry* e = FindTopicConfig(ch.name);
  if (e == nullptr) return Fail(kInvalidConfig, "Unknown topic config name: " + ch.name);
  switch (ch.op) {
    case kDelete:
      // Only removes the entry; AlterResource later puts the cluster's default in its place. There
      // is no new value to validate, hence the early return.
      config.erase(ch.name);
      return std::nullopt;
    case kSet:
      if (!ch.value) return Fail(kInvalidConfig, "Null value not supported for : " + ch.name);
      config[ch.name] = *ch.value;
      break;
    case kAppend:
    case kSubtract: {
      // Only entries of type 7 are edited as comma-separated lists; for the others append and
      // subtract have no meaning and are refused.
      if (e->type != 7) {
        return Fail(kInvalidConfig, Sprintf("Config value %s is not allowed for config key: %s",
                                            ch.op == kAppend ? "append" : "subtract", ch.name));
      }
      auto it = config.find(ch.name);
      // A setting the topic does not hold is edited from its table default. With "a,b" in place,
      // appending "b,c" gives "a,b,c", as items already present are skipped, and subtracting "a,x"
      // gives "b", as absent items are ignored.
      std::vector<std::string> items =
          SplitList(it != config.end() ? it->second : std::string(e->default_value));
      for (const auto& v : SplitList(ch.value.value_or(""))) {
        auto pos = std::find(items.begin(), items.end(), v);
        if (ch.op == kAppend && pos == items.end()) items.push_back(v);
        if (ch.op == kSubtract && pos != items.end()) items.erase(pos);
      }
      config[ch.name] = JoinList(items);
      break;
    }
    default:
      return Fail(kInvalidRequest, Sprintf("unknown config operation %d", int{ch.op}));
  }
  // The check sees the final value, so an edited list is validated as a whole. Both paths that
  // reach here have written the entry, so the lookup inserts nothing new. A refused value stays in
  // the map, which the caller then discards.
  if (auto bad = ValidateTopicConfig(ch.name, config[ch.name])) return Fail(kInvalidConfig, *bad);
  return std::nullopt;
}

// One resource of an alter request. `replace` drops the settings the request does not name
// (AlterConfigs); otherwise only the named settings change.
Result<ResourceOutcome> AlterResource(ForwardedCall& c, int8_t type, const std::string& name,
                                      const std::vector<ConfigChange>& changes, bool replace,
                                      bool validate_only) {
  if (type == 4) {
    return Fail(kInvalidRequest,
                "broker configurations cannot be changed: brokers are stateless agents");
  }
  if (type != 2) return Fail(kInvalidRequest, Sprintf("unsupported resource type %d", int{type}));
  VT_ASSIGN_OR_RETURN(bool allowed,
                      c.Allowed(acls::ResourceType::kTopic, name, acls::Operation::kAlterConfigs));
  // Authorization comes before the lookup, so a caller without the right gets the same answer
  // whether or not the topic exists.
  if (!allowed) return Fail(kTopicAuthorizationFailed, "Topic authorization failed.");
  // Held from the read of the settings to their write, because SetStreamConfig is given the whole
  // map. Without it, two requests could start from the same settings and the later write would
  // undo the earlier one.
  std::lock_guard lock(c.cp.topic_config_mu());
  VT_ASSIGN_OR_RETURN(std::optional<store::StreamInfo> s, c.cp.store().StreamByName(c.vci, name));
  if (!s) return Fail(kUnknownTopicOrPartition, "Topic " + name + " does not exist");
  std::map<std::string, std::string> config =
      replace ? std::map<std::string, std::string>{} : s->config;
  for (const auto& ch : changes) {
    if (replace && !ch.value) continue;  // a null value leaves the setting at its default
    // The first refusal ends the resource with nothing stored, not even the changes before it,
    // since config is a local copy.
    if (auto refused = Apply(ch, config)) return *refused;
  }
  // A setting that the change removes is back where a topic created now without it would stand:
  // at the cluster's default. Settings the topic never held stay as they are.
  VT_ASSIGN_OR_RETURN(TopicDefaults defaults, c.cp.TopicDefaultsOf(c.vci));
  std::map<std::string, std::string> fresh;
  defaults.FillConfig(fresh);
  for (const auto& [key, value] : fresh) {
    // If the topic held retention.ms=1000, the request deletes it and the defaults say 5000, the
    // topic ends with 5000. A default for a key the topic never held is not added, and a removed
    // key without a default stays removed.
    if (s->config.count(key) != 0 && config.count(key) == 0) config[key] = value;
  }
  // A dry run has passed every check above, including authorization and the topic's existence;
  // only the write is left out.
  if (validate_only) return ResourceOutcome{};
  if (Error e = c.cp.store().SetStreamConfig(c.vci, s->stream_id, std::move(config))) {
    // A topic gone by the time of the write gets the same answer as one the lookup did not find,
    // so the other resources are still handled.
    if (vt::core::Is(e, vt::core::Kind::kNotFound)) {
      return Fail(kUnknownTopicOrPartition, "Topic " + name + " does not exist");
    }
    return e;
  }
  return ResourceOutcome{};
}

}  // namespace

// Resources are altered one after another and answered in request order. They do not form a
// transaction: a change already stored stays when a later resource is refused.
Result<std::string> ServeAlterConfigs(ForwardedCall& c, const kafkaproto::Request& request) {
  const auto& req = static_cast<const kafkaproto::AlterConfigsRequest&>(request);
  kafkaproto::AlterConfigsResponse resp;
  resp.SetVersion(c.version);
  for (const auto& res : req.Resources) {
    std::vector<ConfigChange> changes;
    for (const auto& cfg : res.Configs) changes.push_back({cfg.Name, kSet, cfg.Value});
    VT_ASSIGN_OR_RETURN(ResourceOutcome out, AlterResource(c, res.ResourceType, res.ResourceName,
                                                           changes, true, req.ValidateOnly));
    kafkaproto::AlterConfigsResponse::AlterConfigsResourceResponse r;
    r.ErrorCode = out.code;
    r.ErrorMessage = out.message;
    r.ResourceType = res.ResourceType;
    r.ResourceName = res.ResourceName;
    resp.Responses.push_back(std::move(r));
  }
  return Encode(resp);
}

Result<std::string> ServeIncrementalAlterConfigs(ForwardedCall& c,
                                                 const kafkaproto::Request& request) {
  const auto& req = static_cast<const kafkaproto::IncrementalAlterConfigsRequest&>(request);
  kafkaproto::IncrementalAlterConfigsResponse resp;
  resp.SetVersion(c.version);
  for (const auto& res : req.Resources) {
    std::vector<ConfigChange> changes;
    for (const auto& cfg : res.Configs) {
      // The operation byte is passed on as received; Apply refuses values outside ConfigOp.
      changes.push_back({cfg.Name, cfg.ConfigOperation, cfg.Value});
    }
    VT_ASSIGN_OR_RETURN(ResourceOutcome out, AlterResource(c, res.ResourceType, res.ResourceName,
                                                           changes, false, req.ValidateOnly));
    kafkaproto::IncrementalAlterConfigsResponse::AlterConfigsResourceResponse r;
    r.ErrorCode = out.code;
    r.ErrorMessage = out.message;
    r.ResourceType = res.ResourceType;
    r.ResourceName = res.ResourceName;
    resp.Responses.push_back(std::move(r));
  }
  return Encode(resp);
}

Result<std::string> ServeDescribeLogDirs(ForwardedCall& c, const kafkaproto::Request&) {
  kafkaproto::DescribeLogDirsResponse resp;
  resp.SetVersion(c.version);
  resp.ErrorCode = kNone;
  return Encode(resp);
}

}  // namespace tavix::server
