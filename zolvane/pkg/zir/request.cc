// Request routing: where each kind of request goes (any broker, the controller, a coordinator,
// the sharded framework), the retry loop every single-broker path runs through, and the
// controller and coordinator caches.

#include <algorithm>

#include "kafkaproto/generated/add_offsets_to_txn_request.h"
#include "kafkaproto/generated/add_offsets_to_txn_response.h"
#include "kafkaproto/generated/alter_partition_reassignments_response.h"
#include "kafkaproto/generated/alter_partition_response.h"
#include "kafkaproto/generated/alter_user_scram_credentials_response.h"
#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/begin_quorum_epoch_response.h"
#include "kafkaproto/generated/create_partitions_request.h"
#include "kafkaproto/generated/create_partitions_response.h"
#include "kafkaproto/generated/create_topics_response.h"
#include "kafkaproto/generated/delete_topics_response.h"
#include "kafkaproto/generated/describe_quorum_response.h"
#include "kafkaproto/generated/elect_leaders_response.h"
#include "kafkaproto/generated/end_quorum_epoch_response.h"
#include "kafkaproto/generated/end_txn_request.h"
#include "kafkaproto/generated/end_txn_response.h"
#include "kafkaproto/generated/envelope_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/leave_group_request.h"
#include "kafkaproto/generated/leave_group_response.h"
#include "kafkaproto/generated/list_partition_reassignments_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_delete_request.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "kafkaproto/generated/txn_offset_commit_request.h"
#include "kafkaproto/generated/txn_offset_commit_response.h"
#include "kafkaproto/generated/update_features_response.h"
#include "kafkaproto/generated/vote_response.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/net_errors.h"
#include "zolvane/pkg/zir/request_internal.h"
#include "zolvane/pkg/zir/sharded.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Result;
namespace kp = kafkaproto;

// ---- Kinds ----

bool isAdminKey(int16_t key) {
  // A key listed here is sent to the controller by handleAdminReq. It also needs a case in
  // adminCode, because a key without one reads as code 0 there and a "not controller" answer would
  // pass for a success.
  switch (key) {
    case 19:  // CreateTopics
    case 20:  // DeleteTopics
    case 37:  // CreatePartitions
    case 43:  // ElectLeaders
    case 45:  // AlterPartitionReassignments
    case 46:  // ListPartitionReassignments
    case 51:  // AlterUserScramCredentials
    case 52:  // Vote
    case 53:  // BeginQuorumEpoch
    case 54:  // EndQuorumEpoch
    case 55:  // DescribeQuorum
    case 56:  // AlterPartition
    case 57:  // UpdateFeatures
    case 58:  // Envelope
      return true;
    default:
      return false;
  }
}

// shardedRequest asks isShardedKey before this, so a key in both sets takes the sharded path and
// does not reach handleCoordinatorReq.
bool isGroupCoordinatorKey(int16_t key) {
  switch (key) {
    case 8:   // OffsetCommit
    case 9:   // OffsetFetch
    case 11:  // JoinGroup
    case 12:  // Heartbeat
    case 13:  // LeaveGroup
    case 14:  // SyncGroup
    case 15:  // DescribeGroups
    case 28:  // TxnOffsetCommit
    case 42:  // DeleteGroups
    case 47:  // OffsetDelete
      return true;
    default:
      return false;
  }
}

// The keys are InitProducerId, AddPartitionsToTxn, AddOffsetsToTxn and EndTxn. TxnOffsetCommit
// (28) is absent because the group's coordinator handles it, not the transaction's.
bool isTxnCoordinatorKey(int16_t key) { return key == 22 || key == 24 || key == 25 || key == 26; }

// ---- The retry loop ----

bool failDial::isRepeatedDialFail(const Error& err) {
  // Errors other than a failed dial return false and leave the count as it is, so the dial
  // failures counted need not follow one another directly.
  const auto* op = vt::core::As<OpError>(err);
  if (op == nullptr || op->Op != "dial") return false;
  int8_t was = fails++;
  // Each third failed dial returns true and starts the count over: the calls see 0, 1 and 2,
  // answer false, false and true, and the next one sees 0 again.
  if (was == 2) {
    fails = 0;
    return true;
  }
  return false;
}

