#include "tavix/server/kafka_handler.h"

#include <algorithm>
#include <set>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/create_partitions_request.h"
#include "kafkaproto/generated/create_partitions_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/delete_topics_request.h"
#include "kafkaproto/generated/delete_topics_response.h"
#include "kafkaproto/generated/describe_cluster_request.h"
#include "kafkaproto/generated/describe_cluster_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/describe_groups_request.h"
#include "kafkaproto/generated/describe_groups_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/leave_group_request.h"
#include "kafkaproto/generated/leave_group_response.h"
#include "kafkaproto/generated/list_groups_request.h"
#include "kafkaproto/generated/list_groups_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "pkg/core/sprintf.h"
#include "pkg/kafka/utils/node_id.h"
#include "tavix/acls/acl_store.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/sasl/sasl_service.h"
#include "tavix/server/topic_config.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace tavix::server {
namespace {

using vt::core::Errorf;
using vt::core::Sprintf;

// Kafka error codes answered here.
constexpr int16_t kNone = 0;
constexpr int16_t kUnknownTopicOrPartition = 3;
constexpr int16_t kTopicAuthorizationFailed = 29;
constexpr int16_t kInvalidTopic = 17;
constexpr int16_t kUnknownServerError = -1;
constexpr int16_t kUnsupportedVersion = 35;
constexpr int16_t kTopicAlreadyExists = 36;
constexpr int16_t kInvalidPartitions = 37;
constexpr int16_t kInvalidReplicationFactor = 38;
constexpr int16_t kInvalidReplicaAssignment = 39;
constexpr int16_t kInvalidConfig = 40;
constexpr int16_t kInvalidRequest = 42;
constexpr int16_t kUnknownTopicID = 100;
constexpr int16_t kTransactionalIDNotFound = 105;

constexpr int32_t kMaxPartitions = 100000;
constexpr const char* kClusterResource = "kafka-cluster";

std::string Encode(const kafkaproto::Response& r) {
  std::string out;
  r.AppendTo(out);
  return out;
}

// Runs a service's answer to a decoded request and encodes it at the request's version.
template <class Req, class Fn>
Result<std::string> Answer(const kafkaproto::Request& decoded, int16_t version, Fn& fn) {
  auto ans = fn(static_cast<const Req&>(decoded));
  if (!ans.ok()) return ans.error();
  ans->SetVersion(version);
  return Encode(*ans);
}

int64_t NowNanos(ControlPlane& cp) { return cp.clock().WallNow().time_since_epoch().count(); }

// The leader of a partition: the brokers take the partitions of a topic in turn.
int32_t LeaderOf(const std::vector<Broker>& brokers, uint32_t stream_id, int32_t partition) {
  if (brokers.empty()) return -1;
  return brokers[(stream_id + static_cast<uint32_t>(partition)) % brokers.size()].node_id;
}

}  // namespace

const std::vector<ApiRange>& SupportedApis() {
  static const std::vector<ApiRange> apis = [] {
    std::vector<ApiRange> v;
    auto codec = [&](int16_t key, int16_t min = -1, int16_t max = -1) {
      auto r = kafkaproto::NewRequest(key);
      if (!r) return;
      v.push_back({key, min < 0 ? r->MinVersion() : min, max < 0 ? r->MaxVersion() : max});
    };
    codec(0, 3, 9);   // Produce: record batches of magic 2 only
    codec(1, 4, 13);  // Fetch: magic 2 batches, topic IDs from version 13
    codec(2);         // ListOffsets
    codec(3);         // Metadata
    codec(11);        // JoinGroup (served by the agent)
    codec(14);        // SyncGroup (served by the agent)
    codec(18);        // ApiVersions
    codec(19);        // CreateTopics
    codec(20);        // DeleteTopics
    codec(22);        // InitProducerId
    codec(32);        // DescribeConfigs
    codec(37);        // CreatePartitions
    codec(60);        // DescribeCluster
    codec(8, 0, 9);   // OffsetCommit
    codec(9, 0, 9);   // OffsetFetch
    codec(10, 0, 4);  // FindCoordinator
    codec(12, 0, 4);  // Heartbeat
    codec(13, 0, 5);  // LeaveGroup
    codec(15, 0, 5);  // DescribeGroups
    codec(16, 0, 4);  // ListGroups
    codec(42, 0, 2);  // DeleteGroups
    codec(47, 0, 0);  // OffsetDelete
    codec(17, 0, 1);  // SaslHandshake
    codec(36, 0, 2);  // SaslAuthenticate (answered through SASL_AUTH_REQUEST)
    codec(29, 0, 3);  // DescribeAcls
    codec(30, 0, 3);  // CreateAcls
    codec(31, 0, 3);  // DeleteAcls
    codec(50, 0, 0);  // DescribeUserScramCredentials
    codec(51, 0, 0);  // AlterUserScramCredentials
    std::sort(v.begin(), v.end(),
              [](const ApiRange& a, const ApiRange& b) { return a.key < b.key; });
    return v;
  }();
  return apis;
}

