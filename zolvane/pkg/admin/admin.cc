/*
 * Turns administration calls into Kafka protocol requests and copies the answers into plain
 * records. A call fills a kafkaproto request, awaits it through cl_, and checks the outcome as a
 * whole before reading any field; As does that check for single answers, while the two calls that
 * ask all brokers check shard by shard. Error codes of single topics, groups, partitions or
 * resources mostly end up in the Err field of a record, so a successful Result can still hold
 * failures. The metadata calls share one private coroutine, and ListOffsets and ApiVersions first
 * run a metadata call to learn what to ask for. The methods share no state but cl_ and need no
 * order among themselves.
 */
#include "zolvane/pkg/admin/admin.h"

#include <absl/strings/escaping.h>

#include <algorithm>
#include <any>

#include "kafkaproto/generated/alter_configs_request.h"
#include "kafkaproto/generated/alter_configs_response.h"
#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/delete_topics_request.h"
#include "kafkaproto/generated/delete_topics_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/describe_groups_request.h"
#include "kafkaproto/generated/describe_groups_response.h"
#include "kafkaproto/generated/describe_log_dirs_request.h"
#include "kafkaproto/generated/describe_log_dirs_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/list_groups_request.h"
#include "kafkaproto/generated/list_groups_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/records.h"

namespace zolvane::admin {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// The response of a request that succeeded as a whole, of the kind asked for.
template <class Resp>
Result<std::shared_ptr<Resp>> As(const zir::RequestResult& r) {
  // The transport error is tested first, so it wins over the cast below, which would otherwise
  // hide it behind the vaguer "unexpected response kind" message.
  if (r.err) return r.err;
  // The cast yields null for a response of another type and also for an absent one, so both end in
  // the error below and a successful Result holds a non-null pointer. Callers rely on that when
  // they dereference it without a check.
  auto resp = std::dynamic_pointer_cast<Resp>(r.resp);
  if (!resp) return vt::core::Errorf("unexpected response kind to %s", Resp().Name());
  return resp;
}

// A topic or resource error: the code's record, with the broker's message when it sent one.
Error CodeError(int16_t code, const std::optional<std::string>& message) {
  // A code that stands for no error gives an Error that tests false. It is returned as it is even
  // when a message came along, so a message alone does not turn success into failure.
  Error e = kerr::ErrorForCode(code);
  if (!e || !message || message->empty()) return e;
  return vt::core::Errorf("%w: %s", e, *message);
}

}  // namespace

