/*
 * Turns a Kafka request forwarded by an agent into the encoded body of its response. Handle
 * decodes the frame, gathers the brokers the answer may name, puts both into a ForwardedCall and
 * switches on the API key, either to a Serve function or to the groups, SASL or ACL service of the
 * control plane. Response bodies pass through Encode, which needs the response's version set
 * first. When a call fails with an Error instead of a response, ErrorBody can build a body that
 * carries the failure in the shape of the request. SupportedApis is the table of versions that
 * ApiVersions answers advertise.
 */
#include "tavix/server/kafka_handler.h"

#include <algorithm>

#include "kafkaproto/generated/alter_configs_request.h"
#include "kafkaproto/generated/alter_user_scram_credentials_request.h"
#include "kafkaproto/generated/alter_user_scram_credentials_response.h"
#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/create_acls_request.h"
#include "kafkaproto/generated/create_acls_response.h"
#include "kafkaproto/generated/create_partitions_request.h"
#include "kafkaproto/generated/create_topics_request.h"
#include "kafkaproto/generated/delete_acls_request.h"
#include "kafkaproto/generated/delete_acls_response.h"
#include "kafkaproto/generated/delete_topics_request.h"
#include "kafkaproto/generated/describe_acls_request.h"
#include "kafkaproto/generated/describe_acls_response.h"
#include "kafkaproto/generated/describe_cluster_request.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_log_dirs_request.h"
#include "kafkaproto/generated/describe_user_scram_credentials_request.h"
#include "kafkaproto/generated/describe_user_scram_credentials_response.h"
#include "kafkaproto/generated/incremental_alter_configs_request.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "pkg/core/sprintf.h"
#include "pkg/kafka/protocol/response.h"
#include "pkg/kafka/utils/node_id.h"
#include "tavix/acls/acl_store.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/sasl/sasl_service.h"
#include "tavix/server/forwarded_call.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace tavix::server {
namespace {

using vt::core::Errorf;
using vt::core::Kind;
using vt::core::Sprintf;

// Runs a service's answer to a decoded request and encodes it at the request's version.
template <class Req, class Fn>
Result<std::string> Answer(const kafkaproto::Request& decoded, int16_t version, Fn& fn) {
  // The cast is unchecked: Req must be the type belonging to the key of the switch case that calls
  // this. The version is set after the service returns, as the encoding depends on it.
  auto ans = fn(static_cast<const Req&>(decoded));
  if (!ans.ok()) return ans.error();
  ans->SetVersion(version);
  return Encode(*ans);
}

// The kind matters beyond the text: ErrorBody maps kInvalidArgument to kInvalidRequest and other
// kinds to a storage error.
Error Invalid(std::string text) { return Error(std::move(text), Kind::kInvalidArgument); }

// The request of a forwarded frame at its version, decoded; an error of kind kInvalidArgument
// when the key, the version or the bytes are not a request.
Result<std::unique_ptr<kafkaproto::Request>> Decode(const streampb::KafkaRequest& kr) {
  // Checked before the casts below, which would otherwise fold a large number into a valid one:
  // key 65539 would become 3, Metadata.
  if (kr.key() < 0 || kr.key() > INT16_MAX || kr.version() < 0 || kr.version() > INT16_MAX) {
    return Invalid(Sprintf("invalid Kafka API key %d or version %d", kr.key(), kr.version()));
  }
  const int16_t key = static_cast<int16_t>(kr.key());
  const int16_t version = static_cast<int16_t>(kr.version());
  std::unique_ptr<kafkaproto::Request> decoded = kafkaproto::NewRequest(key);
  if (!decoded) return Invalid(Sprintf("unknown Kafka API key %d", key));
  const std::string_view name = kafkaproto::NameForKey(key);
  // These are the limits of the codec itself; the ranges in SupportedApis can be narrower and are
  // not consulted here.
  if (version < decoded->MinVersion() || version > decoded->MaxVersion()) {
    return Invalid(Sprintf("unsupported version %d of Kafka %s", version, name));
  }
  // Must come before IsFlexible and ReadFrom, since the version decides both the header form and
  // the layout of the fields.
  decoded->SetVersion(version);
  std::string_view body = kr.encoded_request();
  if (decoded->IsFlexible()) {
    // The forwarded bytes of a flexible request begin with the header's tagged fields.
    zolvane::kbin::Reader r(body);
    kafkaproto::UnknownTags ignored;
    kafkaproto::wire::ReadTags(
        r, [](uint32_t, zolvane::kbin::Reader&) { return false; }, ignored);
    if (!r.Ok()) return Invalid(Sprintf("malformed request header of Kafka %s", name));
    // The reader has moved past the tags, so what it has left is the request body proper. Parsing
    // from the start would take the header's tags for the first field.
    body = r.Src;
  }
  if (Error e = decoded->ReadFrom(body)) {
    // Wrapped again so that the message names the API and the kind marks the request, not the
    // server, as the cause.
    return Error(Sprintf("Kafka %s: %s", name, e.message()), Kind::kInvalidArgument);
  }
  return decoded;
}

// The live brokers of the cluster and, when it is not among them yet (its first heartbeat may
// still be on its way), the forwarding agent itself, by node ID.
Result<std::vector<Broker>> BrokersFor(ControlPlane& cp, const std::string& vci,
                                       const streampb::KafkaRequest& kr) {
  auto live = cp.LiveBrokers(vci);
  if (!live.ok()) return live.error();
  std::vector<Broker> brokers = std::move(*live);
  if (kr.agent().id().empty()) return brokers;
  // The agent is recognized by a node ID derived from its agent ID, so the match holds only while
  // live brokers are numbered by the same derivation.
  const int32_t self = vt::kafka::utils::NewKafkaNodeIDFromAgentID(kr.agent().id()).Int32();
  const bool known = std::any_of(brokers.begin(), brokers.end(),
                                 [&](const Broker& b) { return b.node_id == self; });
  const std::string& local = kr.connection_local_address();
  // The last colon is the one before the port; an IPv6 host has others. "[::1]:9092" splits into
  // "[::1]" and 9092.
  const size_t colon = local.rfind(':');
  // Without a colon there is no port to give to clients, so the agent is left out rather than
  // listed with an unusable address.
  if (known || colon == std::string::npos) return brokers;
  Broker b;
  b.node_id = self;
  b.host = local.substr(0, colon);
  // The brackets only separate an IPv6 address from its port in the joined form; as a host of its
  // own it goes out bare, "::1".
  if (b.host.size() >= 2 && b.host.front() == '[' && b.host.back() == ']') {
    b.host = b.host.substr(1, b.host.size() - 2);
  }
  b.port = std::atoi(local.c_str() + colon + 1);
  b.rack = kr.agent().az();
  brokers.push_back(b);
  // The agent was added at the end, so its place by node ID has to be restored: LeaderOf selects
  // by position, and another order of the same brokers would name other leaders.
  std::sort(brokers.begin(), brokers.end(),
            [](const Broker& x, const Broker& y) { return x.node_id < y.node_id; });
  return brokers;
}

}  // namespace