// Picks a broker through br, sends the request and repeats until it succeeds, a limit is reached
// or the error is not worth another try. There are two kinds of failure: res.err, when no usable
// answer came, and retryErr, which parseRetryErr reads out of an answer. Only res is returned, so
// when the loop gives up on a retryErr the caller gets the response with its error code still
// inside and no separate error.
Task<RequestResult> retryable::Request(Context ctx, std::shared_ptr<kp::Request> req) {
  const TimePoint start = cl->clock->Now();
  const Duration retryTimeout = cl->cfg.retryTimeout(req->ApiKey());
  Result<std::shared_ptr<broker>> chosen = co_await br();
  int64_t tries = 0;
  for (;;) {
    // Set before the request goes out, because parseRetryErr callbacks read it to learn which
    // broker answered, and callers read it afterwards for the shard's metadata. It is null when no
    // broker could be chosen.
    last = chosen.ok() ? *chosen : nullptr;
    RequestResult res;
    Error retryErr;
    if (chosen.ok()) {
      res = co_await (*chosen)->waitResp(ctx, req);
      if (parseRetryErr) retryErr = parseRetryErr(res.resp, res.err);
    } else {
      res.err = chosen.error();
    }
    if (!res.err && !retryErr) co_return res;

    ++tries;
    // A limit of 1 means a single attempt; 0 or less leaves cfg.retries as the only cap on the
    // count.
    if (limitRetries > 0 && tries >= limitRetries) co_return res;
    Duration backoff = cl->cfg.retryBackoff(tries);
    // The coming back-off counts as time already spent, so the loop does not sleep past the limit.
    // With a limit of 10 s, 9.9 s gone and a back-off of 250 ms, 10.15 s is too much and the last
    // result is returned at once. A limit of 0 turns the check off.
    if (retryTimeout > Duration(0) && cl->clock->Since(start) + backoff > retryTimeout) {
      co_return res;
    }
    if (cl->shouldRetry(tries, res.err) || cl->shouldRetry(tries, retryErr)) {
      cl->logKV(LogLevelDebug, "retrying request", "tries", tries, "backoff", backoff,
                "request_error", res.err, "response_error", retryErr);
      if (co_await cl->waitTries(ctx, backoff)) {
        // The broker is chosen again after the wait, not before it, so a controller or coordinator
        // dropped from the cache by parseRetryErr is looked up afresh here.
        chosen = co_await br();
        continue;
      }
      co_return res;
    }
    // These errors call for another broker rather than another try at the same one. If br names
    // the same broker again, or fails twice in a row to name one, nextBroker equals last and the
    // loop ends with the error at hand.
    if (isSkippableBrokerErr(res.err) && tries < cl->cfg.retries) {
      Result<std::shared_ptr<broker>> next = co_await br();
      std::shared_ptr<broker> nextBroker = next.ok() ? *next : nullptr;
      bool waited = false;
      if (nextBroker != last) waited = co_await cl->waitTries(ctx, backoff);
      if (waited) {
        chosen = std::move(next);
        continue;
      }
    }
    co_return res;
  }
}

bool Client::shouldRetry(int64_t tries, const Error& err) const {
  if (!err) return false;
  // tries counts the attempts already made, so cfg.retries bounds the attempts in total: with 3,
  // the failures at tries 1 and 2 are retried and the one at 3 is returned.
  return (kerr::IsRetriable(err) || isRetryableBrokerErr(err)) && tries < cfg.retries;
}

// Sleeps for the back-off and returns true, or returns false as soon as the caller's context or
// the client's own ends. Callers must not retry on false.
Task<bool> Client::waitTries(Context waitCtx, Duration backoff) {
  // 1: the back-off passed; 0: a context ended first. The first source to claim it wins.
  auto which = std::make_shared<std::atomic<int>>(-1);
  // Copies are taken so that the callback below captures these values instead of this, which
  // naming ctx or clock inside it would do.
  Context caller = waitCtx;
  Context client = ctx;
  vt::core::Clock* clk = clock;
  std::function<void(const std::shared_ptr<vt::core::detail::WaitState>&)> arm =
      [=](const std::shared_ptr<vt::core::detail::WaitState>& st_in) {
        std::shared_ptr<vt::core::detail::WaitState> st = st_in;
        // The timer and both contexts can fire close together. The exchange from -1 succeeds for
        // one of them only, so the wait is completed once and the result cannot change afterwards.
        auto fire = [st, which](int w) {
          int none = -1;
          if (which->compare_exchange_strong(none, w)) st->Complete({});
        };
        st->KeepTimer(clk->AfterFunc(backoff, [fire] { fire(1); }));
        // An earlier source may have completed the wait while this function is still arming it, in
        // which case there is no point in registering with the contexts.
        if (!st->done()) st->Keep(caller.OnDone([fire] { fire(0); }));
        if (!st->done()) st->Keep(client.OnDone([fire] { fire(0); }));
      };
  if (caller.IsDone() || client.IsDone()) co_return false;
  co_await vt::core::AwaitSignal(std::move(arm));
  co_return which->load() == 1;
}

namespace {

// Wraps the plain anyBroker call in a task, so that it fits brokerChoice beside the choices that
// really have to wait.
Task<Result<std::shared_ptr<broker>>> anyBrokerChoice(Client* cl) { co_return cl->anyBroker(); }

ResponseShard oneShard(const std::shared_ptr<broker>& last, std::shared_ptr<kp::Request> req,
                       RequestResult res) {
  ResponseShard s;
  // When no broker was reached, as when the choice itself failed, the shard carries the unknown
  // metadata, whose node id is -1.
  s.Meta = last ? last->meta : unknownBrokerMetadata;
  s.Req = std::move(req);
  s.Resp = std::move(res.resp);
  s.Err = std::move(res.err);
  return s;
}

// Gives brokers a total order by id, host, port and rack. A broker without a rack comes before one
// with a rack, even an empty one, so the two are not taken for equal.
bool lessMeta(const BrokerMetadata& a, const BrokerMetadata& b) {
  if (a.NodeID != b.NodeID) return a.NodeID < b.NodeID;
  if (a.Host != b.Host) return a.Host < b.Host;
  if (a.Port != b.Port) return a.Port < b.Port;
  if (a.Rack.has_value() != b.Rack.has_value()) return !a.Rack.has_value();
  return a.Rack.value_or("") < b.Rack.value_or("");
}

}  // namespace