Result<std::string> KafkaHandler::Handle(const std::string& vci, const streampb::KafkaRequest& kr) {
  if (kr.key() < 0 || kr.key() > INT16_MAX || kr.version() < 0 || kr.version() > INT16_MAX) {
    return Error(Sprintf("invalid Kafka API key %d or version %d", kr.key(), kr.version()));
  }
  const int16_t key = static_cast<int16_t>(kr.key());
  const int16_t version = static_cast<int16_t>(kr.version());
  std::unique_ptr<kafkaproto::Request> decoded = kafkaproto::NewRequest(key);
  if (!decoded) return Error(Sprintf("unknown Kafka API key %d", key));
  const std::string_view name = kafkaproto::NameForKey(key);

  if (key == kafkaproto::ApiVersionsRequest::kKey && version > decoded->MaxVersion()) {
    // A client newer than us is told, at version 0, which versions exist.
    kafkaproto::ApiVersionsResponse resp;
    resp.SetVersion(0);
    resp.ErrorCode = kUnsupportedVersion;
    for (const auto& a : SupportedApis()) {
      kafkaproto::ApiVersionsResponse::ApiVersion k;
      k.ApiKey = a.key;
      k.MinVersion = a.min;
      k.MaxVersion = a.max;
      resp.ApiKeys.push_back(k);
    }
    return Encode(resp);
  }
  if (version < decoded->MinVersion() || version > decoded->MaxVersion()) {
    return Error(Sprintf("unsupported version %d of Kafka %s", version, name));
  }
  decoded->SetVersion(version);
  std::string_view body = kr.encoded_request();
  if (decoded->IsFlexible()) {
    // The forwarded bytes of a flexible request begin with the header's tagged fields.
    zolvane::kbin::Reader r(body);
    kafkaproto::UnknownTags ignored;
    kafkaproto::wire::ReadTags(
        r, [](uint32_t, zolvane::kbin::Reader&) { return false; }, ignored);
    if (!r.Ok()) return Error(Sprintf("malformed request header of Kafka %s", name));
    body = r.Src;
  }
  if (Error e = decoded->ReadFrom(body)) return Errorf("Kafka %s: %w", name, e);

  store::Store& st = cp_.store();
  auto brokers_or = cp_.LiveBrokers(vci);
  if (!brokers_or.ok()) return brokers_or.error();
  std::vector<Broker> brokers = std::move(*brokers_or);
  // The forwarding agent serves clients even before its first heartbeat has arrived.
  if (!kr.agent().id().empty()) {
    int32_t self = vt::kafka::utils::NewKafkaNodeIDFromAgentID(kr.agent().id()).Int32();
    bool known = std::any_of(brokers.begin(), brokers.end(),
                             [&](const Broker& b) { return b.node_id == self; });
    const std::string& local = kr.connection_local_address();
    size_t colon = local.rfind(':');
    if (!known && colon != std::string::npos) {
      Broker b;
      b.node_id = self;
      b.host = local.substr(0, colon);
      if (b.host.size() >= 2 && b.host.front() == '[' && b.host.back() == ']') {
        b.host = b.host.substr(1, b.host.size() - 2);
      }
      b.port = std::atoi(local.c_str() + colon + 1);
      b.rack = kr.agent().az();
      brokers.push_back(b);
      std::sort(brokers.begin(), brokers.end(),
                [](const Broker& a, const Broker& c) { return a.node_id < c.node_id; });
    }
  }

  const acls::Caller caller = acls::CallerOf(kr);
  // The agent forwards these requests unchecked, so the topic changes are authorized here.
  auto allowed = [&](acls::ResourceType type, const std::string& resource,
                     acls::Operation op) -> Result<bool> {
    if (cp_.acl() == nullptr) return true;
    return cp_.acl()->Authorize(vci, caller, type, resource, op);
  };
  // CREATE on the cluster covers every topic; else CREATE on the topic itself.
  std::optional<bool> may_create_any;
  auto may_create_topic = [&](const std::string& topic) -> Result<bool> {
    if (!may_create_any) {
      VT_ASSIGN_OR_RETURN(bool any, allowed(acls::ResourceType::kCluster, kClusterResource,
                                            acls::Operation::kCreate));
      may_create_any = any;
    }
    if (*may_create_any) return true;
    return allowed(acls::ResourceType::kTopic, topic, acls::Operation::kCreate);
  };
  switch (key) {
    case kafkaproto::ApiVersionsRequest::kKey: {
      kafkaproto::ApiVersionsResponse resp;
      resp.SetVersion(version);
      for (const auto& a : SupportedApis()) {
        kafkaproto::ApiVersionsResponse::ApiVersion k;
        k.ApiKey = a.key;
        k.MinVersion = a.min;
        k.MaxVersion = a.max;
        resp.ApiKeys.push_back(k);
      }
      return Encode(resp);
    }

    case kafkaproto::MetadataRequest::kKey: {
      auto& req = static_cast<kafkaproto::MetadataRequest&>(*decoded);
      kafkaproto::MetadataResponse resp;
      resp.SetVersion(version);
      for (const auto& b : brokers) {
        kafkaproto::MetadataResponse::MetadataResponseBroker mb;
        mb.NodeId = b.node_id;
        mb.Host = b.host;
        mb.Port = b.port;
        if (!b.rack.empty()) mb.Rack = b.rack;
        resp.Brokers.push_back(mb);
      }
      resp.ClusterId = vci;
      resp.ControllerId = brokers.empty() ? -1 : brokers.front().node_id;
      auto add_topic = [&](const store::StreamInfo& s) {
        kafkaproto::MetadataResponse::MetadataResponseTopic t;
        t.Name = s.name;
        t.TopicId = TopicIDForStream(s.stream_id);
        for (uint32_t p = 0; p < s.shard_count; ++p) {
          kafkaproto::MetadataResponse::MetadataResponsePartition mp;
          mp.PartitionIndex = static_cast<int32_t>(p);
          mp.LeaderId = LeaderOf(brokers, s.stream_id, static_cast<int32_t>(p));
          if (mp.LeaderId < 0) mp.ErrorCode = 5;  // LEADER_NOT_AVAILABLE: no live agent yet
          if (mp.LeaderId >= 0) {
            mp.ReplicaNodes.push_back(mp.LeaderId);
            mp.IsrNodes.push_back(mp.LeaderId);
          }
          t.Partitions.push_back(mp);
        }
        resp.Topics.push_back(std::move(t));
      };
      // Version 0 asks for every topic with an empty list; later versions with a null one.
      const bool all = !req.Topics.has_value() || (version == 0 && req.Topics->empty());
      if (all) {
        auto streams = st.ListStreams(vci);
        if (!streams.ok()) return streams.error();
        for (const auto& s : *streams) add_topic(s);
        return Encode(resp);
      }
      auto defaults = cp_.TopicDefaultsOf(vci);
      if (!defaults.ok()) return defaults.error();
      const bool may_create =
          defaults->auto_create_topics && (version < 4 || req.AllowAutoTopicCreation);
      std::map<std::string, std::string> auto_config;
      defaults->FillConfig(auto_config);
      for (const auto& want : *req.Topics) {
        std::optional<store::StreamInfo> found;
        if (want.Name.has_value()) {
          auto s = st.StreamByName(vci, *want.Name);
          if (!s.ok()) return s.error();
          found = *s;
          bool create = !found && may_create && !ValidateTopicName(*want.Name);
          if (create) {
            VT_ASSIGN_OR_RETURN(create, may_create_topic(*want.Name));
          }
          if (create) {
            auto created =
                st.CreateStream(vci, *want.Name, defaults->partitions, auto_config, NowNanos(cp_));
            if (created.ok()) {
              found = *created;
            } else if (auto again = st.StreamByName(vci, *want.Name); again.ok()) {
              found = *again;  // created meanwhile by another request
            }
          }
        } else if (auto sid = StreamForTopicID(want.TopicId)) {
          auto s = st.StreamByID(vci, *sid);
          if (!s.ok()) return s.error();
          if (s->has_value() && !(*s)->deleted) found = *s;
        }
        if (found) {
          add_topic(*found);
          continue;
        }
        kafkaproto::MetadataResponse::MetadataResponseTopic t;
        t.Name = want.Name;
        t.TopicId = want.TopicId;
        t.ErrorCode =
            want.Name.has_value()
                ? (ValidateTopicName(*want.Name) ? kInvalidTopic : kUnknownTopicOrPartition)
                : kUnknownTopicID;
        resp.Topics.push_back(std::move(t));
      }
      return Encode(resp);
    }

    case kafkaproto::CreateTopicsRequest::kKey: {
      auto& req = static_cast<kafkaproto::CreateTopicsRequest&>(*decoded);
      kafkaproto::CreateTopicsResponse resp;
      resp.SetVersion(version);
      auto defaults = cp_.TopicDefaultsOf(vci);
      if (!defaults.ok()) return defaults.error();
      std::set<std::string> seen;
      for (const auto& t : req.Topics) {
        kafkaproto::CreateTopicsResponse::CreatableTopicResult r;
        r.Name = t.Name;
        r.ErrorMessage = std::nullopt;
        auto fail = [&](int16_t code, std::string msg) {
          r.ErrorCode = code;
          r.ErrorMessage = std::move(msg);
          r.Configs = std::nullopt;
        };
        std::map<std::string, std::string> config;
        std::optional<std::string> bad_config;
        for (const auto& c : t.Configs) {
          if (!c.Value.has_value()) continue;
          if (auto bad = ValidateTopicConfig(c.Name, *c.Value)) {
            bad_config = *bad;
            break;
          }
          config[c.Name] = *c.Value;
        }
        defaults->FillConfig(config);
        int32_t partitions =
            t.NumPartitions == -1 ? static_cast<int32_t>(defaults->partitions) : t.NumPartitions;
        VT_ASSIGN_OR_RETURN(bool authorized, may_create_topic(t.Name));
        if (!seen.insert(t.Name).second) {
          fail(kInvalidRequest, "Duplicate topic name " + t.Name);
        } else if (!authorized) {
          fail(kTopicAuthorizationFailed, "Authorization failed.");
        } else if (auto bad = ValidateTopicName(t.Name)) {
          fail(kInvalidTopic, *bad);
        } else if (!t.Assignments.empty()) {
          fail(kInvalidReplicaAssignment, "Replica assignments are not supported");
        } else if (partitions <= 0 || partitions > kMaxPartitions) {
          fail(kInvalidPartitions, "Number of partitions must be larger than 0.");
        } else if (t.ReplicationFactor == 0 || t.ReplicationFactor < -1) {
          fail(kInvalidReplicationFactor,
               "Replication factor must be larger than 0, or -1 to use the default value.");
        } else if (bad_config) {
          fail(kInvalidConfig, *bad_config);
        } else {
          auto existing = st.StreamByName(vci, t.Name);
          if (!existing.ok()) return existing.error();
          if (existing->has_value()) {
            fail(kTopicAlreadyExists, "Topic '" + t.Name + "' already exists.");
          } else {
            uint32_t stream_id = 0;
            if (!req.validateOnly) {
              auto created = st.CreateStream(vci, t.Name, static_cast<uint32_t>(partitions), config,
                                             NowNanos(cp_));
              if (!created.ok()) {
                bool exists = vt::core::Is(created.error(), vt::core::Kind::kAlreadyExists);
                fail(exists ? kTopicAlreadyExists : kUnknownServerError, created.error().message());
              } else {
                stream_id = created->stream_id;
              }
            }
            if (r.ErrorCode == kNone) {
              if (stream_id != 0) r.TopicId = TopicIDForStream(stream_id);
              r.NumPartitions = partitions;
              r.ReplicationFactor = 1;
              r.Configs.emplace();
              for (const auto& e : TopicConfigEntries()) {
                kafkaproto::CreateTopicsResponse::CreatableTopicConfigs c;
                c.Name = std::string(e.name);
                auto it = config.find(c.Name);
                c.Value = it != config.end() ? it->second : std::string(e.default_value);
                c.ConfigSource = it != config.end() ? 1 : 5;
                r.Configs->push_back(std::move(c));
              }
            }
          }
        }
        resp.Topics.push_back(std::move(r));
      }
      return Encode(resp);
    }

    case kafkaproto::DeleteTopicsRequest::kKey: {
      auto& req = static_cast<kafkaproto::DeleteTopicsRequest&>(*decoded);
      kafkaproto::DeleteTopicsResponse resp;
      resp.SetVersion(version);
      std::vector<kafkaproto::DeleteTopicsRequest::DeleteTopicState> wanted = req.Topics;
      for (const auto& n : req.TopicNames) {
        kafkaproto::DeleteTopicsRequest::DeleteTopicState s;
        s.Name = n;
        wanted.push_back(s);
      }
      for (const auto& w : wanted) {
        kafkaproto::DeleteTopicsResponse::DeletableTopicResult r;
        r.Name = w.Name;
        r.TopicId = w.TopicId;
        std::optional<store::StreamInfo> found;
        if (w.Name.has_value()) {
          auto s = st.StreamByName(vci, *w.Name);
          if (!s.ok()) return s.error();
          found = *s;
        } else if (auto sid = StreamForTopicID(w.TopicId)) {
          auto s = st.StreamByID(vci, *sid);
          if (!s.ok()) return s.error();
          if (s->has_value() && !(*s)->deleted) found = *s;
        }
        bool authorized = true;
        if (w.Name.has_value() || found) {
          const std::string topic = found ? found->name : *w.Name;
          VT_ASSIGN_OR_RETURN(authorized,
                              allowed(acls::ResourceType::kTopic, topic, acls::Operation::kDelete));
        }
        if (!authorized) {
          r.ErrorCode = kTopicAuthorizationFailed;
          r.ErrorMessage = "Authorization failed.";
        } else if (!found) {
          r.ErrorCode = w.Name.has_value() ? kUnknownTopicOrPartition : kUnknownTopicID;
          r.ErrorMessage = "This server does not host this topic.";
        } else if (Error e = st.DeleteStream(vci, found->stream_id)) {
          r.ErrorCode = vt::core::Is(e, vt::core::Kind::kNotFound) ? kUnknownTopicOrPartition
                                                                   : kUnknownServerError;
          r.ErrorMessage = e.message();
        } else {
          r.Name = found->name;
          r.TopicId = TopicIDForStream(found->stream_id);
        }
        resp.Responses.push_back(std::move(r));
      }
      return Encode(resp);
    }

    case kafkaproto::CreatePartitionsRequest::kKey: {
      auto& req = static_cast<kafkaproto::CreatePartitionsRequest&>(*decoded);
      kafkaproto::CreatePartitionsResponse resp;
      resp.SetVersion(version);
      for (const auto& t : req.Topics) {
        kafkaproto::CreatePartitionsResponse::CreatePartitionsTopicResult r;
        r.Name = t.Name;
        auto s = st.StreamByName(vci, t.Name);
        if (!s.ok()) return s.error();
        VT_ASSIGN_OR_RETURN(bool authorized,
                            allowed(acls::ResourceType::kTopic, t.Name, acls::Operation::kAlter));
        if (!authorized) {
          r.ErrorCode = kTopicAuthorizationFailed;
          r.ErrorMessage = "Authorization failed.";
        } else if (!s->has_value()) {
          r.ErrorCode = kUnknownTopicOrPartition;
          r.ErrorMessage = "The topic '" + t.Name + "' does not exist.";
        } else if (t.Count <= static_cast<int32_t>((*s)->shard_count) || t.Count > kMaxPartitions) {
          r.ErrorCode = kInvalidPartitions;
          r.ErrorMessage = Sprintf(
              "Topic currently has %d partitions, which is higher than or equal to the requested "
              "%d.",
              (*s)->shard_count, t.Count);
        } else if (t.Assignments.has_value() && !t.Assignments->empty()) {
          r.ErrorCode = kInvalidReplicaAssignment;
          r.ErrorMessage = "Replica assignments are not supported";
        } else if (!req.ValidateOnly) {
          if (Error e = st.SetShardCount(vci, (*s)->stream_id, static_cast<uint32_t>(t.Count))) {
            r.ErrorCode = kInvalidPartitions;
            r.ErrorMessage = e.message();
          }
        }
        resp.Results.push_back(std::move(r));
      }
      return Encode(resp);
    }

    case kafkaproto::ListOffsetsRequest::kKey: {
      auto& req = static_cast<kafkaproto::ListOffsetsRequest&>(*decoded);
      kafkaproto::ListOffsetsResponse resp;
      resp.SetVersion(version);
      for (const auto& t : req.Topics) {
        kafkaproto::ListOffsetsResponse::ListOffsetsTopicResponse tr;
        tr.Name = t.Name;
        auto s = st.StreamByName(vci, t.Name);
        if (!s.ok()) return s.error();
        for (const auto& p : t.Partitions) {
          kafkaproto::ListOffsetsResponse::ListOffsetsPartitionResponse pr;
          pr.PartitionIndex = p.PartitionIndex;
          if (!s->has_value() || p.PartitionIndex < 0 ||
              static_cast<uint32_t>(p.PartitionIndex) >= (*s)->shard_count) {
            pr.ErrorCode = kUnknownTopicOrPartition;
            tr.Partitions.push_back(pr);
            continue;
          }
          const uint32_t sid = (*s)->stream_id;
          const uint32_t shard = static_cast<uint32_t>(p.PartitionIndex);
          auto off = st.Offsets(sid, shard);
          if (!off.ok()) return off.error();
          int64_t offset = -1, ts = -1;
          if (p.Timestamp == -1) {  // latest
            offset = static_cast<int64_t>(off->next_offset);
          } else if (p.Timestamp == -2) {  // earliest
            offset = static_cast<int64_t>(off->first_offset);
          } else if (p.Timestamp == -3) {  // the record with the largest time: the last committed
            if (!off->empty()) {
              offset = static_cast<int64_t>(off->next_offset) - 1;
              ts = off->last_timestamp_nanos / 1'000'000;
            }
          } else if (p.Timestamp >= 0) {
            auto at = st.OffsetForTimestamp(sid, shard, p.Timestamp * 1'000'000);
            if (!at.ok()) return at.error();
            if (at->has_value()) {
              offset = static_cast<int64_t>(**at);
              ts = p.Timestamp;
            }
          } else {
            pr.ErrorCode = kInvalidRequest;
          }
          if (version == 0 && pr.ErrorCode == kNone) {
            if (offset >= 0 && p.MaxNumOffsets > 0) pr.OldStyleOffsets.push_back(offset);
          } else {
            pr.Offset = offset;
            pr.Timestamp = ts;
          }
          tr.Partitions.push_back(pr);
        }
        resp.Topics.push_back(std::move(tr));
      }
      return Encode(resp);
    }

    case kafkaproto::DescribeConfigsRequest::kKey: {
      auto& req = static_cast<kafkaproto::DescribeConfigsRequest&>(*decoded);
      kafkaproto::DescribeConfigsResponse resp;
      resp.SetVersion(version);
      for (const auto& res : req.Resources) {
        kafkaproto::DescribeConfigsResponse::DescribeConfigsResult r;
        r.ResourceType = res.ResourceType;
        r.ResourceName = res.ResourceName;
        r.ErrorMessage = std::nullopt;
        if (res.ResourceType == 2) {  // topic
          auto s = st.StreamByName(vci, res.ResourceName);
          if (!s.ok()) return s.error();
          if (!s->has_value()) {
            r.ErrorCode = kUnknownTopicOrPartition;
            r.ErrorMessage = "Topic " + res.ResourceName + " does not exist";
          } else {
            for (const auto& e : TopicConfigEntries()) {
              if (res.ConfigurationKeys.has_value() && !res.ConfigurationKeys->empty() &&
                  std::find(res.ConfigurationKeys->begin(), res.ConfigurationKeys->end(), e.name) ==
                      res.ConfigurationKeys->end()) {
                continue;
              }
              kafkaproto::DescribeConfigsResponse::DescribeConfigsResourceResult c;
              c.Name = std::string(e.name);
              auto it = (*s)->config.find(c.Name);
              const bool set = it != (*s)->config.end();
              c.Value = set ? it->second : std::string(e.default_value);
              c.IsDefault = !set;
              c.ConfigSource = set ? 1 : 5;  // DYNAMIC_TOPIC_CONFIG or DEFAULT_CONFIG
              c.ConfigType = e.type;
              c.Documentation = std::nullopt;
              r.Configs.push_back(std::move(c));
            }
          }
        } else if (res.ResourceType == 4) {  // broker: nothing is configurable per broker
        } else {
          r.ErrorCode = kInvalidRequest;
          r.ErrorMessage = Sprintf("unsupported resource type %d", res.ResourceType);
        }
        resp.Results.push_back(std::move(r));
      }
      return Encode(resp);
    }

    case kafkaproto::InitProducerIdRequest::kKey: {
      auto& req = static_cast<kafkaproto::InitProducerIdRequest&>(*decoded);
      kafkaproto::InitProducerIdResponse resp;
      resp.SetVersion(version);
      if (req.TransactionalId.has_value() && !req.TransactionalId->empty()) {
        resp.ErrorCode = kTransactionalIDNotFound;  // transactions are not served
        return Encode(resp);
      }
      if (req.ProducerId >= 0 && req.ProducerEpoch >= 0 && req.ProducerEpoch < INT16_MAX) {
        // An idempotent producer bumping its epoch keeps its ID.
        resp.ProducerId = req.ProducerId;
        resp.ProducerEpoch = static_cast<int16_t>(req.ProducerEpoch + 1);
        return Encode(resp);
      }
      auto id = st.InitProducerID();
      if (!id.ok()) return id.error();
      resp.ProducerId = id->first;
      resp.ProducerEpoch = id->second;
      return Encode(resp);
    }

    case kafkaproto::DescribeClusterRequest::kKey: {
      auto& req = static_cast<kafkaproto::DescribeClusterRequest&>(*decoded);
      kafkaproto::DescribeClusterResponse resp;
      resp.SetVersion(version);
      if (req.EndpointType != 1) {
        resp.ErrorCode = kUnsupportedVersion;
        resp.ErrorMessage = "only broker endpoints are described";
        return Encode(resp);
      }
      resp.ClusterId = vci;
      resp.ControllerId = brokers.empty() ? -1 : brokers.front().node_id;
      for (const auto& b : brokers) {
        kafkaproto::DescribeClusterResponse::DescribeClusterBroker db;
        db.BrokerId = b.node_id;
        db.Host = b.host;
        db.Port = b.port;
        if (!b.rack.empty()) db.Rack = b.rack;
        resp.Brokers.push_back(db);
      }
      return Encode(resp);
    }

    // Consumer groups, SASL credentials and ACLs, authorized against the caller the agent names.
    case kafkaproto::OffsetCommitRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::OffsetCommitRequest& r) {
          return svc->OffsetCommit(vci, caller, r);
        };
        return Answer<kafkaproto::OffsetCommitRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::OffsetFetchRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::OffsetFetchRequest& r) {
          return svc->OffsetFetch(vci, caller, r);
        };
        return Answer<kafkaproto::OffsetFetchRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::FindCoordinatorRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::FindCoordinatorRequest& r) {
          return svc->FindCoordinator(vci, caller, kr, r);
        };
        return Answer<kafkaproto::FindCoordinatorRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::HeartbeatRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::HeartbeatRequest& r) {
          return svc->Heartbeat(vci, caller, r);
        };
        return Answer<kafkaproto::HeartbeatRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::LeaveGroupRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::LeaveGroupRequest& r) {
          return svc->LeaveGroup(vci, caller, r);
        };
        return Answer<kafkaproto::LeaveGroupRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DescribeGroupsRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::DescribeGroupsRequest& r) {
          return svc->DescribeGroups(vci, caller, r);
        };
        return Answer<kafkaproto::DescribeGroupsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::ListGroupsRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::ListGroupsRequest& r) {
          return svc->ListGroups(vci, caller, r);
        };
        return Answer<kafkaproto::ListGroupsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DeleteGroupsRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::DeleteGroupsRequest& r) {
          return svc->DeleteGroups(vci, caller, r);
        };
        return Answer<kafkaproto::DeleteGroupsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::OffsetDeleteRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::OffsetDeleteRequest& r) {
          return svc->OffsetDelete(vci, caller, r);
        };
        return Answer<kafkaproto::OffsetDeleteRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DescribeUserScramCredentialsRequest::kKey:
      if (auto* svc = cp_.sasl()) {
        auto fn = [&](const kafkaproto::DescribeUserScramCredentialsRequest& r) {
          return svc->DescribeUserScramCredentials(vci, caller, r);
        };
        return Answer<kafkaproto::DescribeUserScramCredentialsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::AlterUserScramCredentialsRequest::kKey:
      if (auto* svc = cp_.sasl()) {
        auto fn = [&](const kafkaproto::AlterUserScramCredentialsRequest& r) {
          return svc->AlterUserScramCredentials(vci, caller, r);
        };
        return Answer<kafkaproto::AlterUserScramCredentialsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DescribeAclsRequest::kKey:
      if (auto* svc = cp_.acl()) {
        auto fn = [&](const kafkaproto::DescribeAclsRequest& r) {
          return svc->DescribeAcls(vci, caller, r);
        };
        return Answer<kafkaproto::DescribeAclsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::CreateAclsRequest::kKey:
      if (auto* svc = cp_.acl()) {
        auto fn = [&](const kafkaproto::CreateAclsRequest& r) {
          return svc->CreateAcls(vci, caller, r);
        };
        return Answer<kafkaproto::CreateAclsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DeleteAclsRequest::kKey:
      if (auto* svc = cp_.acl()) {
        auto fn = [&](const kafkaproto::DeleteAclsRequest& r) {
          return svc->DeleteAcls(vci, caller, r);
        };
        return Answer<kafkaproto::DeleteAclsRequest>(*decoded, version, fn);
      }
      break;

    case kafkaproto::SaslHandshakeRequest::kKey: {
      if (!cp_.sasl()) break;
      auto resp = cp_.sasl()->Handshake(static_cast<kafkaproto::SaslHandshakeRequest&>(*decoded));
      resp.SetVersion(version);
      return Encode(resp);
    }

    default:
      break;
  }
  return Error(Sprintf("Kafka %s (key %d) is not served by the local control plane", name, key));
}

}  // namespace tavix::server