// The caller must have called SetVersion on the response, as AppendTo writes the layout of that
// version. On failure the partly written bytes are dropped and only the error is returned.
Result<std::string> Encode(const kafkaproto::Response& r) {
  std::string out;
  if (Error err = r.AppendTo(out)) return err;
  return out;
}

// Spreads partitions over the brokers by position, without stored state. With three brokers,
// stream 7 and partition 2, 9 % 3 = 0 selects the first broker, and partition 3 the second. The
// result depends on the size and order of the list, so leaders move when brokers come or go. With
// no brokers it is -1.
int32_t LeaderOf(const std::vector<Broker>& brokers, uint32_t stream_id, int32_t partition) {
  if (brokers.empty()) return -1;
  return brokers[(stream_id + static_cast<uint32_t>(partition)) % brokers.size()].node_id;
}

Result<bool> ForwardedCall::Allowed(acls::ResourceType type, const std::string& name,
                                    acls::Operation op) {
  // Without an ACL service nothing is restricted. With one, an error means the question could not
  // be answered, which callers must not read as a denial or a grant.
  if (cp.acl() == nullptr) return true;
  return cp.acl()->Authorize(vci, caller, type, name, op);
}

Result<bool> ForwardedCall::MayCreateTopic(const std::string& topic) {
  // The right to create on the cluster covers any topic name, so it is asked once per call and
  // remembered, whether granted or not. A request with many topics then repeats only the per-topic
  // check. An error is not remembered.
  if (!may_create_any_) {
    VT_ASSIGN_OR_RETURN(bool any, Allowed(acls::ResourceType::kCluster, kClusterResource,
                                          acls::Operation::kCreate));
    may_create_any_ = any;
  }
  if (*may_create_any_) return true;
  return Allowed(acls::ResourceType::kTopic, topic, acls::Operation::kCreate);
}

