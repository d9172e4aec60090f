// The forwarded topic APIs: Metadata (creating topics on request), CreateTopics, DeleteTopics,
// CreatePartitions, ListOffsets and DescribeConfigs. The agent forwards them unchecked, so each
// checks the caller's ACLs as Kafka does: DESCRIBE to see a topic, CREATE, DELETE and ALTER to
// change one, DESCRIBE_CONFIGS to read its settings.

#include <map>
#include <set>

#include "kafkaproto/generated/create_partitions_request.h"
#include "kafkaproto/generated/create_partitions_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/delete_topics_request.h"
#include "kafkaproto/generated/delete_topics_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "pkg/core/sprintf.h"
#include "tavix/server/forwarded_call.h"
#include "tavix/server/topic_config.h"

namespace tavix::server {

using vt::core::Sprintf;

// Fills in the brokers first, then either lists every topic the caller may describe or answers the
// named ones in request order. A refusal or an unknown topic becomes an error code on that topic's
// entry, while a failed ACL or store lookup ends the whole call.
Result<std::string> ServeMetadata(ForwardedCall& c, const kafkaproto::Request& request) {
  store::Store& st = c.cp.store();
  const auto& req = static_cast<const kafkaproto::MetadataRequest&>(request);
  kafkaproto::MetadataResponse resp;
  resp.SetVersion(c.version);
  for (const auto& b : c.brokers) {
    kafkaproto::MetadataResponse::MetadataResponseBroker mb;
    mb.NodeId = b.node_id;
    mb.Host = b.host;
    mb.Port = b.port;
    if (!b.rack.empty()) mb.Rack = b.rack;
    resp.Brokers.push_back(mb);
  }
  resp.ClusterId = c.vci;
  // The first broker in the list stands as controller, and -1 tells the client there is none when
  // the list is empty.
  resp.ControllerId = c.brokers.empty() ? -1 : c.brokers.front().node_id;
  // Appends one found topic with all its partitions. Callers must have checked DESCRIBE
  // beforehand, since nothing is checked here.
  auto add_topic = [&](const store::StreamInfo& s) {
    kafkaproto::MetadataResponse::MetadataResponseTopic t;
    t.Name = s.name;
    t.TopicId = TopicIDForStream(s.stream_id);
    for (uint32_t p = 0; p < s.shard_count; ++p) {
      kafkaproto::MetadataResponse::MetadataResponsePartition mp;
      mp.PartitionIndex = static_cast<int32_t>(p);
      mp.LeaderId = LeaderOf(c.brokers, s.stream_id, static_cast<int32_t>(p));
      // A partition without a leader stays in the answer, with empty replica and in-sync lists, so
      // the client still sees the full partition count.
      if (mp.LeaderId < 0) mp.ErrorCode = kLeaderNotAvailable;  // no live agent yet
      if (mp.LeaderId >= 0) {
        // The leader is the only replica reported, so both lists hold just that one node.
        mp.ReplicaNodes.push_back(mp.LeaderId);
        mp.IsrNodes.push_back(mp.LeaderId);
      }
      t.Partitions.push_back(mp);
    }
    resp.Topics.push_back(std::move(t));
  };
  // Version 0 asks for every topic with an empty list; later versions with a null one. The
  // listing leaves out the topics the caller may not describe.
  const bool all = !req.Topics.has_value() || (c.version == 0 && req.Topics->empty());
  if (all) {
    auto streams = st.ListStreams(c.vci);
    if (!streams.ok()) return streams.error();
    for (const auto& s : *streams) {
      VT_ASSIGN_OR_RETURN(
          bool visible, c.Allowed(acls::ResourceType::kTopic, s.name, acls::Operation::kDescribe));
      if (visible) add_topic(s);
    }
    return Encode(resp);
  }
  auto defaults = c.cp.TopicDefaultsOf(c.vci);
  if (!defaults.ok()) return defaults.error();
  // Creation needs the cluster's default and the request to agree. The request has had its own
  // flag since version 4, so older versions count as agreeing.
  const bool may_create =
      defaults->auto_create_topics && (c.version < 4 || req.AllowAutoTopicCreation);
  std::map<std::string, std::string> auto_config;
  // Filled once and shared by every topic this request creates, as a Metadata request carries no
  // settings of its own.
  defaults->FillConfig(auto_config);
  // Echoes only the name and ID the caller sent. For a lookup by ID the name therefore stays null,
  // and the refusal does not reveal it.
  auto refuse = [&](const kafkaproto::MetadataRequest::MetadataRequestTopic& want) {
    kafkaproto::MetadataResponse::MetadataResponseTopic t;
    t.Name = want.Name;
    t.TopicId = want.TopicId;
    t.ErrorCode = kTopicAuthorizationFailed;
    resp.Topics.push_back(std::move(t));
  };
  // A topic named more than once is answered once, as Kafka does: repeating a name costs the
  // caller a few bytes and would otherwise cost the answer the topic's every partition again.
  std::set<std::string> named;
  std::set<kafkaproto::Uuid> by_id;
  // Topics has a value here, because a null list was answered above. From version 1 on an empty
  // list runs no iteration, and the answer holds the brokers alone.
  for (const auto& want : *req.Topics) {
    // An entry with a name is tracked by name and its ID is ignored; one without is tracked by ID.
    // The two sets are separate, so a topic asked for once by name and once by ID is answered
    // twice.
    if (want.Name.has_value() ? !named.insert(*want.Name).second
                              : !by_id.insert(want.TopicId).second) {
      continue;
    }
    std::optional<store::StreamInfo> found;
    if (want.Name.has_value()) {
      // Whether a topic exists is told only to callers who may describe it.
      VT_ASSIGN_OR_RETURN(bool visible, c.Allowed(acls::ResourceType::kTopic, *want.Name,
                                                  acls::Operation::kDescribe));
      if (!visible) {
        refuse(want);
        continue;
      }
      auto s = st.StreamByName(c.vci, *want.Name);
      if (!s.ok()) return s.error();
      found = *s;
      // ValidateTopicName returns a message for a bad name and nothing for a good one, so the
      // negation means the name is valid.
      bool create = !found && may_create && !ValidateTopicName(*want.Name);
      if (create) {
        // Asked only when the topic is missing and could otherwise be created. A refusal leaves
        // found empty, so the caller gets kUnknownTopicOrPartition rather than an authorization
        // error.
        VT_ASSIGN_OR_RETURN(create, c.MayCreateTopic(*want.Name));
      }
      if (create) {
        // A failed creation is not reported as such: the name is looked up again, and if it is
        // still absent the topic is answered as unknown below.
        auto created =
            st.CreateStream(c.vci, *want.Name, defaults->partitions, auto_config, c.NowNanos());
        if (created.ok()) {
          found = *created;
        } else if (auto again = st.StreamByName(c.vci, *want.Name); again.ok()) {
          found = *again;  // created meanwhile by another request
        }
      }
    } else if (auto sid = StreamForTopicID(want.TopicId)) {
      auto s = st.StreamByID(c.vci, *sid);
      if (!s.ok()) return s.error();
      // A lookup by ID can return a stream marked deleted, which must count as not found.
      if (s->has_value() && !(*s)->deleted) {
        // ACLs are kept by topic name, so an ID has to be resolved to its stream before the caller
        // can be checked.
        VT_ASSIGN_OR_RETURN(bool visible, c.Allowed(acls::ResourceType::kTopic, (*s)->name,
                                                    acls::Operation::kDescribe));
        if (!visible) {
          refuse(want);
          continue;
        }
        found = *s;
      }
    }
    if (found) {
      add_topic(*found);
      continue;
    }
    kafkaproto::MetadataResponse::MetadataResponseTopic t;
    t.Name = want.Name;
    t.TopicId = want.TopicId;
    // Three outcomes remain: a malformed name gives kInvalidTopic, a well-formed but absent one
    // kUnknownTopicOrPartition, and an ID that led to no live stream kUnknownTopicID.
    t.ErrorCode = want.Name.has_value()
                      ? (ValidateTopicName(*want.Name) ? kInvalidTopic : kUnknownTopicOrPartition)
                      : kUnknownTopicID;
    resp.Topics.push_back(std::move(t));
  }
  return Encode(resp);
}

// Gives each topic its own result, in request order. The checks form one chain, so a topic with
// several problems reports the first in that order, and nothing is written to the store until all
// have passed.
Result<std::string> ServeCreateTopics(ForwardedCall& c, const kafkaproto::Request& request) {
  store::Store& st = c.cp.store();
  const auto& req = static_cast<const kafkaproto::CreateTopicsRequest&>(request);
  kafkaproto::CreateTopicsResponse resp;
  resp.SetVersion(c.version);
  auto defaults = c.cp.TopicDefaultsOf(c.vci);
  if (!defaults.ok()) return defaults.error();
  std::set<std::string> seen;
  for (const auto& t : req.Topics) {
    kafkaproto::CreateTopicsResponse::CreatableTopicResult r;
    r.Name = t.Name;
    r.ErrorMessage = std::nullopt;
    // Clears Configs as well, so a failed topic carries null settings instead of an empty list.
    auto fail = [&](int16_t code, std::string msg) {
      r.ErrorCode = code;
      r.ErrorMessage = std::move(msg);
      r.Configs = std::nullopt;
    };
    std::map<std::string, std::string> config;
    std::optional<std::string> bad_config;
    // Inside this loop c is a setting and hides the call context. An entry with a null value is
    // skipped as if it had not been sent, and when a name is repeated the last value stays. The
    // first bad setting stops the loop, but it is only reported once the checks before it in the
    // chain have passed.
    for (const auto& c : t.Configs) {
      if (!c.Value.has_value()) continue;
      if (auto bad = ValidateTopicConfig(c.Name, *c.Value)) {
        bad_config = *bad;
        break;
      }
      config[c.Name] = *c.Value;
    }
    defaults->FillConfig(config);
    // A count of -1 asks for the default: with a default of 3, -1 becomes 3, while 0 stays 0 and
    // is refused below.
    int32_t partitions =
        t.NumPartitions == -1 ? static_cast<int32_t>(defaults->partitions) : t.NumPartitions;
    VT_ASSIGN_OR_RETURN(bool authorized, c.MayCreateTopic(t.Name));
    // Only the repetitions are refused. For the names a, b, a the first a goes through the checks
    // as usual and the last gets kInvalidRequest.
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
      // Any positive factor passes, as does -1, but the number is not used: a request for 3 is
      // answered with a ReplicationFactor of 1.
      fail(kInvalidReplicationFactor,
           "Replication factor must be larger than 0, or -1 to use the default value.");
    } else if (bad_config) {
      fail(kInvalidConfig, *bad_config);
    } else {
      auto existing = st.StreamByName(c.vci, t.Name);
      if (!existing.ok()) return existing.error();
      if (existing->has_value()) {
        fail(kTopicAlreadyExists, "Topic '" + t.Name + "' already exists.");
      } else {
        uint32_t stream_id = 0;
        // With validateOnly the checks and the lookup above have still run, so the caller learns
        // of errors, but nothing is created and stream_id stays 0.
        if (!req.validateOnly) {
          auto created = st.CreateStream(c.vci, t.Name, static_cast<uint32_t>(partitions), config,
                                         c.NowNanos());
          if (!created.ok()) {
            // The name was free at the lookup above, so this kind of error means another request
            // created the topic in between. It gets the same code as a topic found at the lookup.
            bool exists = vt::core::Is(created.error(), vt::core::Kind::kAlreadyExists);
            fail(exists ? kTopicAlreadyExists : kUnknownServerError, created.error().message());
          } else {
            stream_id = created->stream_id;
          }
        }
        // The creation just above may have called fail, so success has to be tested again before
        // the result is filled in.
        if (r.ErrorCode == kNone) {
          // A zero stream_id means nothing was created, so a validation-only answer carries no
          // topic ID.
          if (stream_id != 0) r.TopicId = TopicIDForStream(stream_id);
          r.NumPartitions = partitions;
          r.ReplicationFactor = 1;
          // Makes the list present, since a null Configs is what a failed topic returns.
          r.Configs.emplace();
          for (const auto& e : TopicConfigEntries()) {
            kafkaproto::CreateTopicsResponse::CreatableTopicConfigs c;
            c.Name = std::string(e.name);
            auto it = config.find(c.Name);
            c.Value = it != config.end() ? it->second : std::string(e.default_value);
            // Uses the numbers ServeDescribeConfigs uses: 1 for a topic setting, 5 for the
            // built-in default. Whatever is in config counts as 1, including entries that
            // FillConfig put there.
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

// Resolves each entry to a live stream, checks DELETE on its name, then deletes it. Each entry has
// its own result, so a refused or unknown topic does not stop the others.
Result<std::string> ServeDeleteTopics(ForwardedCall& c, const kafkaproto::Request& request) {
  store::Store& st = c.cp.store();
  const auto& req = static_cast<const kafkaproto::DeleteTopicsRequest&>(request);
  kafkaproto::DeleteTopicsResponse resp;
  resp.SetVersion(c.version);
  // Newer versions send Topics, by name or ID, and older ones send TopicNames. Both go into one
  // list so that a single loop serves every version.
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
      auto s = st.StreamByName(c.vci, *w.Name);
      if (!s.ok()) return s.error();
      found = *s;
    } else if (auto sid = StreamForTopicID(w.TopicId)) {
      auto s = st.StreamByID(c.vci, *sid);
      if (!s.ok()) return s.error();
      if (s->has_value() && !(*s)->deleted) found = *s;
    }
    // Stays true only when an ID led to no stream. There is then no name to check, and the entry
    // is answered with kUnknownTopicID.
    bool authorized = true;
    if (w.Name.has_value() || found) {
      // A name is checked even when no such topic exists, so a caller without DELETE gets the same
      // refusal either way and cannot learn which names are taken.
      const std::string topic = found ? found->name : *w.Name;
      VT_ASSIGN_OR_RETURN(authorized,
                          c.Allowed(acls::ResourceType::kTopic, topic, acls::Operation::kDelete));
    }
    if (!authorized) {
      r.ErrorCode = kTopicAuthorizationFailed;
      r.ErrorMessage = "Authorization failed.";
    } else if (!found) {
      r.ErrorCode = w.Name.has_value() ? kUnknownTopicOrPartition : kUnknownTopicID;
      r.ErrorMessage = "This server does not host this topic.";
    } else if (Error e = st.DeleteStream(c.vci, found->stream_id)) {
      // The stream was there at the lookup, so kNotFound means it was deleted in between, and the
      // caller is told the topic is unknown.
      r.ErrorCode = vt::core::Is(e, vt::core::Kind::kNotFound) ? kUnknownTopicOrPartition
                                                               : kUnknownServerError;
      r.ErrorMessage = e.message();
    } else {
      // Name and ID are both filled in only after a successful deletion. Until then the result
      // echoes what the caller sent, so a refusal by ID does not give away the name.
      r.Name = found->name;
      r.TopicId = TopicIDForStream(found->stream_id);
    }
    resp.Responses.push_back(std::move(r));
  }
  return Encode(resp);
}

// Raises a topic's partition count. Count is the new total, not the number to add, and each topic
// is judged and changed on its own.
Result<std::string> ServeCreatePartitions(ForwardedCall& c, const kafkaproto::Request& request) {
  store::Store& st = c.cp.store();
  const auto& req = static_cast<const kafkaproto::CreatePartitionsRequest&>(request);
  kafkaproto::CreatePartitionsResponse resp;
  resp.SetVersion(c.version);
  for (const auto& t : req.Topics) {
    kafkaproto::CreatePartitionsResponse::CreatePartitionsTopicResult r;
    r.Name = t.Name;
    auto s = st.StreamByName(c.vci, t.Name);
    if (!s.ok()) return s.error();
    // The lookup has already run, but its outcome is not used before this check has passed, so
    // existence is not told to a caller without ALTER.
    VT_ASSIGN_OR_RETURN(bool authorized,
                        c.Allowed(acls::ResourceType::kTopic, t.Name, acls::Operation::kAlter));
    if (!authorized) {
      r.ErrorCode = kTopicAuthorizationFailed;
      r.ErrorMessage = "Authorization failed.";
    } else if (!s->has_value()) {
      r.ErrorCode = kUnknownTopicOrPartition;
      r.ErrorMessage = "The topic '" + t.Name + "' does not exist.";
    } else if (t.Count <= static_cast<int32_t>((*s)->shard_count) || t.Count > kMaxPartitions) {
      // The count can only grow: with 4 partitions, a Count of 4 or 3 ends here and 5 goes on. One
      // above kMaxPartitions ends here too.
      r.ErrorCode = kInvalidPartitions;
      r.ErrorMessage = Sprintf(
          "Topic currently has %d partitions, which is higher than or equal to the requested "
          "%d.",
          (*s)->shard_count, t.Count);
    } else if (t.Assignments.has_value() && !t.Assignments->empty()) {
      r.ErrorCode = kInvalidReplicaAssignment;
      r.ErrorMessage = "Replica assignments are not supported";
    } else if (!req.ValidateOnly) {
      // Under ValidateOnly this is not reached, and the result keeps its initial error code, as it
      // does after a successful change.
      if (Error e = st.SetShardCount(c.vci, (*s)->stream_id, static_cast<uint32_t>(t.Count))) {
        r.ErrorCode = kInvalidPartitions;
        r.ErrorMessage = e.message();
      }
    }
    resp.Results.push_back(std::move(r));
  }
  return Encode(resp);
}

// Turns each partition's timestamp, either a real time or a negative special value, into an
// offset. Unknown partitions, refusals and failed lookups by record time are reported per
// partition; other store errors end the call.
Result<std::string> ServeListOffsets(ForwardedCall& c, const kafkaproto::Request& request) {
  store::Store& st = c.cp.store();
  const auto& req = static_cast<const kafkaproto::ListOffsetsRequest&>(request);
  kafkaproto::ListOffsetsResponse resp;
  resp.SetVersion(c.version);
  for (const auto& t : req.Topics) {
    kafkaproto::ListOffsetsResponse::ListOffsetsTopicResponse tr;
    tr.Name = t.Name;
    VT_ASSIGN_OR_RETURN(bool visible,
                        c.Allowed(acls::ResourceType::kTopic, t.Name, acls::Operation::kDescribe));
    auto s = st.StreamByName(c.vci, t.Name);
    if (!s.ok()) return s.error();
    for (const auto& p : t.Partitions) {
      kafkaproto::ListOffsetsResponse::ListOffsetsPartitionResponse pr;
      pr.PartitionIndex = p.PartitionIndex;
      // A topic entry has no error field in this response, so the refusal is repeated on each
      // partition asked for.
      if (!visible) {
        pr.ErrorCode = kTopicAuthorizationFailed;
        tr.Partitions.push_back(pr);
        continue;
      }
      // Valid indexes run from 0 to shard_count - 1: with 3 shards, 0 to 2. The sign is tested
      // before the cast, which would turn a negative index into a large unsigned one.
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
      // Left at -1, the pair tells the client that no record matches, which is an ordinary answer
      // and not an error.
      int64_t offset = -1, ts = -1;
      // With batch_times set, lookups by time go by the records' own times; without it they fall
      // back on the commit times in the store.
      const bool record_times = c.cp.options().batch_times != nullptr;
      if (p.Timestamp == -1) {  // latest
        // One past the last record: when the last offset is 9 this answers 10, where a consumer
        // starting at the end begins.
        offset = static_cast<int64_t>(off->next_offset);
      } else if (p.Timestamp == -2 || p.Timestamp == -4) {
        // Earliest; -4 asks for the earliest kept locally, and every record is.
        offset = static_cast<int64_t>(off->first_offset);
      } else if (p.Timestamp == -3 && !record_times) {
        // Without the records' times, the last committed stands for the largest time.
        if (!off->empty()) {
          // next_offset is one past the end, so the last record sits just before it. An empty
          // partition has none and keeps -1.
          offset = static_cast<int64_t>(off->next_offset) - 1;
          // The store keeps nanoseconds and Kafka speaks milliseconds: 5'000'000'000 becomes
          // 5'000.
          ts = off->last_timestamp_nanos / 1'000'000;
        }
      } else if ((p.Timestamp >= 0 || p.Timestamp == -3) && record_times) {
        // Both searches start at the first offset still held and are given the call's deadline.
        // They may succeed without a match, which leaves offset and ts at -1.
        auto at =
            p.Timestamp == -3
                ? OffsetForLargestRecordTime(st, c.cp.options().batch_times, c.vci, sid, shard,
                                             off->first_offset, c.cp.clock(), c.deadline)
                : OffsetForRecordTime(st, c.cp.options().batch_times, c.vci, sid, shard,
                                      off->first_offset, p.Timestamp, c.cp.clock(), c.deadline);
        if (!at.ok()) {
          // The bucket could not be read, or not in time: this partition fails, the others are
          // answered.
          pr.ErrorCode = vt::core::Is(at.error(), vt::core::Kind::kDeadlineExceeded)
                             ? kRequestTimedOut
                             : kKafkaStorageError;
          if (c.cp.options().log) {
            c.cp.options().log(Sprintf("ListOffsets of %s partition %d by time: %s", t.Name,
                                       p.PartitionIndex, at.error().message()));
          }
        } else if (at->has_value()) {
          offset = (*at)->offset;
          ts = (*at)->timestamp_ms;
        }
      } else if (p.Timestamp > INT64_MAX / 1'000'000) {
        // Past every commit time the store can hold in nanoseconds: no offset is that late.
      } else if (p.Timestamp >= 0) {
        // Milliseconds become nanoseconds. The branch before last has taken every value above
        // 9'223'372'036'854, so the product fits in an int64; that test must stay ahead of this
        // one.
        auto at = st.OffsetForTimestamp(sid, shard, p.Timestamp * 1'000'000);
        if (!at.ok()) return at.error();
        if (at->has_value()) {
          offset = static_cast<int64_t>(**at);
          // The store's search returns an offset alone, so the time reported is the one asked for.
          ts = p.Timestamp;
        }
      } else {
        // Only negative values below -4 get here, since -1 to -4 each have a branch above.
        pr.ErrorCode = kInvalidRequest;
      }
      if (c.version == 0 && pr.ErrorCode == kNone) {
        // Version 0 answers with a list instead of a single offset. It holds at most one entry
        // here, and stays empty when nothing matched or the caller allowed none.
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

// Works in two passes: the first merges repeated resources, the second answers each once, in the
// order they were first named.
Result<std::string> ServeDescribeConfigs(ForwardedCall& c, const kafkaproto::Request& request) {
  store::Store& st = c.cp.store();
  const auto& req = static_cast<const kafkaproto::DescribeConfigsRequest&>(request);
  kafkaproto::DescribeConfigsResponse resp;
  resp.SetVersion(c.version);
  // A resource named more than once is answered once, with every key asked for under it: each
  // repetition costs the caller a few bytes and would otherwise cost the answer all its settings.
  struct Wanted {
    int8_t type;
    const std::string* name;
    std::optional<std::set<std::string>> keys;  // none: every setting
  };
  std::vector<Wanted> wanted;
  // Maps a resource to its index in wanted; an index stays right when the vector grows, where a
  // pointer would not. The names here and in Wanted refer into req, which must outlive both.
  std::map<std::pair<int8_t, std::string_view>, size_t> at;
  for (const auto& res : req.Resources) {
    const bool every = !res.ConfigurationKeys.has_value() || res.ConfigurationKeys->empty();
    auto [it, first] =
        at.emplace(std::pair{res.ResourceType, std::string_view(res.ResourceName)}, wanted.size());
    // The entry must be appended right away, as its index was taken from the size just before. It
    // starts with an empty set, because no set at all would mean every setting.
    if (first) wanted.push_back({res.ResourceType, &res.ResourceName, std::set<std::string>{}});
    std::optional<std::set<std::string>>& keys = wanted[it->second].keys;
    if (every) {
      // Once every setting is asked for, that stands: for key a, then no keys, then key b, the
      // last request finds no set to add to and all settings are returned.
      keys.reset();
    } else if (keys) {
      keys->insert(res.ConfigurationKeys->begin(), res.ConfigurationKeys->end());
    }
  }
  for (const auto& w : wanted) {
    const std::string& name = *w.name;
    kafkaproto::DescribeConfigsResponse::DescribeConfigsResult r;
    r.ResourceType = w.type;
    r.ResourceName = name;
    r.ErrorMessage = std::nullopt;
    // Kafka asks DESCRIBE_CONFIGS of the topic, or of the cluster for a broker.
    const bool topic = w.type == 2, broker = w.type == 4;
    // Only topics and brokers have an ACL to ask. Other types keep true so that they end as
    // kInvalidRequest and not as an authorization failure.
    bool visible = true;
    if (topic || broker) {
      VT_ASSIGN_OR_RETURN(
          visible, c.Allowed(topic ? acls::ResourceType::kTopic : acls::ResourceType::kCluster,
                             topic ? name : std::string(kClusterResource),
                             acls::Operation::kDescribeConfigs));
    }
    if (!visible) {
      r.ErrorCode = topic ? kTopicAuthorizationFailed : kClusterAuthorizationFailed;
      r.ErrorMessage = topic ? "Topic authorization failed." : "Cluster authorization failed.";
    } else if (topic) {
      auto s = st.StreamByName(c.vci, name);
      if (!s.ok()) return s.error();
      if (!s->has_value()) {
        r.ErrorCode = kUnknownTopicOrPartition;
        r.ErrorMessage = "Topic " + name + " does not exist";
      } else {
        for (const auto& e : TopicConfigEntries()) {
          // Goes through the known settings, not the requested keys, so a key that names no known
          // setting is left out without an error.
          if (w.keys && !w.keys->count(std::string(e.name))) continue;
          kafkaproto::DescribeConfigsResponse::DescribeConfigsResourceResult c;
          c.Name = std::string(e.name);
          auto it = (*s)->config.find(c.Name);
          // Only settings stored with the topic count as set. Any other is answered with its
          // built-in value and marked as a default.
          const bool set = it != (*s)->config.end();
          c.Value = set ? it->second : std::string(e.default_value);
          c.IsDefault = !set;
          c.ConfigSource = set ? 1 : 5;  // DYNAMIC_TOPIC_CONFIG or DEFAULT_CONFIG
          c.ConfigType = e.type;
          c.Documentation = std::nullopt;
          r.Configs.push_back(std::move(c));
        }
      }
    } else if (broker) {  // nothing is configurable per broker
    } else {
      r.ErrorCode = kInvalidRequest;
      r.ErrorMessage = Sprintf("unsupported resource type %d", w.type);
    }
    resp.Results.push_back(std::move(r));
  }
  return Encode(resp);
}

}  // namespace tavix::server
