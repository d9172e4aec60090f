/*
 * Turns the configuration of a Kinesis batch input into a reader that claims shards through a
 * DynamoDB lease table and delivers their records. The factory parses and checks the settings;
 * Connect then prepares the table, waits for the streams, publishes the environment and queue
 * under stateMu_, and spawns one claiming task, balanced or explicit. That task starts a consumer
 * per claimed shard; consumers feed the shared queue and ReadBatch takes from it. Close cancels
 * the reader's context, upon which the claiming task waits for its consumers, closes the queue and
 * sets the event that Close waits for.
 */
#include "morva/internal/impl/aws/kinesis/input.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/kinesis/api.h"
#include "morva/internal/impl/aws/kinesis/checkpointer.h"
#include "morva/internal/impl/aws/kinesis/consumer.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/replay.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"

namespace morva::impl::aws::kinesis {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// A stream must exist within this long of Connect.
constexpr auto kStreamExistsWait = std::chrono::seconds(60);
// Pause between two looks at one stream, so a stream still being created is described about 60
// times at most before the wait runs out.
constexpr auto kStreamExistsPoll = std::chrono::seconds(1);
// Explicit shards that could not be started are tried again after this long.
constexpr auto kExplicitRetry = std::chrono::seconds(1);

// The two kinds cannot share an input because connectSteps picks a single claiming task for all
// streams, judging by the first of them.
const Error& errCannotMixBalancedShards() {
  static const Error e(
      "it is not currently possible to include balanced and explicit shard streams in the same "
      "kinesis input");
  return e;
}

// Text of nothing but whitespace becomes empty, which buildStreams relies on to skip blank pieces.
// Both indexes are inclusive: for " foo " b is 1 and e is 3, so three characters are kept.
std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The settings as read. The three periods stay text here and are parsed when the reader is built,
// so that each can fail with a message naming it.
struct kiConfig {
  std::vector<std::string> Streams;
  TableConfig DynamoDB;
  int64_t CheckpointLimit = 1024;
  std::string CommitPeriod, LeasePeriod, RebalancePeriod;
  bool StartFromOldest = true;
};

// Stops at the first field that cannot be read and returns its error. Without a dynamodb object
// the table settings keep the defaults of TableConfig.
Result<kiConfig> kinesisInputConfigFromParsed(const svc::ParsedConfig& conf) {
  kiConfig c;
  VT_ASSIGN_OR_RETURN(c.Streams, conf.FieldStringList({"streams"}));
  if (conf.Contains({"dynamodb"})) {
    svc::ParsedConfig d = conf.Namespace({"dynamodb"});
    VT_ASSIGN_OR_RETURN(c.DynamoDB.Table, d.FieldString({"table"}));
    VT_ASSIGN_OR_RETURN(c.DynamoDB.Create, d.FieldBool({"create"}));
    VT_ASSIGN_OR_RETURN(c.DynamoDB.BillingMode, d.FieldString({"billing_mode"}));
    VT_ASSIGN_OR_RETURN(c.DynamoDB.ReadCapacityUnits, int64Field(d, {"read_capacity_units"}));
    VT_ASSIGN_OR_RETURN(c.DynamoDB.WriteCapacityUnits, int64Field(d, {"write_capacity_units"}));
  }
  VT_ASSIGN_OR_RETURN(c.CheckpointLimit, conf.FieldInt({"checkpoint_limit"}));
  VT_ASSIGN_OR_RETURN(c.CommitPeriod, conf.FieldString({"commit_period"}));
  VT_ASSIGN_OR_RETURN(c.LeasePeriod, conf.FieldString({"lease_period"}));
  VT_ASSIGN_OR_RETURN(c.RebalancePeriod, conf.FieldString({"rebalance_period"}));
  VT_ASSIGN_OR_RETURN(c.StartFromOldest, conf.FieldBool({"start_from_oldest"}));
  return c;
}

// The streams of the configuration, in order; explicit streams collect all their shards.
Result<std::vector<streamInfo>> buildStreams(const std::vector<std::string>& elements) {
  // Also serves as the result: the explicit streams are appended to it at the end, when it is
  // still empty if there are any.
  std::vector<streamInfo> balanced;
  // The map below sorts by name, so the order in which streams were first listed is kept
  // separately.
  std::vector<std::string> explicitOrder;
  std::map<std::string, std::vector<std::string>> explicitShards;
  for (const std::string& element : elements) {
    size_t start = 0;
    // Splits one element at its commas. "foo:0, foo:1,bar:2" ends up as stream foo with shards 0
    // and 1 and stream bar with shard 2. Empty pieces, as after a trailing comma, are dropped.
    for (;;) {
      size_t comma = element.find(',', start);
      std::string piece = Trim(std::string_view(element).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) {
        VT_ASSIGN_OR_RETURN(ParsedStreamID id, parseStreamID(piece));
        if (!id.shard.empty()) {
          // Each branch looks for entries of the other kind, so a mixture is refused whichever
          // kind is listed first, also across elements.
          if (!balanced.empty()) return errCannotMixBalancedShards();
          if (!explicitShards.count(id.stream)) explicitOrder.push_back(id.stream);
          explicitShards[id.stream].push_back(id.shard);
        } else {
          if (!explicitShards.empty()) return errCannotMixBalancedShards();
          streamInfo s;
          s.id = id.stream;
          balanced.push_back(std::move(s));
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  for (const std::string& name : explicitOrder) {
    streamInfo s;
    s.id = name;
    s.explicitShards = explicitShards[name];
    balanced.push_back(std::move(s));
  }
  return balanced;
}

// What one existence-wait task of a Connect reports: the stream's index and its ARN.
struct Outcome {
  // Position in streams_. Outcomes arrive in the order the tasks finish, so the receiver needs it
  // to put each ARN in its place.
  size_t index = 0;
  Result<std::string> arn = std::string();
};

// One reader serves one connection: msgChan_ is set once and not cleared. It must be owned by a
// shared_ptr, since the claiming task holds a reference to it through shared_from_this.
class kinesisReader final : public svc::BatchInput,
                            public std::enable_shared_from_this<kinesisReader> {
 public:
  // Members are initialised in the order they are declared, so log_ has to stay declared ahead of
  // mgr_: the logger is fetched from mgr before mgr is moved away.
  kinesisReader(kiConfig conf, Session sess, svc::BatchPolicy batcher, svc::Resources mgr,
                std::vector<streamInfo> streams, Duration commit, Duration lease,
                Duration rebalance, vt::core::Clock& clock)
      : conf_(std::move(conf)),
        clientID_(vt::ids::NewRandomUUIDString()),
        sess_(std::move(sess)),
        batcher_(std::move(batcher)),
        log_(mgr.GetLogger()),
        mgr_(std::move(mgr)),
        boffPool_(std::make_shared<BackOffPool>(clock)),
        streams_(std::move(streams)),
        commitPeriod_(commit),
        leasePeriod_(lease),
        rebalancePeriod_(rebalance),
        clock_(clock) {
    // Rooted in the background context and not in that of Connect, because the consumers must go
    // on after the Connect call has returned. Close is what cancels it.
    std::pair<Context, vt::core::CancelFunc> c = vt::core::WithCancel(Context::Background());
    ctx_ = c.first;
    done_ = c.second;
  }

  // The runtime connects from one task; a Connect that overlaps another is refused rather
  // than left to race it.
  Task<Error> Connect(Context ctx) override {
    // exchange returns the former value, so of two overlapping calls exactly one sees false and
    // proceeds.
    if (connecting_.exchange(true)) co_return Error("a connection attempt is already running");
    Error err = co_await connectSteps(ctx);
    connecting_ = false;
    co_return err;
  }

  // The queue pointer is copied under the lock and awaited without it, so a waiting read does not
  // hold up other users of stateMu_.
  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    std::shared_ptr<MessageQueue> q;
    {
      std::lock_guard l(stateMu_);
      q = msgChan_;
    }
    if (!q) co_return svc::ErrNotConnected();
    vt::xsync::Received<asyncMessage> m = co_await q->Receive(ctx);
    if (!m.ok()) {
      // A closed queue means that finish has run and no consumer is left, which the caller sees as
      // not connected.
      if (vt::core::Is(m.error(), vt::xsync::ErrChannelClosed())) co_return svc::ErrNotConnected();
      // If the caller's own context has ended, its error takes precedence over whatever the queue
      // reported.
      co_return ctx.Err() ? ctx.Err() : m.error();
    }
    svc::BatchReadResult out;
    out.batch = std::move(m->msg);
    out.ack = std::move(m->ackFn);
    co_return out;
  }

  // Cancelling ctx_ starts the shutdown, and finish sets the event once the last consumer has
  // ended. The given ctx bounds the waiting and not the shutdown itself.
  Task<Error> Close(Context ctx) override {
    done_();
    co_return co_await vt::core::WaitEvent(closedChan_, ctx);
  }

 private:
  // Steps that can fail come first and change no shared state but the ARNs, so a failed attempt
  // leaves msgChan_ null and Connect can be called again.
  Task<Error> connectSteps(Context ctx) {
    {
      std::lock_guard l(stateMu_);
      // A queue is already published, so a repeated Connect starts no second claiming task.
      if (msgChan_) co_return Error();
    }
    auto api = std::make_shared<API>(sess_);
    auto checkpointer = std::make_shared<Checkpointer>(clientID_, conf_.DynamoDB, leasePeriod_,
                                                       Checkpointer::NewClient(sess_), clock_);
    if (Error err = co_await checkpointer->EnsureTableExists(ctx)) co_return err;
    Result<std::vector<std::string>> arns = co_await waitUntilStreamsExists(ctx, api);
    if (!arns.ok()) co_return arns.error();
    // Written without a lock: the claiming task that reads streams_ is spawned further down, and
    // Connect attempts do not overlap.
    for (size_t i = 0; i < streams_.size(); ++i) streams_[i].arn = (*arns)[i];

    auto env = std::make_shared<ConsumerEnv>();
    env->svc = api;
    env->checkpointer = checkpointer;
    // The reader's context, not the ctx parameter, which covers this connection attempt alone.
    env->ctx = ctx_;
    env->commitPeriod = commitPeriod_;
    env->startFromOldest = conf_.StartFromOldest;
    env->checkpointLimit = conf_.CheckpointLimit;
    env->policy = batcher_;
    env->mgr = mgr_;
    env->boffPool = boffPool_;
    env->msgChan = std::make_shared<MessageQueue>(0);
    env->log = log_;
    env->clock = &clock_;
    {
      // Both are published together, so whoever finds a queue also finds the environment that goes
      // with it.
      std::lock_guard l(stateMu_);
      env_ = env;
      msgChan_ = env->msgChan;
    }
    // The spawned task is detached; this reference keeps the reader alive until that task has
    // finished.
    auto self = shared_from_this();
    // Looking at the first stream is enough, since buildStreams refuses a list that mixes the two
    // kinds.
    if (!streams_.empty() && !streams_.front().explicitShards.empty()) {
      vt::core::Spawn(runExplicitShards(self));
    } else {
      vt::core::Spawn(runBalancedShards(self));
    }
    co_return Error();
  }

  // The ARN of every stream once it exists, each asked for by a task of its own. Every attempt
  // keeps its outcomes apart, so a task of a failed attempt that ends late changes nothing.
  Task<Result<std::vector<std::string>>> waitUntilStreamsExists(Context ctx,
                                                                std::shared_ptr<API> api) {
    // There is room for one outcome per stream and each task sends one, so TrySend does not find
    // the channel full even when this attempt has stopped receiving. Shared ownership keeps the
    // channel alive for late tasks.
    auto results = std::make_shared<vt::xsync::Channel<Outcome>>(streams_.size());
    // One deadline covers all the streams together, not one for each.
    std::pair<Context, vt::core::CancelFunc> bounded =
        vt::core::WithTimeout(ctx, kStreamExistsWait, clock_);
    for (size_t i = 0; i < streams_.size(); ++i) {
      vt::core::Spawn(waitStream(api, bounded.first, streams_[i].id, i, results, &clock_));
    }
    std::vector<std::string> arns(streams_.size());
    for (size_t n = 0; n < streams_.size(); ++n) {
      // Needs no deadline of its own: the tasks run under the bounded context and report its end
      // as an outcome, so as many outcomes arrive as are awaited here.
      vt::xsync::Received<Outcome> o = co_await results->Receive(Context::Background());
      if (!o.ok()) co_return o.error();
      if (!o->arn.ok()) {
        // The first failure decides the attempt, and cancelling here stops the remaining tasks
        // from polling on.
        bounded.second();
        co_return o->arn.error();
      }
      arns[o->index] = *o->arn;
    }
    bounded.second();
    co_return arns;
  }

  // Static, with its arguments passed by value, because the task may outlive the Connect that
  // spawned it and must not depend on that call's locals.
  static Task<void> waitStream(std::shared_ptr<API> api, Context ctx, std::string id, size_t index,
                               std::shared_ptr<vt::xsync::Channel<Outcome>> results,
                               vt::core::Clock* clock) {
    Outcome out;
    out.index = index;
    for (;;) {
      Result<API::Description> d = co_await api->DescribeStream(ctx, id);
      // A stream that is being updated can still be read. In another state, such as while it is
      // being created, the loop polls again.
      if (d.ok() && (d->status == "ACTIVE" || d->status == "UPDATING")) {
        out.arn = d->arn;
        break;
      }
      // A missing stream may yet appear and is polled for. Other errors, such as denied access,
      // are reported at once without using up the wait.
      if (!d.ok() && ErrorCode(d.error()) != "ResourceNotFoundException") {
        out.arn = d.error();
        break;
      }
      if (Error err = co_await vt::core::Sleep(ctx, kStreamExistsPoll, *clock)) {
        // Wraps the context's error along with the last thing seen, so the caller can both
        // recognise a timeout and read what the stream was waiting for.
        out.arn = d.ok() ? vt::core::Errorf("stream %v is %v: %w", id, d->status, err)
                         : vt::core::Errorf("%w: %w", d.error(), err);
        break;
      }
    }
    (void)results->TrySend(std::move(out));
  }

  // Adds the consumer to the wait group and starts it; an error when it did not start.
  Task<Error> startConsumer(std::shared_ptr<vt::xsync::WaitGroup> wg, const streamInfo& info,
                            std::string shard, std::string sequence) {
    // Counted before the consumer starts, so that finish cannot see zero while one is starting. On
    // failure runConsumer gives the count back, so nothing is undone here.
    wg->Add(1);
    std::shared_ptr<const ConsumerEnv> env;
    {
      std::lock_guard l(stateMu_);
      env = env_;
    }
    co_return co_await runConsumer(env, wg, info, std::move(shard), std::move(sequence));
  }

  // Requires env_ to be set, which holds for the claiming tasks since they are spawned after it is
  // published.
  std::shared_ptr<Checkpointer> checkpointer() {
    std::lock_guard l(stateMu_);
    return env_->checkpointer;
  }

  // Waits for twice the lease period, so that one late renewal does not cost a client its shard.
  // With 30s, a lease time 60 seconds back still counts as held and one 61 seconds back is
  // abandoned.
  bool Abandoned(vt::core::WallTime lease) const {
    return clock_.WallNow() - lease > 2 * leasePeriod_;
  }

  // Repeats a round over all streams every rebalance period. In a round each stream either has its
  // free and abandoned shards claimed or, if there are none, may have one shard stolen for it.
  // Every way out of the loop leads to finish.
  static Task<void> runBalancedShards(std::shared_ptr<kinesisReader> r) {
    auto wg = std::make_shared<vt::xsync::WaitGroup>();
    std::mt19937_64 rng(std::random_device{}());
    std::shared_ptr<Checkpointer> cp = r->checkpointer();
    std::shared_ptr<API> api = r->env_->svc;
    for (bool ended = false; !ended;) {
      for (const streamInfo& info : r->streams_) {
        Result<std::vector<Shard>> shards = co_await api->ListShards(r->ctx_, info.arn);
        // Claims are not asked for when the listing failed; the variable then just holds the
        // listing's error.
        Result<std::map<std::string, std::vector<ClientClaim>>> claims = shards.error();
        if (shards.ok()) claims = co_await cp->AllClaims(r->ctx_, info.id);
        if (!shards.ok() || !claims.ok()) {
          // An ended context makes these calls fail too, and is taken as the shutdown. Otherwise
          // the stream is left for the next round and the others carry on.
          if (r->ctx_.IsDone()) {
            ended = true;
            break;
          }
          r->log_.Errorf("Failed to obtain stream '%v' shards or claims: %v", info.id,
                         shards.ok() ? claims.error() : shards.error());
          continue;
        }
        // Shard to its previous holder ("" for none).
        std::map<std::string, std::string> candidates;
        // Closed shards are left out here. One can still enter through an abandoned claim below,
        // so that a crashed client's unread remainder is picked up.
        for (const Shard& s : *shards) {
          if (s.Open()) candidates[s.id] = "";
        }
        // Say A, B and C are open, A has a current lease and B an abandoned one held by x. A is
        // removed, B is to be claimed from x, and C stays as claimable from nobody. This client's
        // own current leases are removed in the same way, so it does not claim them twice.
        for (const auto& entry : *claims) {
          for (const ClientClaim& c : entry.second) {
            if (r->Abandoned(c.LeaseTimeout)) {
              candidates[c.ShardID] = entry.first;
            } else {
              candidates.erase(c.ShardID);
            }
          }
        }
        if (!candidates.empty()) {
          for (const auto& candidate : candidates) {
            const std::string& shard = candidate.first;
            Result<std::string> seq = co_await cp->Claim(r->ctx_, info.id, shard, candidate.second);
            if (!seq.ok()) {
              if (r->ctx_.IsDone()) {
                ended = true;
                break;
              }
              // Losing the race for a shard to another client is normal when several balance at
              // once, so it is not logged as an error.
              if (!vt::core::Is(seq.error(), ErrLeaseNotAcquired())) {
                r->log_.Errorf("Failed to claim unclaimed shard '%v': %v", shard, seq.error());
              }
              continue;
            }
            // A consumer that did not start has released its lease, so the shard can be a
            // candidate again in a later round.
            if (Error err = co_await r->startConsumer(wg, info, shard, *seq)) {
              r->log_.Errorf("Failed to start consumer: %v\n", err);
            }
          }
          // The break above left only the loop over candidates; this one leaves the loop over
          // streams.
          if (ended) break;
          // Having had shards to claim, this client does not also steal from the same stream in
          // this round.
          continue;
        }
        ended = co_await r->stealOne(wg, info, *claims, rng);
        if (ended) break;
      }
      if (ended) break;
      // Sleep returns an error when the context ends, so a shutdown does not have to wait out the
      // period.
      if (co_await vt::core::Sleep(r->ctx_, r->rebalancePeriod_, r->clock_)) break;
    }
    co_await r->finish(wg);
  }

  // Takes one shard from a client holding at least two more than this one; true when the
  // reader's context ended meanwhile.
  Task<bool> stealOne(std::shared_ptr<vt::xsync::WaitGroup> wg, const streamInfo& info,
                      const std::map<std::string, std::vector<ClientClaim>>& claims,
                      std::mt19937_64& rng) {
    // A client without claims on this stream has no entry in the map and counts as holding zero.
    size_t own = 0;
    if (auto it = claims.find(clientID_); it != claims.end()) own = it->second.size();
    std::shared_ptr<Checkpointer> cp = checkpointer();
    std::vector<std::string> clients;
    for (const auto& entry : claims) {
      if (entry.first != clientID_) clients.push_back(entry.first);
    }
    // Random order keeps several clients short of shards from all turning to the same victim
    // first.
    std::shuffle(clients.begin(), clients.end(), rng);
    for (const std::string& victim : clients) {
      const std::vector<ClientClaim>& held = claims.at(victim);
      // With 1 shard here, a holder of 2 is passed over, as a theft would only swap the two counts
      // and invite one back. A holder of 3 is a victim, leaving 2 and 2.
      if (held.size() <= own + 1) continue;
      // Both bounds are inclusive. The check above leaves at least two shards here, so the
      // subtraction cannot wrap below zero.
      std::uniform_int_distribution<size_t> pick(0, held.size() - 1);
      const std::string shard = held[pick(rng)].ShardID;
      log_.Debugf("Attempting to steal stream '%v' shard '%v' from client '%v' as client '%v'",
                  info.id, shard, victim, clientID_);
      Result<std::string> seq = co_await cp->Claim(ctx_, info.id, shard, victim);
      if (!seq.ok()) {
        if (ctx_.IsDone()) co_return true;
        if (!vt::core::Is(seq.error(), ErrLeaseNotAcquired())) {
          log_.Errorf("Failed to steal shard '%v': %v", shard, seq.error());
        }
        log_.Debugf("Aborting theft of stream '%v' shard '%v' from client '%v' as client '%v'",
                    info.id, shard, victim, clientID_);
        // The claims are a snapshot and the shard may have moved since, so the next client is
        // tried.
        continue;
      }
      log_.Debugf("Successfully stole stream '%v' shard '%v' from client '%v' as client '%v'",
                  info.id, shard, victim, clientID_);
      if (Error err = co_await startConsumer(wg, info, shard, *seq)) {
        log_.Errorf("Failed to start consumer: %v\n", err);
        continue;
      }
      // One theft per stream and round is enough: counts converge over several rounds without many
      // shards changing hands at once.
      break;
    }
    co_return false;
  }

  // Claims a shard named in the configuration: free, or abandoned by a holder whose lease lies
  // more than two lease periods back (a crashed earlier run of this configuration, say).
  Task<Result<std::string>> claimExplicit(const streamInfo& info, const std::string& shard) {
    std::shared_ptr<Checkpointer> cp = checkpointer();
    Result<std::string> seq = co_await cp->Claim(ctx_, info.id, shard, "");
    // Only a refusal because of an existing lease is worth a look at the holders; success and
    // other errors are returned as they are.
    if (seq.ok() || !vt::core::Is(seq.error(), ErrLeaseNotAcquired())) co_return seq;
    Result<std::map<std::string, std::vector<ClientClaim>>> claims =
        co_await cp->AllClaims(ctx_, info.id);
    // The first refusal is returned here and not the listing's error, so the caller reports why
    // the shard was not obtained.
    if (!claims.ok()) co_return seq;
    for (const auto& entry : *claims) {
      if (entry.first == clientID_) continue;
      for (const ClientClaim& c : entry.second) {
        if (c.ShardID == shard && Abandoned(c.LeaseTimeout)) {
          // Naming the former holder makes this a takeover from that client. It can still fail,
          // and the caller then tries again later.
          co_return co_await cp->Claim(ctx_, info.id, shard, entry.first);
        }
      }
    }
    // The shard was not found among another client's abandoned leases, so the refusal stands.
    co_return seq;
  }

  // Passes over the shards not yet started until each has a consumer or the context ends. Unlike
  // the balanced task it does not steal, nor claim a shard again once its consumer has started.
  static Task<void> runExplicitShards(std::shared_ptr<kinesisReader> r) {
    auto wg = std::make_shared<vt::xsync::WaitGroup>();
    std::vector<streamInfo> left = r->streams_;
    while (!left.empty()) {
      std::vector<streamInfo> failed;
      bool ended = false;
      for (const streamInfo& info : left) {
        // Keeps the stream's id and ARN but only the shards that fail in this pass. If shard 1 of
        // foo:0, foo:1 and foo:2 fails, the next pass tries foo:1 alone.
        streamInfo retry = info;
        retry.explicitShards.clear();
        for (const std::string& shard : info.explicitShards) {
          Result<std::string> seq = co_await r->claimExplicit(info, shard);
          Error err = seq.ok() ? Error() : seq.error();
          if (seq.ok()) err = co_await r->startConsumer(wg, info, shard, *seq);
          if (!err) continue;
          // Checked after a failure, so the errors caused by a shutdown are neither logged nor
          // retried.
          if (r->ctx_.IsDone()) {
            ended = true;
            break;
          }
          retry.explicitShards.push_back(shard);
          r->log_.Errorf("Failed to start stream '%v' shard '%v' consumer: %v", info.id, shard,
                         err);
        }
        if (ended) break;
        if (!retry.explicitShards.empty()) failed.push_back(std::move(retry));
      }
      if (ended) break;
      left = std::move(failed);
      // With every shard started there is nothing left to claim, and the task goes on to wait for
      // its consumers.
      if (left.empty()) break;
      if (co_await vt::core::Sleep(r->ctx_, kExplicitRetry, r->clock_)) break;
    }
    co_await r->finish(wg);
  }

  // The order matters. Consumers send to the queue, so it is closed after the last has ended, and
  // the event is set last so that Close returns when all is done. With explicit shards this can
  // also come about without Close, once every shard has been read to its end.
  Task<void> finish(std::shared_ptr<vt::xsync::WaitGroup> wg) {
    co_await wg->Wait();
    std::shared_ptr<MessageQueue> q;
    {
      std::lock_guard l(stateMu_);
      q = msgChan_;
    }
    if (q) q->Close();
    closedChan_.Set();
  }

  const kiConfig conf_;
  // Drawn anew for each reader, so a restarted process is a different client, and the leases it
  // left behind without release must first count as abandoned.
  const std::string clientID_;
  const Session sess_;
  const svc::BatchPolicy batcher_;
  const svc::Logger log_;
  const svc::Resources mgr_;
  const std::shared_ptr<BackOffPool> boffPool_;
  std::vector<streamInfo> streams_;  // arn filled in once by the Connect that succeeds
  const Duration commitPeriod_, leasePeriod_, rebalancePeriod_;
  // Held by reference here and used by the tasks, so the clock must outlive the reader and
  // everything it spawned.
  vt::core::Clock& clock_;

  std::atomic<bool> connecting_{false};
  // Guards the publication of msgChan_ and env_. It is held just long enough to copy or set them,
  // not across a co_await.
  std::mutex stateMu_;
  // Null until a Connect has succeeded, which makes it the mark of being connected.
  std::shared_ptr<MessageQueue> msgChan_;
  std::shared_ptr<const ConsumerEnv> env_;
  Context ctx_;
  vt::core::CancelFunc done_;
  vt::core::Event closedChan_;
};

// Checks all settings before anything connects, so a malformed period or stream is reported when
// the input is built.
Result<std::shared_ptr<svc::BatchInput>> newKinesisReaderFromParsed(const svc::ParsedConfig& conf,
                                                                    svc::Resources mgr,
                                                                    vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(kiConfig c, kinesisInputConfigFromParsed(conf));
  VT_ASSIGN_OR_RETURN(Session sess, GetSession(conf));
  VT_ASSIGN_OR_RETURN(svc::BatchPolicy policy, svc::FieldBatchPolicy(conf, {"batching"}));
  // A policy without any trigger would not ask for a flush, so it is made to flush after each
  // record.
  if (policy.IsNoop()) policy.Count = 1;
  VT_ASSIGN_OR_RETURN(std::vector<streamInfo> streams, buildStreams(c.Streams));
  // An input without streams would connect and never deliver anything.
  if (streams.empty()) return Error("at least one stream must be listed in streams");
  Result<Duration> commit = vt::core::ParseDuration(c.CommitPeriod);
  if (!commit.ok())
    return vt::core::Errorf("failed to parse commit period string: %v", commit.error());
  Result<Duration> lease = vt::core::ParseDuration(c.LeasePeriod);
  if (!lease.ok())
    return vt::core::Errorf("failed to parse lease period string: %v", lease.error());
  Result<Duration> rebalance = vt::core::ParseDuration(c.RebalancePeriod);
  if (!rebalance.ok()) {
    return vt::core::Errorf("failed to parse rebalance period string: %v", rebalance.error());
  }
  // The periods have been parsed by now, so c can be moved away. Creation through make_shared is
  // what lets shared_from_this work in connectSteps.
  return std::shared_ptr<svc::BatchInput>(std::make_shared<kinesisReader>(
      std::move(c), std::move(sess), std::move(policy), std::move(mgr), std::move(streams), *commit,
      *lease, *rebalance, clock));
}

}  // namespace

// Separates an optional shard from a stream name or ARN. Only the part from the last slash on is
// split at colons, as an ARN has colons of its own:
// "arn:aws:kinesis:*:111122223333:stream/my-stream:0" gives the ARN up to my-stream as the stream
// and 0 as the shard.
Result<ParsedStreamID> parseStreamID(const std::string& id) {
  std::string prefix, remainder = id;
  if (size_t slash = id.rfind('/'); slash != std::string::npos && slash > 0) {
    prefix = id.substr(0, slash);
    // The slash stays with the remainder, so that joining prefix and name below restores the ARN
    // unchanged.
    remainder = id.substr(slash);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = remainder.find(':', start);
    // For the last part the count is npos, which takes everything up to the end.
    parts.push_back(remainder.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // "foo:0" makes two parts and passes; "foo:0:1" makes three and is refused.
  if (parts.size() > 2) {
    return vt::core::Errorf(
        "stream '%v' is invalid, only one shard should be specified and the same stream can be "
        "listed multiple times, e.g. use `foo:0,foo:1` not `foo:0:1`",
        remainder);
  }
  ParsedStreamID out;
  out.stream = Trim(prefix + parts[0]);
  // A trailing colon as in "foo:" leaves the shard empty, which buildStreams treats as a balanced
  // stream.
  if (parts.size() == 2) out.shard = Trim(parts[1]);
  return out;
}

// Field names here must match those read by kinesisInputConfigFromParsed and newKinesisInput. The
// defaults of the periods are text that must parse as durations, since they take the same path as
// configured values.
svc::ConfigSpec kinesisInputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Services", "AWS"})
      .Summary("Receive messages from one or more Kinesis streams.")
      .Description(
          "Consumes messages from one or more Kinesis streams either by automatically balancing "
          "shards across other instances of this input, or by consuming shards listed "
          "explicitly (`foo:0`). Balancing and the position of every shard are kept in a "
          "DynamoDB table, with a string HASH key `StreamID` and a string RANGE key `ShardID`; "
          "a sequence is stored only after it has been acknowledged downstream, so delivery is "
          "at least once. For strict ordering set `checkpoint_limit` to 1 and batch at the "
          "input with the `batching` field; each shard is batched separately.")
      .Field(svc::NewStringListField("streams").Description(
          "One or more Kinesis data streams to consume from, by name (`foo`) or full ARN "
          "(`arn:aws:kinesis:*:111122223333:stream/my-stream`); a shard suffix (`foo:0`) reads "
          "that shard alone. An element may hold several identifiers separated by commas."))
      .Field(svc::NewObjectField(
                 "dynamodb",
                 {svc::NewStringField("table")
                      .Description("The name of the table to access.")
                      .Default(""),
                  svc::NewBoolField("create")
                      .Description("Whether, if the table does not exist, it should be created.")
                      .Default(false),
                  svc::NewStringEnumField("billing_mode", {"PROVISIONED", "PAY_PER_REQUEST"})
                      .Description("When creating the table determines the billing mode.")
                      .Default("PAY_PER_REQUEST")
                      .Advanced(),
                  svc::NewIntField("read_capacity_units")
                      .Description("Set the provisioned read capacity when creating the table "
                                   "with a `billing_mode` of `PROVISIONED`.")
                      .Default(int64_t{0})
                      .Advanced(),
                  svc::NewIntField("write_capacity_units")
                      .Description("Set the provisioned write capacity when creating the table "
                                   "with a `billing_mode` of `PROVISIONED`.")
                      .Default(int64_t{0})
                      .Advanced()})
                 .Description("Determines the table used for storing and accessing the latest "
                              "consumed sequence for shards, and for coordinating balanced "
                              "consumers of streams."))
      .Field(svc::NewIntField("checkpoint_limit")
                 .Description("The maximum gap between the in flight sequence versus the latest "
                              "acknowledged sequence at a given time. Increasing this limit "
                              "enables parallel processing and batching at the output level to "
                              "work on individual shards. Any given sequence will not be "
                              "committed unless all messages under that offset are delivered in "
                              "order to preserve at least once delivery guarantees.")
                 .Default(int64_t{1024}))
      .Field(svc::NewAutoRetryNacksToggleField())
      .Field(svc::NewStringField("commit_period")
                 .Description("The period of time between each update to the checkpoint table.")
                 .Default("5s"))
      .Field(svc::NewStringField("rebalance_period")
                 .Description("The period of time between each attempt to rebalance shards "
                              "across clients.")
                 .Default("30s")
                 .Advanced())
      .Field(svc::NewStringField("lease_period")
                 .Description("The period of time after which a client that has failed to "
                              "update a shard checkpoint is assumed to be inactive.")
                 .Default("30s")
                 .Advanced())
      .Field(svc::NewBoolField("start_from_oldest")
                 .Description("Whether to consume from the oldest message when a sequence does "
                              "not yet exist for the stream.")
                 .Default(true))
      .Fields(config::SessionFields())
      .Field(svc::NewBatchPolicyField("batching")
                 .Description("Allows you to configure a batching policy that applies to "
                              "individual shards."));
}

Result<std::shared_ptr<svc::BatchInput>> newKinesisInput(const svc::ParsedConfig& conf,
                                                         svc::Resources res,
                                                         vt::core::Clock& clock) {
  // Taken before res is moved into the reader, as it is needed for the warning afterwards.
  const svc::Logger log = res.GetLogger();
  VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchInput> r,
                      newKinesisReaderFromParsed(conf, std::move(res), clock));
  // A lint would refuse the configuration outright; the setting is legitimate, only lossy.
  if (Result<bool> replay = conf.FieldBool({"auto_replay_nacks"}); replay.ok() && !*replay) {
    log.Warn(
        "auto_replay_nacks is false: batches rejected downstream are acknowledged as delivered "
        "and their records are not read again");
  }
  // The reader's own acknowledgements know nothing of replays; the wrapper chosen by the toggle
  // adds them around it.
  return svc::AutoRetryNacksBatchedToggled(conf, std::move(r));
}

// The constructor callback keeps a pointer to the clock and runs whenever an input is built, so
// the clock must outlive the environment's use of it.
Error RegisterKinesisInput(svc::Environment& env, vt::core::Clock& clock) {
  vt::core::Clock* c = &clock;
  return env.RegisterBatchInput(
      "aws_kinesis", kinesisInputSpec(),
      [c](const svc::ParsedConfig& conf,
          svc::Resources res) -> Result<std::shared_ptr<svc::BatchInput>> {
        return newKinesisInput(conf, std::move(res), *c);
      });
}

}  // namespace morva::impl::aws::kinesis
