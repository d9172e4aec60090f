/*
 * Serves the requests of agents and stream clients for one virtual cluster at a time, on top of
 * the store, the agent liveness table and the services for ACLs, SASL, consumer groups and
 * schemas. Agent requests go through HandleAgent; stream requests enter at HandleStream, which
 * checks the deadline and passes them to Dispatch, where a switch on the request type fills the
 * response. Those services exist only after OpenServices has succeeded; until then most calls that
 * need them end in the "not served" error at the bottom of Dispatch. Kafka requests, single or
 * batched, are handed to the KafkaHandler, which holds a reference back to this object. Answers
 * that can repeat or multiply entries are counted against shared limits, so that one call cannot
 * use unbounded memory.
 */
#include "tavix/server/control_plane.h"

#include <algorithm>
#include <set>

#include "pkg/core/sprintf.h"
#include "pkg/kafka/utils/node_id.h"
#include "tavix/acls/acl_store.h"
#include "tavix/sasl/sasl_service.h"
#include "tavix/schemaregistry/schema_registry.h"
#include "tavix/server/kafka_handler.h"
#include "tavix/server/topic_config.h"

namespace tavix::server {
namespace {

using vt::core::Sprintf;
using Code = streampb::Error;

// Caps the shards in one page of a describe call, and of a list-offsets call that names a limit. A
// larger limit is cut down to this value without an error, and has_more_shards then tells the
// caller to go on.
constexpr uint64_t kMaxDescribeLimit = 10000;
// Pointers returned for one shard when the request gives no limit, that is 0. A request for 50,000
// is cut to kMaxShardPointers, 10,000.
constexpr uint32_t kDefaultShardPointers = 1000;
constexpr uint32_t kMaxShardPointers = 10000;
// Budget of pointers for all the shards of one GET_RECORDS_BATCH_REQUEST together; it is both the
// default and the ceiling.
constexpr uint32_t kMaxBatchPointers = 256000;
constexpr size_t kMaxFileBatches = 1'000'000;
// The most bytes of memory the answer of a call about many streams or shards may take: well above
// what the agent's fetches ask for at once (256,000 pointers, about 25 MiB held), while a call
// that repeats an entry of a few bytes cannot make the answer grow without bound.
constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

streampb::Error MakeError(streampb::Error::Code code, std::string message) {
  streampb::Error e;
  e.set_code(code);
  e.set_message(std::move(message));
  return e;
}

// The empty message, with code 0 and no text, means success, which is why functions here return {}
// when they are done. A message with text but code 0 still counts as a failure.
bool Failed(const streampb::Error& e) { return e.code() != 0 || !e.message().empty(); }

int64_t WallNanos(vt::core::Clock& clock) { return clock.WallNow().time_since_epoch().count(); }

// Turns the store's exclusive end, next_offset, into the inclusive last offset of the protocol: 42
// becomes 41. When next_offset is 0 there is no last offset and 0 is sent, which looks the same as
// a shard holding just offset 0; last_offset_never_written tells the two apart.
streampb::ShardOffsetInfo ShardInfo(const store::ShardOffsets& o) {
  streampb::ShardOffsetInfo info;
  info.set_first_offset(o.first_offset);
  info.set_last_offset(o.next_offset > 0 ? o.next_offset - 1 : 0);
  info.set_first_offset_timestamp_nanos(static_cast<uint64_t>(o.first_timestamp_nanos));
  info.set_last_offset_timestamp_nanos(static_cast<uint64_t>(o.last_timestamp_nanos));
  info.set_is_empty(o.empty());
  info.set_last_offset_never_written(o.next_offset == 0);
  return info;
}

// The batches of one file in file order, with the producer group matched back to its batches.
Result<store::CommitFile> ToCommitFile(const streampb::PutFileRequest& r) {
  const auto& md = r.file_metadata();
  const size_t n = static_cast<size_t>(md.stream_ids_size());
  // Checked before the batches are allocated, so that the size of the request's list cannot by
  // itself set how much memory is reserved.
  if (n > kMaxFileBatches) return Error("too many batches in one file");
  if (static_cast<size_t>(md.shard_ids_size()) != n || static_cast<size_t>(md.counts_size()) != n) {
    return Error(Sprintf("file %d: stream_ids, shard_ids and counts differ in length (%d, %d, %d)",
                         md.file_id(), md.stream_ids_size(), md.shard_ids_size(),
                         md.counts_size()));
  }
  // Optional lists are either left out entirely or carry one entry per batch; any other length
  // could not be matched to the batches.
  auto optional_len_ok = [n](int len) { return len == 0 || static_cast<size_t>(len) == n; };
  if (!optional_len_ok(md.uncompressed_size_hints_size()) ||
      !optional_len_ok(md.shard_fetch_offset_size())) {
    return Error(Sprintf("file %d: per-batch lists differ in length", md.file_id()));
  }
  // The producer lists run parallel to positions, not to the batches. Entry j describes the batch
  // at index positions(j), so the four lists must agree in length, and that length must be 0 or n.
  const int m = md.positions_size();
  if (md.kafka_producer_ids_size() != m || md.kafka_producer_epochs_size() != m ||
      md.kafka_first_sequences_size() != m || !optional_len_ok(m)) {
    return Error(Sprintf("file %d: producer lists differ in length", md.file_id()));
  }
  store::CommitFile f;
  f.file_id = md.file_id();
  f.index_offset = md.index_offset();
  f.index_length = md.index_length();
  f.timestamp_nanos = r.timestamp_nanos();
  f.bucket_url = r.bucket_url();
  f.batches.resize(n);
  for (size_t k = 0; k < n; ++k) {
    auto& b = f.batches[k];
    b.stream_id = md.stream_ids(static_cast<int>(k));
    b.shard_id = md.shard_ids(static_cast<int>(k));
    b.count = md.counts(static_cast<int>(k));
    // Only the presence of the list needs testing here: the length check above has already proved
    // that a list that is not empty has an entry for k.
    if (md.uncompressed_size_hints_size() > 0) {
      b.uncompressed_size = md.uncompressed_size_hints(static_cast<int>(k));
    }
    if (md.shard_fetch_offset_size() > 0)
      b.shard_fetch_offset = md.shard_fetch_offset(static_cast<int>(k));
  }
  // Guards against two producer entries claiming one batch. With m equal to n, entries that are in
  // range and never repeat must cover every batch exactly once. For three batches, positions 2, 0,
  // 1 give the first producer entry to batch 2, while 0, 0, 1 is refused at the second entry. With
  // m at 0 the loop does not run and the batches keep their default producer fields.
  std::vector<bool> seen(n, false);
  for (int j = 0; j < m; ++j) {
    int32_t k = md.positions(j);
    if (k < 0 || static_cast<size_t>(k) >= n || seen[static_cast<size_t>(k)]) {
      return Error(
          Sprintf("file %d: positions are not a permutation of the batches", md.file_id()));
    }
    seen[static_cast<size_t>(k)] = true;
    auto& b = f.batches[static_cast<size_t>(k)];
    b.producer_id = md.kafka_producer_ids(j);
    b.producer_epoch = md.kafka_producer_epochs(j);
    b.first_sequence = md.kafka_first_sequences(j);
  }
  return f;
}

// Appends one entry per batch to each list, in the file's batch order, so a caller matches offsets
// and outcomes to its batches by index. The log start offsets are added only for an extended
// request and are otherwise left empty.
void FillPutFileResponse(const store::FileCommit& fc, bool extended,
                         streampb::PutFileResponse* out) {
  for (const auto& b : fc.batches) {
    out->add_offsets(b.offset);
    if (extended) out->add_extended_first_offsets(b.log_start_offset);
    out->add_outcomes(static_cast<streampb::BatchOutcome>(static_cast<int>(b.outcome)));
  }
}

}  // namespace

// An agent carries several sets of tags, and one single set has to satisfy all the wanted tags;
// tags from different sets are not combined. A query without tags matches any agent, while an
// agent without sets matches no query that has tags.
bool TagsMatch(const servicediscoverypb::Tags& query, const servicediscoverypb::Heartbeat& agent) {
  if (query.tag_size() == 0) return true;
  // Equality is enough, and beyond that the role proxy-all stands in for the two narrower roles.
  // It does not work the other way: a query for proxy-all is not met by an agent that has only
  // proxy-consume.
  auto satisfies = [](const std::string& have, const std::string& want) {
    if (have == want) return true;
    return have == "proxy-role:proxy-all" &&
           (want == "proxy-role:proxy-consume" || want == "proxy-role:proxy-produce");
  };
  for (const auto& set : agent.tags()) {
    bool all = true;
    for (const auto& want : query.tag()) {
      bool found = std::any_of(set.tag().begin(), set.tag().end(),
                               [&](const std::string& have) { return satisfies(have, want); });
      if (!found) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// Both filters must pass, and a filter that is absent passes. Several zones in one query are
// alternatives: the agent's zone has to equal one of them.
bool DiscoverMatches(const servicediscoverypb::DiscoverRequest& q,
                     const servicediscoverypb::Heartbeat& agent) {
  if (q.availability_zones_size() > 0 &&
      std::find(q.availability_zones().begin(), q.availability_zones().end(),
                agent.availability_zone()) == q.availability_zones().end()) {
    return false;
  }
  return !q.has_tags() || TagsMatch(q.tags(), agent);
}

// The handler takes a reference to this object while it is still being constructed, so its
// constructor must not rely on members that are initialised later. The reference also ties the
// handler to this address.
ControlPlane::ControlPlane(store::Store& store, vt::core::Clock& clock, Options opts)
    : store_(store),
      clock_(clock),
      opts_(opts),
      liveness_(clock, opts.agent_liveness, opts.log),
      kafka_(std::make_unique<KafkaHandler>(*this)) {}

// Defined here, where kafka_handler.h is included, because deleting through a unique_ptr needs the
// complete type.
ControlPlane::~ControlPlane() = default;

// Builds everything in local variables and moves it into the members only after the last Open has
// succeeded. A failure part way therefore leaves acl_ null, and the call can be made again. On
// such a failure the locals are destroyed in reverse order, the services before the databases they
// were opened on.
Error ControlPlane::OpenServices(const std::string& db_path, groups::Options group_opts) {
  if (acl_) return Error("the services are open already");
  std::vector<std::unique_ptr<store::Database>> dbs;
  // One database handle for each of the four services, all on the same path. The services are
  // given references to the Database objects themselves; moving the vector into service_dbs_ later
  // moves only the pointers, so those references stay valid.
  for (int i = 0; i < 4; ++i) {
    auto db = store::Database::Open(db_path);
    if (!db.ok()) return db.error();
    dbs.push_back(std::move(*db));
  }
  auto acl = acls::AclStore::Open(*dbs[0]);
  if (!acl.ok()) return vt::core::Errorf("ACL store: %w", acl.error());
  auto sasl = sasl::SaslService::Open(*dbs[1], **acl);
  if (!sasl.ok()) return vt::core::Errorf("SASL: %w", sasl.error());
  groups::Hooks hooks;
  // Looks the topic up on the handle the coordinator passes in, not through store_. A deleted
  // topic is reported like one that never existed, with no partition count.
  hooks.partitions = [](store::Database& db, const std::string& vci,
                        const std::string& topic) -> Result<std::optional<int32_t>> {
    auto s = store::Store::StreamByNameOn(db, vci, topic);
    if (!s.ok()) return s.error();
    if (!s->has_value() || (*s)->deleted) return std::optional<int32_t>();
    return std::optional<int32_t>(static_cast<int32_t>((*s)->shard_count));
  };
  // Captures this, so the control plane must stay alive and in place for as long as the
  // coordinator may call the hook. The broker list is worked out again on each call, so an agent
  // that is no longer live stops being found; a failed lookup also counts as not found.
  hooks.broker = [this](const std::string& vci,
                        int32_t node_id) -> std::optional<groups::Endpoint> {
    auto brokers = LiveBrokers(vci);
    if (!brokers.ok()) return std::nullopt;
    for (const auto& b : *brokers) {
      if (b.node_id == node_id) return groups::Endpoint{b.host, b.port};
    }
    return std::nullopt;
  };
  auto grp = groups::GroupCoordinator::Open(*dbs[2], clock_, **acl, group_opts, std::move(hooks));
  if (!grp.ok()) return vt::core::Errorf("group coordinator: %w", grp.error());
  auto sr = schemaregistry::SchemaRegistry::Open(*dbs[3]);
  if (!sr.ok()) return vt::core::Errorf("schema registry: %w", sr.error());
  service_dbs_ = std::move(dbs);
  // acl_ doubles as the mark that the services are open, tested at the top. The SASL service and
  // the coordinator were given references to the AclStore object, which does not move when its
  // owning pointer does.
  acl_ = std::move(*acl);
  sasl_ = std::move(*sasl);
  groups_ = std::move(*grp);
  sr_ = std::move(*sr);
  return {};
}

// The cluster's own settings win, and the process options fill in what the cluster leaves unset.
// Retention has no fallback in the options: it is passed on just as the cluster has it, set or
// not.
Result<TopicDefaults> ControlPlane::TopicDefaultsOf(const std::string& vci) {
  auto own = store_.ClusterSettingsOf(vci);
  if (!own.ok()) return own.error();
  TopicDefaults d;
  d.auto_create_topics = own->auto_create_topics.value_or(opts_.auto_create_topics);
  d.partitions = own->default_partitions.value_or(opts_.default_partitions);
  d.retention_ms = own->default_retention_ms;
  return d;
}

void ControlPlane::ExpireGroups() {
  if (groups_) groups_->ExpireAll();
}

Result<std::vector<servicediscoverypb::Heartbeat>> ControlPlane::LiveAgents(
    const std::string& vci) {
  std::vector<servicediscoverypb::Heartbeat> out = liveness_.Live(vci);
  for (auto& hb : out) {
    // The node ID is derived from the agent ID and overwrites whatever the heartbeat carried, so
    // the same agent ID gives the same node ID on every call. LiveBrokers and the coordinator's
    // broker hook depend on this.
    hb.set_kafka_node_id(vt::kafka::utils::NewKafkaNodeIDFromAgentID(hb.id()).Int32());
  }
  return out;
}

// Gives at most one broker per live agent, built from its first KAFKA service. Agents without such
// a service are left out, and a service's host override takes precedence over the agent's host.
// Sorting by node ID makes the order independent of the order in which the agents were listed.
Result<std::vector<Broker>> ControlPlane::LiveBrokers(const std::string& vci) {
  auto agents = LiveAgents(vci);
  if (!agents.ok()) return agents.error();
  std::vector<Broker> out;
  for (const auto& hb : *agents) {
    for (const auto& s : hb.services()) {
      if (s.protocol() != servicediscoverypb::Heartbeat::KAFKA) continue;
      Broker b;
      b.node_id = hb.kafka_node_id();
      b.host = s.host_override().empty() ? hb.host() : s.host_override();
      b.port = static_cast<int32_t>(s.port());
      b.rack = hb.availability_zone();
      out.push_back(std::move(b));
      break;
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Broker& a, const Broker& b) { return a.node_id < b.node_id; });
  return out;
}

// An Error result stands for a request that could not be answered. A refused agent key is
// different: it is a normal response with the error inside its init part.
Result<agentpoolpb::AgentResponse> ControlPlane::HandleAgent(const std::string& vci,
                                                             const agentpoolpb::AgentRequest& req) {
  agentpoolpb::AgentResponse resp;
  resp.set_request_type(req.request_type());
  switch (req.request_type()) {
    // The key must resolve to the same virtual cluster the call was made for, and a default
    // cluster named by the agent, if there is one, must be that cluster too. A failed lookup in
    // the store is returned as an Error and not reported as a bad key.
    case agentpoolpb::INIT_REQUEST: {
      auto* init = resp.mutable_init();
      const auto& r = req.init();
      auto owner = store_.VirtualClusterForKey(r.api_key());
      if (!owner.ok()) return owner.error();
      if (!owner->has_value() || **owner != vci) {
        init->mutable_error()->set_code(
            agentpoolpb::InitResponse::InitError::INIT_ERROR_INVALID_INIT);
        init->mutable_error()->set_message("invalid agent key");
      } else if (!r.default_virtual_cluster_id().empty() && r.default_virtual_cluster_id() != vci) {
        init->mutable_error()->set_code(
            agentpoolpb::InitResponse::InitError::INIT_ERROR_INVALID_INIT);
        init->mutable_error()->set_message("the agent key does not belong to virtual cluster " +
                                           r.default_virtual_cluster_id());
      }
      return resp;
    }
    case agentpoolpb::HEARTBEAT_REQUEST: {
      if (Error e = liveness_.Beat(vci, req.heartbeat().heartbeat())) return e;
      // The answer has no content, but calling the mutable accessor marks the part as present, so
      // the agent sees a heartbeat answer and not an empty response.
      resp.mutable_heartbeat();
      return resp;
    }
    case agentpoolpb::DISCOVER_REQUEST:
    case agentpoolpb::DISCOVER_BATCH_REQUEST: {
      auto agents = LiveAgents(vci);
      if (!agents.ok()) return agents.error();
      // Every query of a batch may answer the same agents again: the bound is on the whole.
      size_t answer_bytes = 0;
      // Used for one query or for each query of a batch, always adding to the same answer_bytes.
      // The size is charged before the heartbeat is copied, so the entry that would cross the
      // bound is never added. If an agent's heartbeat takes 1 MiB in memory, 64 matches fit and
      // the 65th fails the whole request.
      auto answer = [&](const servicediscoverypb::DiscoverRequest& q,
                        servicediscoverypb::DiscoverResponse* out) -> Error {
        for (const auto& hb : *agents) {
          if (!DiscoverMatches(q, hb)) continue;
          answer_bytes += hb.SpaceUsedLong();
          if (answer_bytes > kMaxAnswerBytes) {
            return Error(Sprintf("the discovery answer would pass %d bytes: ask fewer queries",
                                 kMaxAnswerBytes));
          }
          *out->add_heartbeats() = hb;
        }
        return {};
      };
      if (req.request_type() == agentpoolpb::DISCOVER_REQUEST) {
        if (Error e = answer(req.discover(), resp.mutable_discover())) return e;
      } else {
        auto* batch = resp.mutable_discover_batch();
        for (const auto& q : req.discover_batch().requests()) {
          // A response is added for each query even when no agent matches, so that responses and
          // queries line up by index.
          if (Error e = answer(q, batch->add_responses())) return e;
        }
      }
      return resp;
    }
    case agentpoolpb::POLL_JOBS_REQUEST: {
      // Without a jobs service the agent gets an empty list of jobs and not an error, so its
      // polling can go on as usual.
      if (!jobs_) {
        resp.mutable_poll_jobs();
        return resp;
      }
      auto r = jobs_->PollJobs(vci, req.poll_jobs());
      if (!r.ok()) return r.error();
      *resp.mutable_poll_jobs() = std::move(*r);
      return resp;
    }
    case agentpoolpb::ACK_JOBS_REQUEST: {
      if (!jobs_) {
        resp.mutable_ack_jobs();
        return resp;
      }
      auto r = jobs_->AckJobs(vci, req.ack_jobs());
      if (!r.ok()) return r.error();
      *resp.mutable_ack_jobs() = std::move(*r);
      return resp;
    }
    default:
      return Error(Sprintf("unknown agent request type %d", static_cast<int>(req.request_type())));
  }
}

void ControlPlane::AnswerKafkaBatch(const std::string& vci, const streampb::KafkaBatchRequest& req,
                                    streampb::KafkaBatchResponse* out,
                                    std::optional<vt::core::TimePoint> deadline) {
  // The requests of a batch come from many clients: each is answered on its own, a failure
  // with an error answer of its own key and version. Small requests can ask for large answers
  // many times over, so an answer that would take the batch's past its bound is replaced by an
  // error answer, as are the answers of the requests after it.
  size_t answer_bytes = 0;
  // Once set, this stays set: the requests that follow are not passed to the handler at all. If
  // the answers so far take 60 MiB and the next one is 5 MiB, the sum passes 64 MiB and that
  // answer is replaced. Each request still gets exactly one response, in request order.
  bool full = false;
  for (const auto& kr : req.kafkarequests()) {
    std::string encoded;
    if (!full) {
      // The null argument is the group wait: requests in a batch are handled without one, whereas
      // a single Kafka request passes on the caller's.
      auto body = kafka_->Handle(vci, kr, nullptr, deadline);
      encoded = body.ok() ? std::move(*body) : KafkaHandler::ErrorBody(kr, body.error());
      full = answer_bytes + encoded.size() > kMaxAnswerBytes;
    }
    if (full) {
      encoded = KafkaHandler::ErrorBody(
          kr, Error(Sprintf("the batch's answer would pass %d bytes: send fewer requests at once",
                            kMaxAnswerBytes),
                    vt::core::Kind::kInvalidArgument));
    }
    answer_bytes += encoded.size();
    out->add_kafkaresponses()->set_encoded_response(std::move(encoded));
  }
}

// Never fails as a call: every failure, a passed deadline included, comes back as a response with
// its error field set. Because the response is cleared on failure, Dispatch may return an error
// after it has already filled part of the answer.
streampb::Response ControlPlane::HandleStream(const std::string& vci, const streampb::Request& req,
                                              std::optional<vt::core::TimePoint> deadline,
                                              groups::GroupWait* wait) {
  streampb::Response resp;
  resp.set_request_type(req.request_type());
  streampb::Error err;
  if (deadline && clock_.Now() >= *deadline) {
    err = MakeError(Code::SERVICE_UNAVAILBLE_ERROR, "the request's time budget ran out");
  } else {
    err = Dispatch(vci, req, resp, deadline, wait);
  }
  if (Failed(err)) {
    // An answer that fails carries the error alone.
    resp.Clear();
    // Clear has also wiped the request type, which has to be set again for the caller to tell what
    // the error answers.
    resp.set_request_type(req.request_type());
    *resp.mutable_error() = std::move(err);
  }
  return resp;
}

// Returns the empty error on success and otherwise the error to send. A case that breaks out of
// the switch reaches the "not served" error at the end, which is how calls to services that are
// not open are refused.
streampb::Error ControlPlane::Dispatch(const std::string& vci, const streampb::Request& req,
                                       streampb::Response& resp,
                                       std::optional<vt::core::TimePoint> deadline,
                                       groups::GroupWait* wait) {
  auto internal = [](const Error& e) { return MakeError(Code::INTERNAL_ERROR, e.message()); };

  // Charged with each entry of a call's answer as it is made, by the memory the entry holds
  // (many small entries hold far more than their encoded bytes): a call stops when its answer
  // grows past the bound or its time runs out.
  size_t answer_bytes = 0;
  // Passing null adds nothing and only checks the total and the deadline again. The loops use that
  // before starting on an entry, so that work stops early when time has run out.
  auto charge = [&](const google::protobuf::Message* entry) -> streampb::Error {
    if (entry) answer_bytes += entry->SpaceUsedLong();
    if (answer_bytes > kMaxAnswerBytes) {
      return MakeError(Code::INVALID_ARGUMENT_ERROR,
                       Sprintf("the answer would pass %d bytes: ask for fewer streams or shards",
                               kMaxAnswerBytes));
    }
    if (deadline && clock_.Now() >= *deadline) {
      return MakeError(Code::SERVICE_UNAVAILBLE_ERROR, "the request's time budget ran out");
    }
    return {};
  };

  // Resolves a stream by ID, or by name when the ID is 0.
  auto find_stream = [&](uint32_t id,
                         const std::string& name) -> Result<std::optional<store::StreamInfo>> {
    if (id != 0) {
      auto s = store_.StreamByID(vci, id);
      if (s.ok() && s->has_value() && (*s)->deleted) return std::optional<store::StreamInfo>();
      return s;
    }
    if (name.empty()) return std::optional<store::StreamInfo>();
    return store_.StreamByName(vci, name);
  };

  // One shard's pointers; a missing stream or shard leaves the answer without shard information.
  auto records = [&](const store::StreamInfo& s, uint32_t shard, uint64_t offset, uint64_t limit,
                     uint64_t bytes_limit, uint32_t pointer_limit,
                     streampb::GetRecordsResponse* out) -> streampb::Error {
    // A shard out of range is not an error here, because a batch goes on with its other shards.
    // The single request tests the range itself before calling.
    if (shard >= s.shard_count) return {};
    auto ans = store_.GetRecords(vci, s.stream_id, shard, offset, limit == 0 ? 1'000'000 : limit,
                                 bytes_limit, pointer_limit);
    if (!ans.ok()) {
      // The stream or shard may be gone by the time the store is asked. That gives the same bare
      // answer as a shard out of range, so one such shard does not fail a whole batch.
      if (vt::core::Is(ans.error(), vt::core::Kind::kNotFound)) return {};
      return internal(ans.error());
    }
    for (const auto& p : ans->pointers) {
      auto* ptr = out->add_pointers();
      ptr->set_file_id(p.file_id);
      ptr->set_file_index_offset(p.index_offset);
      ptr->set_file_index_length(p.index_length);
      ptr->set_offset(p.offset);
      ptr->set_batch_index(p.batch_index);
      ptr->set_count(p.count);
      ptr->set_shard_id(p.shard_id);
      ptr->set_uncompressed_size_hint(p.uncompressed_size);
      ptr->set_bucket_id(p.bucket_id);
    }
    // The pointers name their bucket by ID, and the URL is sent once per bucket, not once per
    // pointer.
    for (const auto& [id, url] : ans->buckets) {
      auto* b = out->add_buckets();
      b->set_bucket_id(id);
      b->set_bucket_url(url);
    }
    *out->mutable_extended_shard_info() = ShardInfo(ans->offsets);
    out->set_application_compression_type(CompressionOf(s.config));
    return {};
  };

  auto describe = [&](const store::StreamInfo& s, const streampb::DescribeStreamRequest& r,
                      streampb::DescribeStreamResponse* out) -> streampb::Error {
    out->set_stream_id(s.stream_id);
    out->set_stream_name(s.name);
    out->set_num_shards(s.shard_count);
    out->set_creation_time_unix_seconds(static_cast<uint64_t>(s.created_nanos / 1'000'000'000));
    out->set_retention_period_nanos(RetentionNanos(s.config));
    out->set_timestamp_type(TimestampTypeOf(s.config));
    out->set_application_compression_type(CompressionOf(s.config));
    *out->mutable_configuration() = ToStreamConfiguration(s.config);
    // A negative start means the first shard. The page is from start up to but not including end.
    // With 2,500 shards and no limit, start 0 gives shards 0 to 1023 and has_more_shards true;
    // start 2000 gives 2000 to 2499 and false.
    const uint64_t start =
        r.inclusive_start_shard_id() < 0 ? 0 : static_cast<uint64_t>(r.inclusive_start_shard_id());
    const uint64_t limit = r.limit() == 0 ? 1024 : std::min<uint64_t>(r.limit(), kMaxDescribeLimit);
    // A start past the last shard makes an empty page with has_more_shards false. The sum is
    // formed only when start is below the shard count, so it cannot overflow.
    const uint64_t end =
        start >= s.shard_count ? start : std::min<uint64_t>(s.shard_count, start + limit);
    // Splits the range of 64-bit hash keys into equal, adjoining slices, one per shard. With 4
    // shards the step is 4611686018427387903: shard 0 covers 0 to step - 1 and shard 1 starts at
    // step.
    const uint64_t step = UINT64_MAX / s.shard_count;
    for (uint64_t i = start; i < end; ++i) {
      auto* d = out->add_shards();
      d->set_shard_id(i);
      d->set_state(streampb::OPEN_SHARD_STATE);
      d->set_starting_hash_key(i * step);
      d->set_ending_hash_key((i + 1) * step - 1);
      // The offsets cost one store lookup per shard, so they are read only for an extended
      // request.
      if (r.extended()) {
        auto off = store_.Offsets(s.stream_id, static_cast<uint32_t>(i));
        if (!off.ok()) return internal(off.error());
        *d->mutable_extended_shard_info() = ShardInfo(*off);
      }
    }
    out->set_has_more_shards(end < s.shard_count);
    return {};
  };

  // Offsets of one page of a stream's shards by target time (-1 latest, -2 earliest, -3 the
  // largest time, else Unix nanoseconds resolved to the whole minute that holds it).
  auto list_offsets = [&](const streampb::ListOffsetsStreamRequest& r,
                          streampb::ListOffsetsStreamResponse* out) -> streampb::Error {
    auto s = find_stream(0, r.stream_name());
    if (!s.ok()) return internal(s.error());
    if (!s->has_value()) {
      return MakeError(Code::RESOURCE_NOT_FOUND_ERROR,
                       "stream " + r.stream_name() + " does not exist");
    }
    const auto& legacy = r.legacy_request();
    out->set_stream_id((*s)->stream_id);
    const uint64_t count = (*s)->shard_count;
    const uint64_t start =
        r.inclusive_start_shard_id() < 0 ? 0 : static_cast<uint64_t>(r.inclusive_start_shard_id());
    // Without a limit the page runs to the last shard, unlike describe, which stops after 1024.
    const uint64_t limit =
        r.limit() == 0 ? count : std::min<uint64_t>(r.limit(), kMaxDescribeLimit);
    const uint64_t end = start >= count ? start : std::min(count, start + limit);
    for (uint64_t i = start; i < end; ++i) {
      uint64_t legacy_count = 0;
      // In legacy mode each shard on the page needs its own count from 1 to 500. A missing or
      // out-of-range count fails the call, even for a shard that has no target time.
      if (legacy.enabled()) {
        auto it = legacy.max_num_offsets_per_partion().find(i);
        if (it == legacy.max_num_offsets_per_partion().end() || it->second == 0 ||
            it->second > 500) {
          return MakeError(Code::INVALID_ARGUMENT_ERROR,
                           Sprintf("invalid legacy offset count for shard %d", i));
        }
        legacy_count = it->second;
      }
      auto* sh = out->add_shards();
      sh->set_shard_id(i);
      auto target_it = r.timestamp_nanos_per_shard_id().find(static_cast<int64_t>(i));
      // A shard without a target time still gets its entry, holding just the shard ID.
      if (target_it == r.timestamp_nanos_per_shard_id().end()) continue;
      const int64_t target = target_it->second;
      auto off = store_.Offsets((*s)->stream_id, static_cast<uint32_t>(i));
      if (!off.ok()) return internal(off.error());
      std::optional<uint64_t> answer;
      // For an empty shard, latest still has an answer, the offset the next record will get, while
      // earliest and largest time have none.
      if (target == -1) {
        answer = off->next_offset;
      } else if (target == -2) {
        if (!off->empty()) answer = off->first_offset;
      } else if (target == -3) {
        if (!off->empty()) {
          answer = off->next_offset - 1;
          sh->set_timestamp_nanos(static_cast<uint64_t>(off->last_timestamp_nanos));
        }
      } else if (target >= 0) {
        // Rounds down to the start of the minute: 125 seconds, 125,000,000,000 ns, becomes
        // 120,000,000,000. The timestamp sent back is this minute's start and not the time of the
        // record found.
        const int64_t minute = target - target % 60'000'000'000;
        auto at = store_.OffsetForTimestamp((*s)->stream_id, static_cast<uint32_t>(i), minute);
        if (!at.ok()) return internal(at.error());
        if (at->has_value()) {
          answer = **at;
          sh->set_timestamp_nanos(static_cast<uint64_t>(minute));
        }
      }
      // Without an answer the offset part stays absent, which the caller can tell apart from
      // offset 0. Negative targets other than the three special ones also end here.
      if (!answer) continue;
      sh->mutable_offset()->set_value(*answer);
      // Lists the offsets just below the answer in falling order, down to the shard's first offset
      // or until the count is used up. With answer 10 and first offset 7, a count of 2 gives 9 and
      // 8, and a count of 500 gives 9, 8 and 7. Outside legacy mode the count is 0 and nothing is
      // added.
      for (uint64_t o = *answer; o > off->first_offset && legacy_count > 0; --o, --legacy_count) {
        sh->add_legacy_offsets(static_cast<int64_t>(o - 1));
      }
    }
    out->set_has_more_shards(end < count);
    return {};
  };

  switch (req.request_type()) {
    case streampb::NEW_FILE_REQUEST: {
      auto first = store_.AllocateFileIDs(vci, req.new_file().count());
      if (!first.ok()) return MakeError(Code::INVALID_ARGUMENT_ERROR, first.error().message());
      resp.mutable_new_file()->set_min(*first);
      return {};
    }
    case streampb::PUT_FILE_REQUEST:
    case streampb::PUT_FILE_BATCH_REQUEST: {
      // A single file is treated as a batch of one, so both request types share the conversion and
      // commit below and differ only in how the answers are packed.
      std::vector<const streampb::PutFileRequest*> reqs;
      if (req.request_type() == streampb::PUT_FILE_REQUEST) {
        reqs.push_back(&req.put_file());
      } else {
        for (const auto& r : req.put_file_batch().requests()) reqs.push_back(&r);
      }
      // One malformed file must not hold back the others. converted has an entry for each request,
      // whereas valid holds only the files that go to the store, so the two differ in their
      // indexes.
      std::vector<Result<store::CommitFile>> converted;
      std::vector<store::CommitFile> valid;
      for (const auto* r : reqs) {
        converted.push_back(ToCommitFile(*r));
        if (converted.back().ok()) valid.push_back(*converted.back());
      }
      auto commits = store_.PutFileBatch(vci, valid);
      if (!commits.ok()) return internal(commits.error());
      std::vector<std::pair<streampb::PutFileResponse, streampb::Error>> answers;
      // Walks the commits, which follow the order of valid. If the second of three files is
      // malformed, valid holds files 0 and 2: file 0 takes commit 0, file 1 takes its conversion
      // error, and file 2 takes commit 1. next must therefore advance only for files that were
      // converted.
      size_t next = 0;
      for (size_t i = 0; i < reqs.size(); ++i) {
        streampb::PutFileResponse pr;
        streampb::Error pe;
        if (!converted[i].ok()) {
          pe = MakeError(Code::INVALID_ARGUMENT_ERROR, converted[i].error().message());
        } else {
          const store::FileCommit& fc = (*commits)[next++];
          if (fc.error) {
            pe = MakeError(Code::INVALID_ARGUMENT_ERROR, fc.error.message());
          } else {
            FillPutFileResponse(fc, reqs[i]->extended(), &pr);
          }
        }
        answers.emplace_back(std::move(pr), std::move(pe));
      }
      if (req.request_type() == streampb::PUT_FILE_REQUEST) {
        // For a single file its own error becomes the error of the call.
        if (Failed(answers[0].second)) return answers[0].second;
        *resp.mutable_put_file() = std::move(answers[0].first);
        return {};
      }
      auto* out = resp.mutable_put_file_batch();
      // In a batch the call itself succeeds, and each file's result is the pair of response and
      // error at its index. An empty error means the file was committed.
      for (auto& [pr, pe] : answers) {
        *out->add_responses() = std::move(pr);
        *out->add_errors() = std::move(pe);
      }
      return {};
    }
    case streampb::DEAD_FILES_REQUEST: {
      auto* out = resp.mutable_dead_files();
      if (!jobs_) {
        // Without the jobs' record of committed files nothing is known to be dead.
        for (int i = 0; i < req.dead_files().file_ids_size(); ++i) out->add_dead(false);
        return {};
      }
      auto r = jobs_->DeadFiles(vci, req.dead_files());
      if (!r.ok()) return internal(r.error());
      *out = std::move(*r);
      return {};
    }
    case streampb::GET_RECORDS_REQUEST: {
      const auto& r = req.get_records();
      auto s = find_stream(r.stream_id(), r.stream_name());
      if (!s.ok()) return internal(s.error());
      // Here a missing stream or shard is an error, while the batch form below answers it with an
      // entry that has no shard information.
      if (!s->has_value() || r.shard_id() >= (*s)->shard_count) {
        return MakeError(Code::RESOURCE_NOT_FOUND_ERROR, "stream or shard not found");
      }
      uint32_t pl = r.pointer_limit() == 0 ? kDefaultShardPointers
                                           : std::min(r.pointer_limit(), kMaxShardPointers);
      return records(**s, r.shard_id(), r.offset(), r.limit(), r.uncompressed_bytes_limit(), pl,
                     resp.mutable_get_records());
    }
    case streampb::GET_RECORDS_BATCH_REQUEST: {
      const auto& r = req.get_records_batch();
      // What one shard returns is taken off the budget for those after it. With 1,500 left, a
      // shard that returns 1,000 pointers leaves 500, and the next one is held to 500 even if it
      // asks for more.
      uint32_t budget = r.pointer_limit() == 0 ? kMaxBatchPointers
                                               : std::min(r.pointer_limit(), kMaxBatchPointers);
      auto* out = resp.mutable_get_records_batch();
      for (const auto& st : r.streams()) {
        if (auto e = charge(nullptr); Failed(e)) return e;
        auto s = find_stream(st.stream_id(), st.stream_name());
        if (!s.ok()) return internal(s.error());
        for (const auto& sh : st.shards()) {
          if (auto e = charge(nullptr); Failed(e)) return e;
          // Added before the stream is tested, so a missing stream still yields one entry per
          // requested shard. The list is flat across all streams, and the caller matches entries
          // to shards by position alone.
          auto* one = out->add_batches();
          if (!s->has_value()) continue;
          uint32_t pl = sh.pointer_limit() == 0 ? kDefaultShardPointers
                                                : std::min(sh.pointer_limit(), kMaxShardPointers);
          pl = std::min(pl, budget);
          if (auto e = records(**s, sh.shard_id(), sh.offset(), sh.limit(),
                               sh.uncompressed_bytes_limit(), pl, one);
              Failed(e)) {
            return e;
          }
          // The pointers are bounded by the call's budget; each shard adds only its own entry.
          budget -= std::min<uint32_t>(budget, static_cast<uint32_t>(one->pointers_size()));
        }
      }
      return {};
    }
    case streampb::DESCRIBE_STREAM_REQUEST: {
      const auto& r = req.describe_stream();
      auto s = find_stream(r.stream_id(), r.stream_name());
      if (!s.ok()) return internal(s.error());
      if (!s->has_value()) {
        return MakeError(Code::RESOURCE_NOT_FOUND_ERROR,
                         r.stream_name().empty()
                             ? Sprintf("stream %d does not exist", r.stream_id())
                             : "stream " + r.stream_name() + " does not exist");
      }
      return describe(**s, r, resp.mutable_describe_stream());
    }
    case streampb::DESCRIBE_STREAMS_REQUEST: {
      auto* out = resp.mutable_describe_streams();
      for (const auto& r : req.describe_streams().streams()) {
        if (auto e = charge(nullptr); Failed(e)) return e;
        auto s = find_stream(r.stream_id(), r.stream_name());
        if (!s.ok()) return internal(s.error());
        // The description is added even for a stream that does not exist, to keep descriptions and
        // outcomes at the same index. The outcome, and not the blank description, tells the caller
        // that the stream is missing.
        auto* d = out->add_streams();
        if (!s->has_value()) {
          out->add_outcomes(streampb::DescribeStreamsResponse::OUTCOME_NOT_EXIST);
          continue;
        }
        if (auto e = describe(**s, r, d); Failed(e)) return e;
        out->add_outcomes(streampb::DescribeStreamsResponse::OUTCOME_SUCCESS);
        if (auto e = charge(d); Failed(e)) return e;
      }
      return {};
    }
    case streampb::CREATE_STREAM_REQUEST: {
      auto* out = resp.mutable_create_stream();
      auto defaults = TopicDefaultsOf(vci);
      if (!defaults.ok()) return internal(defaults.error());
      for (const auto& st : req.create_stream().streams()) {
        if (auto e = charge(nullptr); Failed(e)) return e;
        if (auto bad = ValidateTopicName(st.stream_name())) {
          return MakeError(Code::INVALID_ARGUMENT_ERROR, *bad);
        }
        std::map<std::string, std::string> config;
        // The protocol carries nanoseconds and the topic setting milliseconds: seven days,
        // 604,800,000,000,000 ns, become 604800000. A value of 0 means none was given, and no
        // retention.ms entry is written from the request.
        if (st.retention_period_nanos() > 0) {
          config["retention.ms"] = std::to_string(st.retention_period_nanos() / 1'000'000);
        }
        if (st.timestamp_type() == streampb::LOG_APPEND_TIME)
          config["message.timestamp.type"] = "LogAppendTime";
        defaults->FillConfig(config);
        uint32_t shards = st.shard_count() == 0 ? defaults->partitions : st.shard_count();
        auto created =
            store_.CreateStream(vci, st.stream_name(), shards, config, WallNanos(clock_));
        if (!created.ok()) {
          // An existing name gets a code of its own, so that a caller can tell it from a request
          // that is itself wrong.
          auto code = vt::core::Is(created.error(), vt::core::Kind::kAlreadyExists)
                          ? Code::RESOURCE_IN_USE_ERROR
                          : Code::INVALID_ARGUMENT_ERROR;
          return MakeError(code, created.error().message());
        }
        // Describes the new stream from shard 0 with the largest page; with the default limit the
        // answer would stop after 1024 shards.
        streampb::DescribeStreamRequest all;
        all.set_limit(kMaxDescribeLimit);
        auto* d = out->add_descriptions();
        if (auto e = describe(*created, all, d); Failed(e)) return e;
        if (auto e = charge(d); Failed(e)) return e;
      }
      return {};
    }
    case streampb::LIST_OFFSETS_STREAM_REQUEST:
      return list_offsets(req.list_offsets_stream(), resp.mutable_list_offsets_stream());
    case streampb::LIST_OFFSETS_STREAMS_REQUEST: {
      auto* out = resp.mutable_list_offsets_streams();
      for (const auto& r : req.list_offsets_streams().streams()) {
        if (auto e = charge(nullptr); Failed(e)) return e;
        auto* one = out->add_streams();
        // A stream that does not exist fails the whole call here, unlike in a describe of many
        // streams, because these answers have no outcome list to report it in.
        if (auto e = list_offsets(r, one); Failed(e)) return e;
        if (auto e = charge(one); Failed(e)) return e;
      }
      return {};
    }
    case streampb::DESCRIBE_CLUSTER: {
      // The configuration is marked as present even when no ACL store is open. The call then
      // succeeds with an empty configuration, where the other ACL calls are refused.
      auto* cfg = resp.mutable_describe_cluster()->mutable_configuration();
      if (acl_) {
        if (Error e = acl_->DescribeClusterSettings(vci, cfg)) return internal(e);
      }
      return {};
    }
    case streampb::SASL_AUTH_REQUEST: {
      if (!sasl_) break;
      auto ans = sasl_->Authenticate(vci, req.sasl_auth());
      if (!ans.ok()) return MakeError(Code::INVALID_ARGUMENT_ERROR, ans.error().message());
      *resp.mutable_sasl_auth() = std::move(*ans);
      return {};
    }
    // The group calls all have this shape: the coordinator writes straight into the response and
    // returns its own protocol error, which is passed on with its code unchanged.
    case streampb::JOIN_GROUP:
      if (!groups_) break;
      return groups_->JoinGroup(vci, req.join_group(), resp.mutable_join_group());
    case streampb::SYNC_GROUP:
      if (!groups_) break;
      return groups_->SyncGroup(vci, req.sync_group(), resp.mutable_sync_group());
    case streampb::HEARTBEAT_GROUP:
      if (!groups_) break;
      return groups_->HeartbeatGroup(vci, req.heartbeat_group(), resp.mutable_heartbeat_group());
    case streampb::HEARTBEAT_GROUPS_BATCH:
      if (!groups_) break;
      return groups_->HeartbeatGroupBatch(vci, req.heartbeat_batch(),
                                          resp.mutable_heartbeat_batch());
    case streampb::LEAVE_GROUP:
      if (!groups_) break;
      return groups_->LeaveGroup(vci, req.leave_group(), resp.mutable_leave_group());
    case streampb::LIST_GROUPS:
      if (!groups_) break;
      return groups_->ListGroups(vci, req.list_groups(), resp.mutable_list_groups());
    case streampb::DELETE_GROUPS:
      if (!groups_) break;
      return groups_->DeleteGroups(vci, req.delete_groups(), resp.mutable_delete_groups());
    case streampb::GET_GROUPS_OFFSETS:
      if (!groups_) break;
      return groups_->GetGroupsOffsets(vci, req.get_groups_offsets(),
                                       resp.mutable_get_groups_offsets());
    case streampb::PUT_GROUPS_OFFSETS:
      if (!groups_) break;
      return groups_->PutGroupsOffsets(vci, req.put_groups_offsets(),
                                       resp.mutable_put_groups_offsets());
    case streampb::PUT_GROUPS_OFFSETS_BATCH:
      if (!groups_) break;
      return groups_->PutGroupsOffsetsBatch(vci, req.put_groups_offsets_batch(),
                                            resp.mutable_put_groups_offsets_batch());
    case streampb::DELETE_GROUPS_OFFSETS:
      if (!groups_) break;
      return groups_->DeleteGroupsOffsets(vci, req.delete_groups_offsets(),
                                          resp.mutable_delete_groups_offsets());
    case streampb::TIMEOUT_GROUP_HEARTBEATS:
      if (!groups_) break;
      return groups_->TimeoutGroupHeartbeats(vci, req.timeout_group_heartbeats(),
                                             resp.mutable_timeout_group_heartbeats());
    case streampb::LIST_ACLS: {
      if (!acl_) break;
      auto ans = acl_->ListACLs(vci, req.list_acls());
      if (!ans.ok()) return internal(ans.error());
      *resp.mutable_list_acls() = std::move(*ans);
      return {};
    }
    case streampb::LIST_CLUSTER_SUPERUSERS: {
      if (!acl_) break;
      auto ans = acl_->ListClusterSuperusers(vci, req.list_cluster_superusers());
      if (!ans.ok()) return internal(ans.error());
      *resp.mutable_list_cluster_superusers() = std::move(*ans);
      return {};
    }
    case streampb::SCHEMA_REGISTRY: {
      if (!sr_) break;
      auto ans = sr_->Handle(vci, req.schema_registry());
      if (!ans.ok()) return internal(ans.error());
      *resp.mutable_schema_registry() = std::move(*ans);
      return {};
    }
    case streampb::INIT_PRODUCER_ID_REQUEST: {
      const auto& r = req.init_producer_id();
      store::ProducerIDRequest want{r.transactional_id(), r.producer_id(), r.producer_epoch()};
      auto grant = store_.InitProducerID(vci, want);
      if (!grant.ok()) return internal(grant.error());
      // A refusal comes back inside a successful result, since the store itself worked; only a
      // failed lookup is an internal error. The separate codes let a producer tell an unknown ID
      // from an epoch that is no longer current. The break for kNone leaves only this inner switch
      // and goes on to the granted ID and epoch.
      switch (grant->refused) {
        case store::ProducerIDRefusal::kNone:
          break;
        case store::ProducerIDRefusal::kInvalid:
          return MakeError(Code::INVALID_ARGUMENT_ERROR,
                           "producer_id and producer_epoch must both be -1 or both be set");
        case store::ProducerIDRefusal::kUnknownID:
          return MakeError(Code::INVALID_PRODUCER_ID_MAPPING,
                           Sprintf("producer ID %d was not handed out here", r.producer_id()));
        case store::ProducerIDRefusal::kStaleEpoch:
          return MakeError(Code::PRODUCER_FENCED,
                           Sprintf("epoch %d of producer ID %d is not its current epoch",
                                   r.producer_epoch(), r.producer_id()));
      }
      resp.mutable_init_producer_id()->set_producer_id(grant->producer_id);
      resp.mutable_init_producer_id()->set_producer_epoch(grant->epoch);
      return {};
    }
    case streampb::KV_OPERATIONS_REQUEST: {
      const auto& r = req.kv_operations();
      if (r.namespace_() == streampb::UNKNOWN_NAMESPACE) {
        return MakeError(Code::INVALID_ARGUMENT_ERROR, "unknown key-value namespace");
      }
      // Refused only when all four conditions hold. A validated ACL request with generation 0 that
      // does carry operations goes on to the store.
      if (r.namespace_() == streampb::ACL_NAMESPACE && r.validate_generation() &&
          r.namespace_generation() == 0 && r.operations_size() == 0) {
        return MakeError(Code::INVALID_ARGUMENT_ERROR, "a validated request needs a generation");
      }
      // All operations are checked and converted before the store is called, so a malformed one
      // late in the list is refused before any earlier one is applied.
      std::vector<store::KVOp> ops;
      for (const auto& op : r.operations()) {
        store::KVOp o;
        const int t = op.operation_type();
        // The range test makes the cast to KVOpType valid, and the switch that builds the answer
        // relies on it by having no default case.
        if (t < 1 || t > 3) {
          return MakeError(Code::INVALID_ARGUMENT_ERROR,
                           Sprintf("invalid key-value operation type %d", t));
        }
        o.type = static_cast<store::KVOpType>(t);
        if (o.type == store::KVOpType::kPut) {
          for (const auto& it : op.put().items()) {
            if (it.key().empty())
              return MakeError(Code::INVALID_ARGUMENT_ERROR, "key-value item with an empty key");
            o.items.push_back(store::KVItem{it.key(), it.value()});
          }
        } else {
          const auto& f =
              o.type == store::KVOpType::kGet ? op.get().filter() : op.delete_().filter();
          const int ft = f.filter_type();
          if (ft < 1 || ft > 3)
            return MakeError(Code::INVALID_ARGUMENT_ERROR, "invalid key-value filter type");
          // Only a filter by key needs a value; the other two filter types accept an empty one.
          if (ft == streampb::KVFilter::FILTER_BY_KEY && f.filter().empty()) {
            return MakeError(Code::INVALID_ARGUMENT_ERROR, "filter by key with an empty key");
          }
          o.filter_type = static_cast<store::KVFilterType>(ft);
          o.filter = f.filter();
        }
        ops.push_back(std::move(o));
      }
      // Left unset, it asks for no generation check. Generation 0 can be a value to compare with,
      // so it cannot serve as the mark for that.
      std::optional<uint64_t> expected;
      if (r.validate_generation()) expected = r.namespace_generation();
      auto ans = store_.KVOperations(vci, r.namespace_(), expected, ops, kMaxAnswerBytes);
      if (!ans.ok()) {
        // The store is given the bound on the answer's size. Passing it is reported as the
        // caller's to solve by asking for less, not as an internal error.
        if (vt::core::Is(ans.error(), vt::core::Kind::kResourceExhausted)) {
          return MakeError(Code::INVALID_ARGUMENT_ERROR, ans.error().message());
        }
        return internal(ans.error());
      }
      if (ans->stale) {
        return MakeError(Code::KV_INVALID_GENERATION,
                         Sprintf("namespace generation is %d, not %d", ans->generation,
                                 r.namespace_generation()));
      }
      auto* out = resp.mutable_kv_operations();
      out->set_namespace_generation(ans->generation);
      // Results are matched to operations by index, and each operation gets an answer of its own
      // type, though only a get has content to return.
      for (size_t i = 0; i < ops.size(); ++i) {
        auto* o = out->add_operations();
        o->set_operation_type(
            static_cast<streampb::KVOperationType>(static_cast<int>(ops[i].type)));
        switch (ops[i].type) {
          case store::KVOpType::kGet:
            for (const auto& it : ans->results[i]) {
              auto* item = o->mutable_get()->add_items();
              item->set_key(it.key);
              item->set_value(it.value);
            }
            // A get that found nothing never enters the loop above, so this call marks the part as
            // present and the caller sees an empty result, not a missing one.
            o->mutable_get();
            break;
          case store::KVOpType::kPut:
            o->mutable_put();
            break;
          case store::KVOpType::kDelete:
            o->mutable_delete_();
            break;
        }
      }
      return {};
    }
    case streampb::KAFKA_REQUEST: {
      // A failure of a single Kafka request becomes the error of the stream response, where a
      // batch encodes it as a Kafka error body. Only the invalid-argument kind is blamed on the
      // caller; other kinds are reported as internal.
      auto body = kafka_->Handle(vci, req.kafka(), wait, deadline);
      if (!body.ok()) {
        return MakeError(vt::core::Is(body.error(), vt::core::Kind::kInvalidArgument)
                             ? Code::INVALID_ARGUMENT_ERROR
                             : Code::INTERNAL_ERROR,
                         body.error().message());
      }
      resp.mutable_kafka()->set_encoded_response(std::move(*body));
      return {};
    }
    case streampb::KAFKA_BATCH_REQUEST:
      AnswerKafkaBatch(vci, req.kafka_batch(), resp.mutable_kafka_batch(), deadline);
      return {};
    default:
      break;
  }
  // The protobuf name lookup returns an empty string for a number that is not in the enum, and the
  // message then shows the number instead.
  const std::string& name = streampb::RequestType_Name(req.request_type());
  return MakeError(Code::INVALID_ARGUMENT_ERROR,
                   Sprintf("request type %s is not served by the local control plane",
                           name.empty() ? std::to_string(req.request_type()) : name));
}

}  // namespace tavix::server