int64_t ForwardedCall::NowNanos() const { return cp.clock().WallNow().time_since_epoch().count(); }

// Built on the first call and constant afterwards; C++ makes the initialization of a local static
// safe between threads, so no lock is needed. It also lists APIs that Handle does not serve, such
// as Produce and Fetch, so an entry here does not imply a case there.
const std::vector<ApiRange>& SupportedApis() {
  static const std::vector<ApiRange> apis = [] {
    std::vector<ApiRange> v;
    // A bound of -1 takes the codec's own limit: codec(2) advertises all the codec can read,
    // codec(0, 3, 9) only versions 3 to 9. A key the registry does not know is silently left out.
    auto codec = [&](int16_t key, int16_t min = -1, int16_t max = -1) {
      auto r = kafkaproto::NewRequest(key);
      if (!r) return;
      v.push_back({key, min < 0 ? r->MinVersion() : min, max < 0 ? r->MaxVersion() : max});
    };
    codec(0, 3, 9);   // Produce: record batches of magic 2 only
    codec(1, 4, 13);  // Fetch: magic 2 batches, topic IDs from version 13
    codec(2);         // ListOffsets
    codec(3);         // Metadata
    codec(11);        // JoinGroup: served by the agent, or here when it forwards them
    codec(14);        // SyncGroup: likewise
    codec(18);        // ApiVersions
    codec(19);        // CreateTopics
    codec(20);        // DeleteTopics
    codec(22);        // InitProducerId
    codec(32);        // DescribeConfigs
    codec(33);        // AlterConfigs
    codec(35);        // DescribeLogDirs: there are none
    codec(44);        // IncrementalAlterConfigs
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
    // The entries above are grouped by subject, not by key (44 stands before 37), so the order of
    // the table comes from here.
    std::sort(v.begin(), v.end(),
              [](const ApiRange& a, const ApiRange& b) { return a.key < b.key; });
    return v;
  }();
  return apis;
}