brokerChoice anyBrokerChoiceFn(Client* cl) {
  // The lambda is not a coroutine itself; it passes cl as an argument, which the task keeps in its
  // own frame. A coroutine lambda would read its captures through the closure, which might be gone
  // by the time it resumes.
  return [cl]() { return anyBrokerChoice(cl); };
}

// ---- Entry points ----

Task<RequestResult> Client::Request(Context reqCtx, std::shared_ptr<kp::Request> req) {
  shardedResult r = co_await shardedRequest(reqCtx, req);
  // Only a result split over several brokers may bring a merge function. Without one there is a
  // single answer to give, the first shard's, and with no shards the result holds neither response
  // nor error.
  if (r.merge) co_return r.merge(r.shards);
  RequestResult out;
  if (!r.shards.empty()) {
    out.resp = r.shards.front().Resp;
    out.err = r.shards.front().Err;
  }
  co_return out;
}

Task<std::vector<ResponseShard>> Client::RequestSharded(Context reqCtx,
                                                        std::shared_ptr<kp::Request> req) {
  shardedResult r = co_await shardedRequest(reqCtx, req);
  // Shards are put in broker order so that callers do not depend on how they were gathered. The
  // sort is not stable, so two shards from the same broker can come out in either order.
  std::sort(r.shards.begin(), r.shards.end(), [](const ResponseShard& a, const ResponseShard& b) {
    return lessMeta(a.Meta, b.Meta);
  });
  co_return std::move(r.shards);
}

Task<Client::shardedResult> Client::shardedRequest(Context reqCtx,
                                                   std::shared_ptr<kp::Request> req) {
  const int16_t key = req->ApiKey();
  // A request sent to one broker, under a context that cannot end, runs under that context
  // itself: its connection's reads and writes end with the client, the dial of a connection for
  // it runs under the client's context (loadConnection) and its back-offs end with the client, so
  // a context derived to end with the client would only add registrations on the client's
  // context, which every caller shares, to each request.
  if (!reqCtx.CanEnd() && !isShardedKey(key) && !isAdminKey(key) && !isGroupCoordinatorKey(key) &&
      !isTxnCoordinatorKey(key)) {
    co_return co_await unshardedRequest(std::move(reqCtx), std::move(req));
  }
  // The derived context ends with the caller's context or when the client's ends, whichever is
  // first, so the handlers below have just one context to watch.
  std::pair<Context, vt::core::CancelFunc> derived = vt::core::WithCancel(reqCtx);
  Context c = derived.first;
  vt::core::CancelFunc cancel = derived.second;
  vt::core::Registration onClose = ctx.OnDone([cancel] { cancel(); });

  shardedResult out;
  // The order of these tests matters: sharded keys are taken out first, and the handlers after
  // them each produce exactly one shard and leave merge unset.
  if (isShardedKey(key)) {
    out = co_await handleShardedReq(c, req);
  } else if (isAdminKey(key)) {
    ResponseShard s = co_await handleAdminReq(this, c, req);
    out.shards.push_back(std::move(s));
  } else if (isGroupCoordinatorKey(key) || isTxnCoordinatorKey(key)) {
    ResponseShard s = co_await handleCoordinatorReq(this, c, req);
    out.shards.push_back(std::move(s));
  } else {
    out = co_await unshardedRequest(c, req);
  }
  // The registration on the client's context is dropped before the derived context is cancelled.
  // That context outlives the request, and without this each request would leave its callback
  // there until the function's locals go.
  onClose.Reset();
  cancel();
  co_return out;
}

// Metadata, ApiVersions and the other requests any broker answers.
Task<Client::shardedResult> Client::unshardedRequest(Context c, std::shared_ptr<kp::Request> req) {
  shardedResult out;
  const int16_t key = req->ApiKey();
  // Metadata goes through fetchMetadata instead of a plain retry loop, and the shard names the
  // broker that fetchMetadata reports.
  if (key == 3) {
    auto meta = std::dynamic_pointer_cast<kp::MetadataRequest>(req);
    fetchMetaResult fm = co_await fetchMetadata(c, meta, false);
    RequestResult res;
    res.resp = fm.resp;
    res.err = fm.err;
    out.shards.push_back(oneShard(fm.br, req, std::move(res)));
  } else {
    std::shared_ptr<kp::Request> issued = req;
    if (key == 18) {
      auto& av = dynamic_cast<kp::ApiVersionsRequest&>(*req);
      // The client's software name and version are filled in only when the caller left both empty;
      // setting either one keeps the request as given. A copy is changed, so the caller's request
      // stays untouched, and the shard returns that copy as the request that was sent.
      if (av.ClientSoftwareName.empty() && av.ClientSoftwareVersion.empty()) {
        auto copy = std::make_shared<kp::ApiVersionsRequest>(av);
        copy->ClientSoftwareName = cfg.softwareName;
        copy->ClientSoftwareVersion = cfg.softwareVersion;
        issued = copy;
      }
    }
    retryable r(this, anyBrokerChoiceFn(this));
    RequestResult res = co_await r.Request(c, issued);
    out.shards.push_back(oneShard(r.last, issued, std::move(res)));
  }
  co_return out;
}