// The length is passed explicitly because an ID is raw bytes and may contain zeros, which would
// end a C string early. The 16 bytes make five groups of three plus one byte left over, so the
// result is 5 * 4 + 4 = 24 characters, the last two being "==".
std::string TopicIDString(const std::array<uint8_t, 16>& id) {
  return absl::Base64Escape(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
}

namespace {

constexpr int16_t kMetadataTopicIDVersion = 10;

// Builds the request for the three calls that select topics by name or take all of them. When
// `all` is true the `topics` argument is ignored.
std::shared_ptr<kafkaproto::MetadataRequest> namedMetadataRequest(bool all,
                                                                  std::vector<std::string> topics) {
  auto req = std::make_shared<kafkaproto::MetadataRequest>();
  // Looking up a name must not have the side effect of creating that topic on a broker that allows
  // automatic creation.
  req->AllowAutoTopicCreation = false;
  if (all) {
    // An absent list and an empty list mean opposite things here: absent asks for every topic,
    // empty asks for none.
    req->Topics = std::nullopt;
  } else {
    // The list has to exist even when `topics` is empty. Without this step a request for no topics
    // would keep whatever default the field has, and push_back below needs a value to work on.
    req->Topics.emplace();
    for (auto& t : topics) {
      kafkaproto::MetadataRequest::MetadataRequestTopic rt;
      rt.Name = std::move(t);
      req->Topics->push_back(std::move(rt));
    }
  }
  return req;
}

}  // namespace

// Sends a prepared Metadata request and converts the answer; the four public metadata calls all
// end here. Parameters are taken by value so that they live in the coroutine frame after the plain
// functions that call this one have returned.
Task<Result<Metadata>> Client::metadata(Context ctx,
                                        std::shared_ptr<kafkaproto::MetadataRequest> req,
                                        int16_t min_version) {
  auto resp = As<kafkaproto::MetadataResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  // The version is settled while the client sends the request, so it can be checked only on the
  // answer. With a minimum of 10, an answer at version 9 fails and one at version 10 passes; the
  // default minimum of 0 lets any version through.
  if ((*resp)->GetVersion() < min_version) {
    co_return vt::core::Errorf("%w: Metadata version %d cannot name topics by ID",
                               zir::errBrokerTooOld(), (*resp)->GetVersion());
  }
  Metadata m;
  m.Controller = (*resp)->ControllerId;
  for (const auto& b : (*resp)->Brokers) {
    m.Brokers.push_back(BrokerDetail{b.NodeId, b.Host, b.Port, b.Rack});
  }
  for (const auto& t : (*resp)->Topics) {
    TopicDetail d;
    // The name is optional in the answer, and a missing one becomes an empty string. After a
    // lookup by ID, match topics by ID rather than by name.
    d.Topic = t.Name.value_or("");
    d.ID = t.TopicId;
    d.IsInternal = t.IsInternal;
    // Only the number of partitions is kept, not their details. ListOffsets rebuilds the partition
    // indexes from this count.
    d.Partitions = static_cast<int32_t>(t.Partitions.size());
    d.ErrorCode = t.ErrorCode;
    // A topic's error is recorded and the loop goes on, so one unknown topic does not hide the
    // others. Callers have to look at Err before trusting the remaining fields.
    d.Err = kerr::ErrorForCode(t.ErrorCode);
    m.Topics.push_back(std::move(d));
  }
  co_return m;
}

// Not a coroutine itself: it hands on the task made by metadata. The empty list with `all` false
// is what limits the answer to brokers.
Task<Result<Metadata>> Client::BrokerMetadata(Context ctx) {
  return metadata(std::move(ctx), namedMetadataRequest(false, {}));
}

Task<Result<Metadata>> Client::AllMetadata(Context ctx) {
  return metadata(std::move(ctx), namedMetadataRequest(true, {}));
}

// An empty `topics` gives the same request as BrokerMetadata, not one for all topics.
Task<Result<Metadata>> Client::TopicMetadata(Context ctx, std::vector<std::string> topics) {
  return metadata(std::move(ctx), namedMetadataRequest(false, std::move(topics)));
}

// Builds its own request because the entries carry an ID and no name, which namedMetadataRequest
// cannot express.
Task<Result<Metadata>> Client::TopicMetadataByID(Context ctx,
                                                 std::vector<std::array<uint8_t, 16>> ids) {
  auto req = std::make_shared<kafkaproto::MetadataRequest>();
  req->AllowAutoTopicCreation = false;
  req->IncludeTopicAuthorizedOperations = false;
  // As with names, the list must be present: an empty `ids` then asks for no topics instead of all
  // of them.
  req->Topics.emplace();
  for (const auto& id : ids) {
    kafkaproto::MetadataRequest::MetadataRequestTopic rt;
    rt.TopicId = id;
    rt.Name = std::nullopt;
    req->Topics->push_back(std::move(rt));
  }
  // Topic IDs travel in the request from version 10 on; older versions would ask for topics
  // named "" instead.
  return metadata(std::move(ctx), std::move(req), kMetadataTopicIDVersion);
}

// Creates one topic and picks its entry out of the answer. A refusal by the broker, such as for a
// name already taken, comes back as a successful Result whose Err is set.
Task<Result<CreateTopicResult>> Client::CreateTopic(
    Context ctx, std::string topic, int32_t partitions, int16_t replication_factor,
    std::vector<std::pair<std::string, std::string>> configs) {
  auto req = std::make_shared<kafkaproto::CreateTopicsRequest>();
  req->timeoutMs = kTimeoutMillis;
  kafkaproto::CreateTopicsRequest::CreatableTopic t;
  // Copied rather than moved, because the name is needed again to find the topic in the answer.
  t.Name = topic;
  t.NumPartitions = partitions;
  t.ReplicationFactor = replication_factor;
  for (auto& config : configs) {
    kafkaproto::CreateTopicsRequest::CreatableTopicConfig c;
    c.Name = std::move(config.first);
    c.Value = std::move(config.second);
    t.Configs.push_back(std::move(c));
  }
  // The topic is moved into the request, so its configuration entries must be complete by now;
  // later changes to `t` would not be sent.
  req->Topics.push_back(std::move(t));
  auto resp = As<kafkaproto::CreateTopicsResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  for (const auto& r : (*resp)->Topics) {
    if (r.Name != topic) continue;
    co_return CreateTopicResult{r.Name, r.TopicId, CodeError(r.ErrorCode, r.ErrorMessage)};
  }
  // Reached when no entry bears the requested name. It is an error of the whole call, since there
  // is no broker verdict to put into a record.
  co_return vt::core::Errorf("topic %q missing from the CreateTopics response", topic);
}

Task<Result<std::vector<DeleteTopicResult>>> Client::DeleteTopics(Context ctx,
                                                                  std::vector<std::string> topics) {
  auto req = std::make_shared<kafkaproto::DeleteTopicsRequest>();
  req->TimeoutMs = kTimeoutMillis;
  // The names go into two fields because the protocol changed: versions up to 5 read TopicNames,
  // later ones read Topics. The version is not known at this point, so dropping either field would
  // lose the names for some brokers.
  for (const auto& t : topics) {
    kafkaproto::DeleteTopicsRequest::DeleteTopicState s;
    s.Name = t;
    req->Topics.push_back(std::move(s));
    req->TopicNames.push_back(t);
  }
  auto resp = As<kafkaproto::DeleteTopicsResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  std::vector<DeleteTopicResult> out;
  // Results follow the answer, not the argument list, so match them by name and not by position.
  for (const auto& r : (*resp)->Responses) {
    out.push_back(DeleteTopicResult{r.Name.value_or(""), CodeError(r.ErrorCode, r.ErrorMessage)});
  }
  co_return out;
}

Task<Result<std::vector<ResourceConfigs>>> Client::DescribeConfigs(Context ctx, int8_t type,
                                                                   std::string name) {
  auto req = std::make_shared<kafkaproto::DescribeConfigsRequest>();
  kafkaproto::DescribeConfigsRequest::DescribeConfigsResource r;
  r.ResourceType = type;
  r.ResourceName = std::move(name);
  r.ConfigurationKeys = std::nullopt;  // every entry
  req->Resources.push_back(std::move(r));
  co_return co_await describeConfigs(std::move(ctx), std::move(req));
}

// Shared by both public config calls, which differ only in the resources they put into the
// request. One resource's error stays in its record and leaves the others usable.
Task<Result<std::vector<ResourceConfigs>>> Client::describeConfigs(
    Context ctx, std::shared_ptr<kafkaproto::DescribeConfigsRequest> req) {
  auto resp = As<kafkaproto::DescribeConfigsResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  std::vector<ResourceConfigs> out;
  for (const auto& res : (*resp)->Results) {
    ResourceConfigs rc;
    rc.Type = res.ResourceType;
    rc.Name = res.ResourceName;
    rc.Err = CodeError(res.ErrorCode, res.ErrorMessage);
    for (const auto& c : res.Configs) {
      // The value stays optional, so a caller can tell an entry without a value from one set to an
      // empty string.
      rc.Configs.push_back(ConfigEntry{c.Name, c.Value, c.IsSensitive});
    }
    out.push_back(std::move(rc));
  }
  co_return out;
}

Task<Result<std::vector<ResourceConfigs>>> Client::DescribeTopicConfigs(
    Context ctx, std::vector<std::string> topics) {
  auto req = std::make_shared<kafkaproto::DescribeConfigsRequest>();
  // Each topic becomes a resource of its own in a single request, so the number of topics does not
  // add calls here.
  for (auto& t : topics) {
    kafkaproto::DescribeConfigsRequest::DescribeConfigsResource r;
    r.ResourceType = kTopicResource;
    r.ResourceName = std::move(t);
    r.ConfigurationKeys = std::nullopt;  // every entry
    req->Resources.push_back(std::move(r));
  }
  co_return co_await describeConfigs(std::move(ctx), std::move(req));
}

// Merges the group lists of all brokers into one, in shard order. All shards have been collected
// before the first is looked at.
Task<Result<std::vector<ListedGroup>>> Client::ListGroups(Context ctx) {
  auto req = std::make_shared<kafkaproto::ListGroupsRequest>();
  std::vector<zir::ResponseShard> shards = co_await cl_->RequestSharded(std::move(ctx), req);
  std::vector<ListedGroup> out;
  for (const auto& sh : shards) {
    // The result is all or nothing: if the second of three brokers failed, the groups already
    // gathered from the first are dropped, because a partial list would look complete. The node ID
    // in the message tells which broker it was.
    if (sh.Err) co_return vt::core::Errorf("broker %d: %w", sh.Meta.NodeID, sh.Err);
    auto resp = std::dynamic_pointer_cast<kafkaproto::ListGroupsResponse>(sh.Resp);
    if (!resp) co_return vt::core::Errorf("broker %d: unexpected response kind", sh.Meta.NodeID);
    // A broker can answer and still report an error in the body, which the shard's own Err does
    // not cover.
    if (Error e = kerr::ErrorForCode(resp->ErrorCode)) {
      co_return vt::core::Errorf("broker %d: %w", sh.Meta.NodeID, e);
    }
    for (const auto& g : resp->Groups) out.push_back(ListedGroup{g.GroupId, g.GroupState});
  }
  co_return out;
}

Task<Result<std::vector<DescribedGroup>>> Client::DescribeGroups(Context ctx,
                                                                 std::vector<std::string> groups) {
  auto req = std::make_shared<kafkaproto::DescribeGroupsRequest>();
  req->Groups = std::move(groups);
  auto resp = As<kafkaproto::DescribeGroupsResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  std::vector<DescribedGroup> out;
  for (const auto& g : (*resp)->Groups) {
    // A group's error stays with that group, so callers must check Err before using State.
    out.push_back(DescribedGroup{g.GroupId, g.GroupState, kerr::ErrorForCode(g.ErrorCode)});
  }
  co_return out;
}

// Asks the brokers one after another, each awaited before the next, so the total time grows with
// their number.
Task<Result<std::vector<BrokerApiVersions>>> Client::ApiVersions(Context ctx) {
  // The context is copied here and in the loop, not moved, because every further request needs it
  // again.
  auto md = co_await BrokerMetadata(ctx);
  if (!md.ok()) co_return md.error();
  // Sorting works on a copy of the list and gives the output an order that does not depend on the
  // answer.
  std::vector<BrokerDetail> brokers = md->Brokers;
  std::sort(brokers.begin(), brokers.end(),
            [](const BrokerDetail& a, const BrokerDetail& b) { return a.NodeID < b.NodeID; });
  // Brokers refuse an ApiVersions request from version 3 on without a client software name and
  // version, and the per-broker path sends the request as it is given.
  std::vector<std::any> software = cl_->OptValues(zir::SoftwareNameAndVersion);
  std::vector<BrokerApiVersions> out;
  for (const auto& b : brokers) {
    BrokerApiVersions v;
    v.NodeID = b.NodeID;
    auto req = std::make_shared<kafkaproto::ApiVersionsRequest>();
    // The option must yield at least two values, both of type std::string, name first. Otherwise
    // `at` or any_cast throws instead of returning an error.
    req->ClientSoftwareName = std::any_cast<std::string>(software.at(0));
    req->ClientSoftwareVersion = std::any_cast<std::string>(software.at(1));
    auto resp =
        As<kafkaproto::ApiVersionsResponse>(co_await cl_->Broker(b.NodeID).Request(ctx, req));
    // Neither a failed request nor an error code in the answer ends the loop. The broker still
    // gets a record, with Err set and Keys empty, so the output has one entry per listed broker.
    if (!resp.ok()) {
      v.Err = resp.error();
    } else if (Error e = kerr::ErrorForCode((*resp)->ErrorCode)) {
      v.Err = e;
    } else {
      for (const auto& k : (*resp)->ApiKeys)
        v.Keys.push_back({k.ApiKey, k.MinVersion, k.MaxVersion});
    }
    out.push_back(std::move(v));
  }
  co_return out;
}

Task<Result<std::vector<PartitionOffset>>> Client::FetchOffsets(Context ctx, std::string group) {
  auto req = std::make_shared<kafkaproto::OffsetFetchRequest>();
  req->GroupId = group;
  req->Topics = std::nullopt;  // every committed offset
  auto resp = As<kafkaproto::OffsetFetchResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  std::vector<PartitionOffset> out;
  // The answer comes in one of two shapes: newer versions nest topics under Groups, older ones put
  // them at the top level. The group's error code sits in a different place in each, so the shapes
  // are read separately.
  if (!(*resp)->Groups.empty()) {
    for (const auto& g : (*resp)->Groups) {
      // An error of the group fails the whole call, while partition errors further down travel in
      // the records.
      if (Error e = kerr::ErrorForCode(g.ErrorCode)) co_return e;
      for (const auto& t : g.Topics) {
        for (const auto& p : t.Partitions) {
          out.push_back(
              {t.Name, p.PartitionIndex, p.CommittedOffset, kerr::ErrorForCode(p.ErrorCode)});
        }
      }
    }
    co_return out;
  }
  if (Error e = kerr::ErrorForCode((*resp)->ErrorCode)) co_return e;
  for (const auto& t : (*resp)->Topics) {
    for (const auto& p : t.Partitions) {
      out.push_back({t.Name, p.PartitionIndex, p.CommittedOffset, kerr::ErrorForCode(p.ErrorCode)});
    }
  }
  co_return out;
}

Task<Result<std::vector<PartitionOffset>>> Client::CommitOffset(Context ctx, std::string group,
                                                                std::string topic,
                                                                int32_t partition, int64_t offset) {
  auto req = std::make_shared<kafkaproto::OffsetCommitRequest>();
  req->GroupId = std::move(group);
  kafkaproto::OffsetCommitRequest::OffsetCommitRequestTopic t;
  t.Name = std::move(topic);
  kafkaproto::OffsetCommitRequest::OffsetCommitRequestPartition p;
  p.PartitionIndex = partition;
  p.CommittedOffset = offset;
  p.CommittedLeaderEpoch = 0;
  p.CommittedMetadata = "";
  // The request is put together from the inside out: the partition is moved into the topic and the
  // topic into the request, so each must be complete before its move.
  t.Partitions.push_back(std::move(p));
  req->Topics.push_back(std::move(t));
  auto resp = As<kafkaproto::OffsetCommitResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  std::vector<PartitionOffset> out;
  for (const auto& rt : (*resp)->Topics) {
    for (const auto& rp : rt.Partitions) {
      // The answer holds no offset, so the record repeats the one that was passed in. After a
      // commit of 42 that the broker refused, the record still says 42; only an unset Err shows
      // that it took effect.
      out.push_back({rt.Name, rp.PartitionIndex, offset, kerr::ErrorForCode(rp.ErrorCode)});
    }
  }
  co_return out;
}

// Works in two steps: a metadata lookup finds out how many partitions the topic has, then one
// request asks for the offset of each.
Task<Result<std::vector<PartitionOffset>>> Client::ListOffsets(Context ctx, std::string topic,
                                                               int64_t timestamp) {
  std::vector<std::string> names;
  names.push_back(topic);
  auto md = co_await TopicMetadata(ctx, std::move(names));
  if (!md.ok()) co_return md.error();
  // Stands for "topic not found". Zero cannot serve, as it is a possible count and passes the
  // check below.
  int32_t partitions = -1;
  for (const auto& t : md->Topics) {
    if (t.Topic != topic) continue;
    // The topic's own error fails the call here, since without a reliable partition count there is
    // nothing to ask for.
    if (t.Err) co_return t.Err;
    partitions = t.Partitions;
  }
  if (partitions < 0)
    co_return vt::core::Errorf("topic %s missing from the Metadata response", topic);
  auto req = std::make_shared<kafkaproto::ListOffsetsRequest>();
  // Marks the request as coming from an ordinary client and not from a replica.
  req->ReplicaId = -1;
  req->IsolationLevel = 0;
  kafkaproto::ListOffsetsRequest::ListOffsetsTopic t;
  t.Name = topic;
  // Kafka numbers partitions from 0 without gaps, so the count is enough: 3 partitions give the
  // indexes 0, 1 and 2.
  for (int32_t i = 0; i < partitions; ++i) {
    kafkaproto::ListOffsetsRequest::ListOffsetsPartition p;
    p.PartitionIndex = i;
    p.Timestamp = timestamp;
    t.Partitions.push_back(p);
  }
  req->Topics.push_back(std::move(t));
  auto resp = As<kafkaproto::ListOffsetsResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  std::vector<PartitionOffset> out;
  for (const auto& rt : (*resp)->Topics) {
    for (const auto& rp : rt.Partitions) {
      int64_t off = rp.Offset;
      // The oldest protocol version returns a list of offsets in place of a single one. With
      // Offset at -1 and a list of {42}, the record gets 42; with an empty list it keeps -1, so -1
      // can also mean that no offset was found.
      if (off == -1 && !rp.OldStyleOffsets.empty()) off = rp.OldStyleOffsets.front();
      out.push_back({rt.Name, rp.PartitionIndex, off, kerr::ErrorForCode(rp.ErrorCode)});
    }
  }
  co_return out;
}

Task<Result<std::vector<ResourceResult>>> Client::AlterConfigs(
    Context ctx, int8_t type, std::string name,
    std::vector<std::pair<std::string, std::string>> configs) {
  auto req = std::make_shared<kafkaproto::AlterConfigsRequest>();
  req->ValidateOnly = false;
  kafkaproto::AlterConfigsRequest::AlterConfigsResource r;
  r.ResourceType = type;
  r.ResourceName = std::move(name);
  // This form of the request replaces the resource's whole set of overrides: an existing override
  // missing from `configs` goes back to its default. To change one entry, pass the others along
  // with it.
  for (auto& config : configs) {
    kafkaproto::AlterConfigsRequest::AlterableConfig c;
    c.Name = std::move(config.first);
    c.Value = std::move(config.second);
    r.Configs.push_back(std::move(c));
  }
  req->Resources.push_back(std::move(r));
  auto resp = As<kafkaproto::AlterConfigsResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  std::vector<ResourceResult> out;
  for (const auto& rr : (*resp)->Responses) {
    // The broker's verdict on the change is only in Err; a successful Result by itself does not
    // mean the change was accepted.
    out.push_back({rr.ResourceType, rr.ResourceName, CodeError(rr.ErrorCode, rr.ErrorMessage)});
  }
  co_return out;
}

// Copies a tree of directories, topics and partitions for each broker, with the same
// all-or-nothing rule for brokers as ListGroups.
Task<Result<std::vector<BrokerLogDirs>>> Client::DescribeAllLogDirs(Context ctx) {
  auto req = std::make_shared<kafkaproto::DescribeLogDirsRequest>();
  req->Topics = std::nullopt;  // every directory
  std::vector<zir::ResponseShard> shards = co_await cl_->RequestSharded(std::move(ctx), req);
  std::vector<BrokerLogDirs> out;
  for (const auto& sh : shards) {
    if (sh.Err) co_return vt::core::Errorf("broker %d: %w", sh.Meta.NodeID, sh.Err);
    auto resp = std::dynamic_pointer_cast<kafkaproto::DescribeLogDirsResponse>(sh.Resp);
    if (!resp) co_return vt::core::Errorf("broker %d: unexpected response kind", sh.Meta.NodeID);
    if (Error e = kerr::ErrorForCode(resp->ErrorCode)) {
      co_return vt::core::Errorf("broker %d: %w", sh.Meta.NodeID, e);
    }
    BrokerLogDirs b;
    // The body of the answer does not say who sent it, so the node ID is taken from the shard.
    b.NodeID = sh.Meta.NodeID;
    for (const auto& r : resp->Results) {
      LogDir d;
      d.Dir = r.LogDir;
      // A directory's error, unlike a broker's, stays in its record, so one failed disk does not
      // hide the healthy directories.
      d.Err = kerr::ErrorForCode(r.ErrorCode);
      for (const auto& t : r.Topics) {
        LogDirTopic lt;
        lt.Topic = t.Name;
        for (const auto& p : t.Partitions)
          lt.Partitions.push_back({p.PartitionIndex, p.PartitionSize});
        // Children are moved into their parents, so each level is filled completely before it is
        // attached to the one above.
        d.Topics.push_back(std::move(lt));
      }
      b.Dirs.push_back(std::move(d));
    }
    out.push_back(std::move(b));
  }
  co_return out;
}

Task<Result<Coordinator>> Client::FindGroupCoordinator(Context ctx, std::string group) {
  auto req = std::make_shared<kafkaproto::FindCoordinatorRequest>();
  req->KeyType = 0;
  req->Key = group;
  // The group goes into both fields because versions below 4 read Key and later ones read
  // CoordinatorKeys; the version is not yet known here.
  req->CoordinatorKeys.push_back(group);
  auto resp = As<kafkaproto::FindCoordinatorResponse>(co_await cl_->Request(std::move(ctx), req));
  if (!resp.ok()) co_return resp.error();
  // Every answer lists the group's coordinator (an answer below version 4 gets its entry from
  // the top level); one that does not has found none.
  for (const auto& c : (*resp)->Coordinators) {
    if (c.Key != group) continue;
    // The group's error is returned inside the record, so check Err before connecting to the host
    // and port given there.
    co_return Coordinator{c.NodeId, c.Host, c.Port, CodeError(c.ErrorCode, c.ErrorMessage)};
  }
  co_return zir::errCoordinatorNotReturned();
}

}  // namespace zolvane::admin