// An Error returned from here is not yet something a Kafka client can read; ErrorBody gives it
// that form. Refusals that Kafka has codes for are mostly put in the response body instead and
// count as success here. Of the calls below, only JoinGroup and SyncGroup receive wait; the
// deadline travels in the ForwardedCall.
Result<std::string> KafkaHandler::Handle(const std::string& vci, const streampb::KafkaRequest& kr,
                                         groups::GroupWait* wait,
                                         std::optional<vt::core::TimePoint> deadline) {
  // Must stand before Decode, which would refuse such a version as an invalid argument. The client
  // would then not get the list it needs to retry with a lower version.
  if (kr.key() == kafkaproto::ApiVersionsRequest::kKey &&
      kr.version() > kafkaproto::ApiVersionsRequest().MaxVersion()) {
    // A client newer than us is told, at version 0, which versions exist.
    return ApiVersionsBody(0, kUnsupportedVersion);
  }
  VT_ASSIGN_OR_RETURN(std::unique_ptr<kafkaproto::Request> decoded, Decode(kr));
  const int16_t key = decoded->ApiKey();
  const int16_t version = decoded->GetVersion();
  // Gathered for every decoded request, whatever its key, so a failure to list the brokers fails
  // the call before any handler has changed anything.
  VT_ASSIGN_OR_RETURN(std::vector<Broker> brokers, BrokersFor(cp_, vci, kr));
  ForwardedCall c(cp_, vci, kr, version, std::move(brokers), deadline);

  // Each case relies on the decoded object having the request type of its key, as both the Serve
  // functions and Answer cast without checking. A new API needs its case and its request type to
  // agree, and an entry in SupportedApis to be advertised.
  switch (key) {
    case kafkaproto::ApiVersionsRequest::kKey:
      return ServeApiVersions(c, *decoded);
    case kafkaproto::MetadataRequest::kKey:
      return ServeMetadata(c, *decoded);
    case kafkaproto::CreateTopicsRequest::kKey:
      return ServeCreateTopics(c, *decoded);
    case kafkaproto::DeleteTopicsRequest::kKey:
      return ServeDeleteTopics(c, *decoded);
    case kafkaproto::CreatePartitionsRequest::kKey:
      return ServeCreatePartitions(c, *decoded);
    case kafkaproto::ListOffsetsRequest::kKey:
      return ServeListOffsets(c, *decoded);
    case kafkaproto::DescribeConfigsRequest::kKey:
      return ServeDescribeConfigs(c, *decoded);
    case kafkaproto::AlterConfigsRequest::kKey:
      return ServeAlterConfigs(c, *decoded);
    case kafkaproto::IncrementalAlterConfigsRequest::kKey:
      return ServeIncrementalAlterConfigs(c, *decoded);
    case kafkaproto::DescribeLogDirsRequest::kKey:
      return ServeDescribeLogDirs(c, *decoded);
    case kafkaproto::InitProducerIdRequest::kKey:
      return ServeInitProducerId(c, *decoded);
    case kafkaproto::DescribeClusterRequest::kKey:
      return ServeDescribeCluster(c, *decoded);

    // JoinGroup and SyncGroup come here when the agent hands consumer groups to the control
    // plane; they wait for the rest of the group as Kafka's do.
    case kafkaproto::JoinGroupRequest::kKey:
      // The service pointer may be null; the case then breaks out to the error at the end of the
      // function. The same holds for the other group, SASL and ACL cases.
      if (auto* svc = cp_.groups()) {
        // Capturing by reference is fine because Answer calls the lambda before it returns, while
        // c, kr and vci are still alive.
        auto fn = [&](const kafkaproto::JoinGroupRequest& r) {
          return svc->JoinGroup(vci, c.caller, kr, r, wait);
        };
        return Answer<kafkaproto::JoinGroupRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::SyncGroupRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::SyncGroupRequest& r) {
          return svc->SyncGroup(vci, c.caller, r, wait);
        };
        return Answer<kafkaproto::SyncGroupRequest>(*decoded, version, fn);
      }
      break;

    // Consumer groups, SASL credentials and ACLs, authorized against the caller the agent names.
    case kafkaproto::OffsetCommitRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::OffsetCommitRequest& r) {
          return svc->OffsetCommit(vci, c.caller, r);
        };
        return Answer<kafkaproto::OffsetCommitRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::OffsetFetchRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::OffsetFetchRequest& r) {
          return svc->OffsetFetch(vci, c.caller, r);
        };
        return Answer<kafkaproto::OffsetFetchRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::FindCoordinatorRequest::kKey:
      // Like JoinGroup, this call also passes the forwarded frame itself, not just the caller and
      // the decoded request.
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::FindCoordinatorRequest& r) {
          return svc->FindCoordinator(vci, c.caller, kr, r);
        };
        return Answer<kafkaproto::FindCoordinatorRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::HeartbeatRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::HeartbeatRequest& r) {
          return svc->Heartbeat(vci, c.caller, r);
        };
        return Answer<kafkaproto::HeartbeatRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::LeaveGroupRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::LeaveGroupRequest& r) {
          return svc->LeaveGroup(vci, c.caller, r);
        };
        return Answer<kafkaproto::LeaveGroupRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DescribeGroupsRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::DescribeGroupsRequest& r) {
          return svc->DescribeGroups(vci, c.caller, r);
        };
        return Answer<kafkaproto::DescribeGroupsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::ListGroupsRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::ListGroupsRequest& r) {
          return svc->ListGroups(vci, c.caller, r);
        };
        return Answer<kafkaproto::ListGroupsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DeleteGroupsRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::DeleteGroupsRequest& r) {
          return svc->DeleteGroups(vci, c.caller, r);
        };
        return Answer<kafkaproto::DeleteGroupsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::OffsetDeleteRequest::kKey:
      if (auto* svc = cp_.groups()) {
        auto fn = [&](const kafkaproto::OffsetDeleteRequest& r) {
          return svc->OffsetDelete(vci, c.caller, r);
        };
        return Answer<kafkaproto::OffsetDeleteRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DescribeUserScramCredentialsRequest::kKey:
      if (auto* svc = cp_.sasl()) {
        auto fn = [&](const kafkaproto::DescribeUserScramCredentialsRequest& r) {
          return svc->DescribeUserScramCredentials(vci, c.caller, r);
        };
        return Answer<kafkaproto::DescribeUserScramCredentialsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::AlterUserScramCredentialsRequest::kKey:
      if (auto* svc = cp_.sasl()) {
        auto fn = [&](const kafkaproto::AlterUserScramCredentialsRequest& r) {
          return svc->AlterUserScramCredentials(vci, c.caller, r);
        };
        return Answer<kafkaproto::AlterUserScramCredentialsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DescribeAclsRequest::kKey:
      // Without an ACL service these requests end in the error below, although
      // ForwardedCall::Allowed then permits everything: there are no rules to list or change.
      if (auto* svc = cp_.acl()) {
        auto fn = [&](const kafkaproto::DescribeAclsRequest& r) {
          return svc->DescribeAcls(vci, c.caller, r);
        };
        return Answer<kafkaproto::DescribeAclsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::CreateAclsRequest::kKey:
      if (auto* svc = cp_.acl()) {
        auto fn = [&](const kafkaproto::CreateAclsRequest& r) {
          return svc->CreateAcls(vci, c.caller, r);
        };
        return Answer<kafkaproto::CreateAclsRequest>(*decoded, version, fn);
      }
      break;
    case kafkaproto::DeleteAclsRequest::kKey:
      if (auto* svc = cp_.acl()) {
        auto fn = [&](const kafkaproto::DeleteAclsRequest& r) {
          return svc->DeleteAcls(vci, c.caller, r);
        };
        return Answer<kafkaproto::DeleteAclsRequest>(*decoded, version, fn);
      }
      break;

    // Does not go through Answer, because Handshake returns the response itself and not a Result.
    // The version still has to be set by hand before encoding. Neither the cluster nor the caller
    // is passed on.
    case kafkaproto::SaslHandshakeRequest::kKey: {
      if (!cp_.sasl()) break;
      auto resp = cp_.sasl()->Handshake(static_cast<kafkaproto::SaslHandshakeRequest&>(*decoded));
      resp.SetVersion(version);
      return Encode(resp);
    }

    default:
      break;
  }
  // Reached by keys that decode but have no case, and by cases whose service is absent.
  return Error(Sprintf("Kafka %s (key %d) is not served by the local control plane",
                       kafkaproto::NameForKey(key), key));
}

// Returns an empty string when no answer can be built, so callers must test for that before
// sending. The frame is decoded afresh, since Handle keeps nothing of its own decoding.
std::string KafkaHandler::ErrorBody(const streampb::KafkaRequest& kr, const Error& why) {
  // The error goes on every item the request names. A request that does not decode names none
  // we can read, and an answer listing no items would read as done (a commit of nothing), so it
  // has no answer: the agent then closes the connection, as for a request it cannot read itself.
  auto decoded = Decode(kr);
  if (!decoded.ok()) return "";
  // Converted to shared ownership because the response builder is handed the request as a shared
  // pointer.
  std::shared_ptr<kafkaproto::Request> req = std::move(*decoded);
  const bool bad_request = vt::core::Is(why, Kind::kInvalidArgument);
  // Tells the client who is at fault: an invalid argument becomes kInvalidRequest, while anything
  // else becomes a storage error, which Kafka clients treat as retriable.
  vt::kafka::types::KafkaError err(bad_request ? kInvalidRequest : kKafkaStorageError,
                                   why.message());
  auto resp = vt::kafka::protocol::NewResponseWithError(std::move(req), err);
  if (!resp.ok()) return "";
  std::string out;
  // A failed encoding may leave some bytes in out; they are dropped, so the agent never gets a
  // truncated body.
  if ((*resp)->AppendTo(out)) return "";
  return out;
}

}  // namespace tavix::server