// ---- Controller ----

Task<Result<std::shared_ptr<broker>>> Client::controller(Context reqCtx) {
  int32_t id;
  {
    std::lock_guard lock(controllerIDMu);
    id = controllerID;
  }
  Result<std::shared_ptr<broker>> out = Error();
  bool have = false;
  if (id < 0) {
    Error err = co_await fetchBrokerMetadata(reqCtx);
    if (err) co_return err;
    std::lock_guard lock(controllerIDMu);
    // Read again because the fetch is what fills it in. If it is still negative, the metadata
    // named no controller and the lookup below is skipped.
    id = controllerID;
    if (id < 0) {
      out = errUnknownController::New(id);
      have = true;
    }
  }
  if (!have) out = co_await brokerOrErr(std::nullopt, id, errUnknownController::New(id));
  if (!out.ok()) {
    // The id led to no known broker, so it is dropped and the next call, such as the next pass of
    // a retry loop, starts with a metadata fetch.
    if (const auto* u = vt::core::As<errUnknownController>(out.error())) forgetControllerID(u->id);
  }
  co_return out;
}

void Client::forgetControllerID(int32_t id) {
  std::lock_guard lock(controllerIDMu);
  // Clears the cache only if it still holds the id that failed. If a request to broker 3 fails
  // after another task has already learned that 5 is the controller, forgetting 3 leaves 5 in
  // place.
  if (controllerID == id) controllerID = -1;
}

namespace {

Task<Result<std::shared_ptr<broker>>> controllerChoice(Client* cl, Context ctx) {
  co_return co_await cl->controller(ctx);
}

// Gives null if the response is of another type, so the callers below fall back to code 0 rather
// than throw.
template <class T>
const T* respAs(const std::shared_ptr<kp::Response>& r) {
  return dynamic_cast<const T*>(r.get());
}

// The error code of an admin response that tells of a stale controller.
int16_t adminCode(const std::shared_ptr<kp::Response>& resp) {
  if (!resp) return 0;
  // Where a response reports errors per item, the first item speaks for the whole answer. An empty
  // list reads as 0, the code for no error, which handleAdminReq does not retry.
  switch (resp->ApiKey()) {
    case 19:
      if (auto* r = respAs<kp::CreateTopicsResponse>(resp); r && !r->Topics.empty()) {
        return r->Topics[0].ErrorCode;
      }
      return 0;
    case 20:
      if (auto* r = respAs<kp::DeleteTopicsResponse>(resp); r && !r->Responses.empty()) {
        return r->Responses[0].ErrorCode;
      }
      return 0;
    case 37:
      if (auto* r = respAs<kp::CreatePartitionsResponse>(resp); r && !r->Results.empty()) {
        return r->Results[0].ErrorCode;
      }
      return 0;
    case 51:
      if (auto* r = respAs<kp::AlterUserScramCredentialsResponse>(resp); r && !r->Results.empty()) {
        return r->Results[0].ErrorCode;
      }
      return 0;
    case 43:
      // Results are nested by topic and then by partition here, so both levels must hold an entry
      // before the first code can be read.
      if (auto* r = respAs<kp::ElectLeadersResponse>(resp);
          r && !r->ReplicaElectionResults.empty() &&
          !r->ReplicaElectionResults[0].PartitionResult.empty()) {
        return r->ReplicaElectionResults[0].PartitionResult[0].ErrorCode;
      }
      return 0;
    case 45:
      if (auto* r = respAs<kp::AlterPartitionReassignmentsResponse>(resp)) return r->ErrorCode;
      return 0;
    case 46:
      if (auto* r = respAs<kp::ListPartitionReassignmentsResponse>(resp)) return r->ErrorCode;
      return 0;
    case 57:
      if (auto* r = respAs<kp::UpdateFeaturesResponse>(resp)) return r->ErrorCode;
      return 0;
    case 56:
      if (auto* r = respAs<kp::AlterPartitionResponse>(resp)) return r->ErrorCode;
      return 0;
    case 58:
      if (auto* r = respAs<kp::EnvelopeResponse>(resp)) return r->ErrorCode;
      return 0;
    case 52:
      if (auto* r = respAs<kp::VoteResponse>(resp)) return r->ErrorCode;
      return 0;
    case 53:
      if (auto* r = respAs<kp::BeginQuorumEpochResponse>(resp)) return r->ErrorCode;
      return 0;
    case 54:
      if (auto* r = respAs<kp::EndQuorumEpochResponse>(resp)) return r->ErrorCode;
      return 0;
    case 55:
      if (auto* r = respAs<kp::DescribeQuorumResponse>(resp)) return r->ErrorCode;
      return 0;
    default:
      return 0;
  }
}

// The error code of a coordinator response that tells of a stale coordinator.
int16_t coordinatorCode(const std::shared_ptr<kp::Response>& resp) {
  if (!resp) return 0;
  // Commit responses nest their codes under topic and partition, and the first one is taken. A
  // response without a case here yields 0 and is handed to the caller as it is.
  switch (resp->ApiKey()) {
    case 8:
      if (auto* r = respAs<kp::OffsetCommitResponse>(resp);
          r && !r->Topics.empty() && !r->Topics[0].Partitions.empty()) {
        return r->Topics[0].Partitions[0].ErrorCode;
      }
      return 0;
    case 28:
      if (auto* r = respAs<kp::TxnOffsetCommitResponse>(resp);
          r && !r->Topics.empty() && !r->Topics[0].Partitions.empty()) {
        return r->Topics[0].Partitions[0].ErrorCode;
      }
      return 0;
    case 11:
      if (auto* r = respAs<kp::JoinGroupResponse>(resp)) return r->ErrorCode;
      return 0;
    case 14:
      if (auto* r = respAs<kp::SyncGroupResponse>(resp)) return r->ErrorCode;
      return 0;
    case 12:
      if (auto* r = respAs<kp::HeartbeatResponse>(resp)) return r->ErrorCode;
      return 0;
    case 13:
      if (auto* r = respAs<kp::LeaveGroupResponse>(resp)) return r->ErrorCode;
      return 0;
    case 22:
      if (auto* r = respAs<kp::InitProducerIdResponse>(resp)) return r->ErrorCode;
      return 0;
    case 25:
      if (auto* r = respAs<kp::AddOffsetsToTxnResponse>(resp)) return r->ErrorCode;
      return 0;
    case 26:
      if (auto* r = respAs<kp::EndTxnResponse>(resp)) return r->ErrorCode;
      return 0;
    default:
      return 0;
  }
}

// Looks up one coordinator through the batch call. The parameters are taken by value because the
// task may suspend, and references to the caller's strings could then dangle.
Task<Result<std::shared_ptr<broker>>> oneCoordinator(Client* cl, Context ctx, int8_t typ,
                                                     std::string name) {
  std::vector<std::string> names;
  names.push_back(name);
  std::map<std::string, Client::brokerOrErrT> m = co_await cl->loadCoordinators(ctx, typ, names);
  Client::brokerOrErrT& got = m[name];
  if (got.err) co_return got.err;
  co_return got.b;
}

}  // namespace

// Sends the request to the controller and retries when the controller has moved. On a "not
// controller" answer the callback forgets the cached id and returns the error; the retry loop then
// calls the choice again, and controller, finding no id, fetches metadata to learn the new one.
Task<ResponseShard> handleAdminReq(Client* cl, Context ctx, std::shared_ptr<kp::Request> req) {
  if (req->ApiKey() == 37) {
    const auto& cp = dynamic_cast<const kp::CreatePartitionsRequest&>(*req);
    std::vector<std::string> names;
    for (const auto& t : cp.Topics) names.push_back(t.Name);
    // Creating partitions makes what is cached about these topics out of date, so this runs before
    // the request is sent, whether or not it later succeeds.
    cl->maybeDeleteMappedMetadata(false, names);
  }
  retryable r(cl, [cl, ctx]() { return controllerChoice(cl, ctx); });
  auto fd = std::make_shared<failDial>();
  // The callback is stored inside r, so it points back to r to read the broker of the current
  // attempt. Capturing r.last by value here would freeze it at its state before the first attempt.
  // r lives in this frame until Request has finished.
  retryable* rp = &r;
  r.parseRetryErr = [cl, fd, rp](const std::shared_ptr<kp::Response>& resp,
                                 const Error& err) -> Error {
    // An answer cut short after its error code (some brokers write nothing more on an error)
    // still tells that the controller moved.
    if (err && resp && vt::core::As<errResponseDecode>(err) != nullptr) {
      // The local may share its name with the namespace, since a name before :: is looked up only
      // among namespaces, types and templates.
      Error kerr = kerr::ErrorForCode(adminCode(resp));
      if (vt::core::Is(kerr, kerr::NotController())) {
        if (rp->last) cl->forgetControllerID(rp->last->meta.NodeID);
        return kerr;
      }
    }
    if (err) {
      // One failed dial may be a passing fault, so the controller is kept until the third. The
      // error goes back to the loop in either case, which decides on the retry.
      if (fd->isRepeatedDialFail(err) && rp->last) cl->forgetControllerID(rp->last->meta.NodeID);
      return err;
    }
    Error kerr = kerr::ErrorForCode(adminCode(resp));
    if (vt::core::Is(kerr, kerr::NotController())) {
      if (rp->last) cl->forgetControllerID(rp->last->meta.NodeID);
      return kerr;
    }
    return Error();
  };
  RequestResult res = co_await r.Request(ctx, req);
  co_return oneShard(r.last, req, std::move(res));
}

// Works out from the request which coordinator it belongs to, a group's or a transaction's, and
// under which name. The casts are to references, so a request whose key does not match its type
// throws std::bad_cast.
Task<ResponseShard> handleCoordinatorReq(Client* cl, Context ctx,
                                         std::shared_ptr<kp::Request> req) {
  switch (req->ApiKey()) {
    case 22: {
      const auto& ip = dynamic_cast<const kp::InitProducerIdRequest&>(*req);
      if (ip.TransactionalId) {
        co_return co_await handleCoordinatorReqSimple(cl, ctx, coordinatorTypeTxn,
                                                      *ip.TransactionalId, req);
      }
      // A producer without a transactional id has no coordinator, so any broker can serve it. It
      // still runs through the shared coordinator loop, with anyBroker as the choice.
      RequestResult res;
      std::shared_ptr<broker> last;
      co_await handleReqWithCoordinator(cl, ctx, anyBrokerChoiceFn(cl), coordinatorTypeTxn, "", req,
                                        &last, &res);
      co_return oneShard(last, req, std::move(res));
    }
    case 26:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeTxn, dynamic_cast<const kp::EndTxnRequest&>(*req).TransactionalId,
          req);
    case 25:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeTxn,
          dynamic_cast<const kp::AddOffsetsToTxnRequest&>(*req).TransactionalId, req);
    case 11:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeGroup, dynamic_cast<const kp::JoinGroupRequest&>(*req).GroupId,
          req);
    case 14:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeGroup, dynamic_cast<const kp::SyncGroupRequest&>(*req).GroupId,
          req);
    case 12:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeGroup, dynamic_cast<const kp::HeartbeatRequest&>(*req).GroupId,
          req);
    case 13:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeGroup, dynamic_cast<const kp::LeaveGroupRequest&>(*req).GroupId,
          req);
    case 8:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeGroup, dynamic_cast<const kp::OffsetCommitRequest&>(*req).GroupId,
          req);
    case 47:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeGroup, dynamic_cast<const kp::OffsetDeleteRequest&>(*req).GroupId,
          req);
    // Although it is part of a transaction, this request writes group offsets, so it is routed by
    // group id and not by transactional id.
    case 28:
      co_return co_await handleCoordinatorReqSimple(
          cl, ctx, coordinatorTypeGroup,
          dynamic_cast<const kp::TxnOffsetCommitRequest&>(*req).GroupId, req);
    // Keys such as 9, 15, 24 and 42 count as coordinator keys but have no case above. If one
    // arrives, it gets an error shard without being sent.
    default: {
      ResponseShard s;
      s.Meta = unknownBrokerMetadata;
      s.Req = req;
      s.Err = Error("client is too old; this client does not know what to do with this request");
      co_return s;
    }
  }
}

Task<ResponseShard> handleCoordinatorReqSimple(Client* cl, Context ctx, int8_t typ,
                                               std::string name, std::shared_ptr<kp::Request> req) {
  // The lambda holds its own copy of the name, as it is called again for each new attempt, and
  // each call passes a copy on to the task.
  brokerChoice choose = [cl, ctx, typ, name]() { return oneCoordinator(cl, ctx, typ, name); };
  RequestResult res;
  std::shared_ptr<broker> last;
  // The two out pointers refer to this frame, which stays alive because the call is awaited here.
  co_await handleReqWithCoordinator(cl, ctx, std::move(choose), typ, name, req, &last, &res);
  co_return oneShard(last, req, std::move(res));
}

Task<void> handleReqWithCoordinator(Client* cl, Context ctx, brokerChoice choose, int8_t typ,
                                    std::string name, std::shared_ptr<kp::Request> req,
                                    std::shared_ptr<broker>* last, RequestResult* out) {
  // Runs the retry loop with a callback that drops the cached coordinator when an answer shows it
  // to be stale, or at the third failed dial. The next call of choose then misses the cache and
  // sends a new lookup. last and out are written only once the loop has ended.
  retryable r(cl, std::move(choose));
  auto fd = std::make_shared<failDial>();
  r.parseRetryErr = [cl, fd, typ, name](const std::shared_ptr<kp::Response>& resp,
                                        const Error& err) -> Error {
    // An answer cut short after its error code still names a stale coordinator.
    if (err && resp && vt::core::As<errResponseDecode>(err) != nullptr) {
      Error kerr = kerr::ErrorForCode(coordinatorCode(resp));
      if (cl->maybeDeleteStaleCoordinator(name, typ, kerr)) return kerr;
    }
    if (err) {
      if (fd->isRepeatedDialFail(err)) cl->deleteStaleCoordinator(name, typ);
      return err;
    }
    Error kerr = kerr::ErrorForCode(coordinatorCode(resp));
    if (cl->maybeDeleteStaleCoordinator(name, typ, kerr)) return kerr;
    return Error();
  };
  *out = co_await r.Request(ctx, req);
  *last = r.last;
}

// ---- Coordinators ----

bool Client::maybeDeleteStaleCoordinator(const std::string& name, int8_t typ, const Error& err) {
  // True means that the answer was a coordinator error and the request should be tried again, even
  // if there was no entry left to remove. A coordinator that is still loading counts as well, so
  // the next attempt asks anew who it is.
  if (vt::core::Is(err, kerr::CoordinatorNotAvailable()) ||
      vt::core::Is(err, kerr::CoordinatorLoadInProgress()) ||
      vt::core::Is(err, kerr::NotCoordinator())) {
    deleteStaleCoordinator(name, typ);
    return true;
  }
  return false;
}

void Client::deleteStaleCoordinator(const std::string& name, int8_t typ) {
  std::lock_guard lock(coordinatorsMu);
  coordinatorKey k{name, typ};
  auto it = coordinators.find(k);
  // An entry whose lookup is still running is left alone: it is newer than the answer that was
  // found stale, and removing it would make the next caller send a second lookup for the same key.
  if (it != coordinators.end() && it->second->loadWait.IsSet()) coordinators.erase(it);
}

namespace {

using entryKeys =
    std::vector<std::pair<std::shared_ptr<coordinatorLoad>, std::vector<std::string>>>;

// Finds the entry by pointer, not by content, and adds it if it is new. The returned reference
// holds only until the next call, since adding an entry may move the vector's elements.
std::vector<std::string>& keysOf(entryKeys& m, const std::shared_ptr<coordinatorLoad>& e) {
  for (auto& p : m) {
    if (p.first == e) return p.second;
  }
  m.emplace_back(e, std::vector<std::string>());
  return m.back().second;
}

// Resolves the keys of loaded entries: true when the caller's context was handed to a lookup
// (which may fetch broker metadata).
Task<bool> waitCoordinatorLoad(Client* cl, Context ctx, int8_t typ, entryKeys byEntry,
                               bool allowFetch, std::map<std::string, bool>* remaining,
                               std::map<std::string, Client::brokerOrErrT>* result) {
  bool handed = false;
  for (auto& pair : byEntry) {
    std::shared_ptr<coordinatorLoad> entry = pair.first;
    // Waits for the lookup that fills this entry, which may belong to another caller. If ctx ends
    // first, the keys of this entry get the context's error.
    Error waitErr = co_await vt::core::WaitEvent(entry->loadWait, ctx);
    for (const std::string& key : pair.second) {
      Client::brokerOrErrT got;
      if (waitErr || entry->err) {
        got.err = waitErr ? waitErr : entry->err;
        (*result)[key] = got;
        remaining->erase(key);
        continue;
      }
      std::optional<Context> c;
      // Only the first broker lookup receives the context; the others get none. One metadata fetch
      // covers all keys, so a second in the same pass would bring nothing new.
      if (allowFetch && !handed) {
        c = ctx;
        handed = true;
      }
      coordinatorKey ck{key, typ};
      Result<std::shared_ptr<broker>> b =
          co_await cl->brokerOrErr(c, entry->node, errUnknownCoordinator::New(entry->node, ck));
      // A key still in remaining was served from the cache, because doLoadCoordinators removes the
      // keys it has just looked up. Its node id may be outdated, so an unknown broker earns it one
      // fresh lookup. For a key looked up in this pass, the error is final.
      if (!b.ok() && remaining->count(key) != 0) {
        (*remaining)[key] = true;  // from the cache: load it afresh in the next pass
        continue;
      }
      if (b.ok()) {
        got.b = *b;
      } else {
        got.err = b.error();
      }
      (*result)[key] = got;
      remaining->erase(key);
    }
  }
  co_return handed;
}

Task<std::map<std::string, Client::brokerOrErrT>> doLoadCoordinators(
    Client* cl, Context ctx, int8_t typ, std::vector<std::string> names) {
  // remaining maps each name still to be resolved to whether its cached entry must be ignored.
  // Duplicate names fall together here and are looked up once.
  std::map<std::string, Client::brokerOrErrT> result;
  std::map<std::string, bool> remaining;
  for (const std::string& n : names) remaining[n] = false;
  bool brokersLoaded = false;
  // This takes at most two passes. In the first, a key is looked up or read from the cache, and
  // only a cached one whose broker is unknown stays, marked true. In the second, those marked keys
  // all get fresh lookups, which removes them from remaining.
  while (!remaining.empty()) {
    std::optional<vt::core::Event> passSig;
    entryKeys byEntry;
    std::map<std::string, std::shared_ptr<coordinatorLoad>> fresh;
    {
      // The lock covers both the search and the insertion, so two callers cannot both miss the
      // same key. The second finds the first one's entry and waits on it instead of sending its
      // own request.
      std::lock_guard lock(cl->coordinatorsMu);
      for (const auto& rem : remaining) {
        coordinatorKey k{rem.first, typ};
        auto it = cl->coordinators.find(k);
        std::shared_ptr<coordinatorLoad> entry;
        if (it == cl->coordinators.end() || rem.second) {
          if (!passSig) passSig.emplace();
          entry = std::make_shared<coordinatorLoad>();
          // The fresh entries of a pass share one event, so a single Set wakes the waiters of them
          // all.
          entry->loadWait = *passSig;
          // The entry starts out as failed. A key that the response leaves out keeps this error
          // and so does not pass for a coordinator with a default node id.
          entry->err = errCoordinatorNotReturned();
          cl->coordinators[k] = entry;
          fresh[rem.first] = entry;
        } else {
          entry = it->second;
        }
        keysOf(byEntry, entry).push_back(rem.first);
      }
    }
    if (!fresh.empty()) {
      auto req = std::make_shared<kp::FindCoordinatorRequest>();
      req->KeyType = typ;
      for (const auto& f : fresh) req->CoordinatorKeys.push_back(f.first);
      cl->logKV(LogLevelDebug, "prepared to issue find coordinator request", "coordinator_type",
                static_cast<int64_t>(typ), "coordinator_keys", req->CoordinatorKeys);
      for (const auto& f : fresh) remaining.erase(f.first);
      // Runs under the client's context, not the caller's, because other callers may be waiting on
      // these entries and should not fail when this one gives up.
      std::vector<ResponseShard> shards = co_await cl->RequestSharded(cl->ctx, req);
      for (const ResponseShard& s : shards) {
        if (s.Err) {
          const auto* fr = dynamic_cast<const kp::FindCoordinatorRequest*>(s.Req.get());
          if (fr == nullptr) continue;
          std::vector<std::string> keys = fr->CoordinatorKeys;
          // A request without a key list carries its single key in Key, so the error is assigned
          // to that one.
          if (keys.empty()) keys.push_back(fr->Key);
          for (const std::string& k : keys) {
            auto it = fresh.find(k);
            if (it != fresh.end()) it->second->err = s.Err;
          }
          continue;
        }
        const auto* resp = dynamic_cast<const kp::FindCoordinatorResponse*>(s.Resp.get());
        if (resp == nullptr) continue;
        for (const auto& c : resp->Coordinators) {
          auto it = fresh.find(c.Key);
          // Only keys asked for in this pass are filled in; others in the response have no entry
          // here and are ignored.
          if (it == fresh.end()) continue;
          it->second->node = c.NodeId;
          it->second->err = kerr::ErrorForCode(c.ErrorCode);
        }
      }
      {
        std::lock_guard lock(cl->coordinatorsMu);
        for (const auto& f : fresh) {
          if (!f.second->err) continue;
          auto it = cl->coordinators.find(coordinatorKey{f.first, typ});
          // Failed lookups are not kept, so the next caller tries again. The pointer check spares
          // an entry that another caller has since put under the same key.
          if (it != cl->coordinators.end() && it->second == f.second) cl->coordinators.erase(it);
        }
      }
      // Waiters read node and err without the lock, so this must follow the last write to them. It
      // must also come before the wait below: if two callers each look up a key the other needs,
      // waiting first would leave both stuck.
      passSig->Set();
    }
    brokersLoaded = co_await waitCoordinatorLoad(cl, ctx, typ, std::move(byEntry), !brokersLoaded,
                                                 &remaining, &result);
  }
  co_return result;
}

// Shared by the caller and the spawned task, so that a task whose caller has left still has a
// place to store its result.
struct coordinatorLoadCall {
  vt::core::Event done;
  std::map<std::string, Client::brokerOrErrT> result;
};

Task<void> runLoadCoordinators(Client* cl, std::shared_ptr<coordinatorLoadCall> call, Context ctx,
                               int8_t typ, std::vector<std::string> names) {
  call->result = co_await doLoadCoordinators(cl, ctx, typ, std::move(names));
  // Set comes after the result is stored, since the caller reads the map as soon as it wakes.
  call->done.Set();
}

}  // namespace

Task<std::map<std::string, Client::brokerOrErrT>> Client::loadCoordinators(
    Context reqCtx, int8_t typ, std::vector<std::string> names) {
  if (names.empty()) co_return std::map<std::string, brokerOrErrT>();
  auto call = std::make_shared<coordinatorLoadCall>();
  // The lookup runs as its own task so that it finishes even if the caller leaves early. Otherwise
  // the entries it put in the cache could stay unset, and others waiting on them would not wake.
  spawn(runLoadCoordinators(this, call, reqCtx, typ, names));
  Error err = co_await vt::core::WaitEvent(call->done, reqCtx);
  if (err) {
    std::map<std::string, brokerOrErrT> out;
    // Each requested name gets the context's error, so callers can index the map by name just as
    // they do after a finished lookup.
    for (const std::string& n : names) {
      brokerOrErrT e;
      e.err = err;
      out[n] = e;
    }
    co_return out;
  }
  // The task no longer touches the result after setting done, so the map can be moved out instead
  // of copied.
  co_return std::move(call->result);
}

}  // namespace zolvane::zir
