#include "pkg/kafka/agent/fetch/handler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/acls/model.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/ids.h"
#include "pkg/logging/logger.h"
#include "pkg/ratelimit/ratelimiter.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent::fetch {

namespace {

instrumentation::TagSet OutcomeTags(bool empty, std::string_view outcome) {
  return instrumentation::types::NewTagSet(
      {logging::StringAttr("empty_response", empty ? "true" : "false"),
       logging::StringAttr("outcome", std::string(outcome))});
}

bool IsCancellation(const types::KafkaError& e) {
  const std::string text = e.Error();
  return text.find("context canceled") != std::string::npos ||
         text.find("context deadline exceeded") != std::string::npos;
}

// One partition read that runs at most once, in whichever task reaches it first.
struct ReadJob {
  // Inputs, owned so that a read left running after its attempt stays valid.
  std::shared_ptr<filecache::FooterCache> footers;
  std::shared_ptr<filecache::FileCache> files;
  std::shared_ptr<FetchPartitionStatePool> pool;
  PartitionReadDeps deps;
  std::shared_ptr<FetchRequestLimiter> limiter;
  std::shared_ptr<AggregateFetchState> agg;
  streampb::GetRecordsResponse resp;
  kafkaproto::FetchRequest::FetchPartition req;
  ClusterState cluster;
  core::Context ctx;
  int64_t estimate = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool done = false;
  FetchEncodeResult result;
  core::Error err;

  bool Started() {
    std::lock_guard lock(mu);
    return started;
  }

  void Run() {
    {
      std::lock_guard lock(mu);
      if (started) return;
      started = true;
    }
    FetchEncodeResult res;
    core::Error e = FetchAndEncodePartition(ctx, deps, limiter.get(), agg.get(), resp, req, cluster,
                                            req.PartitionMaxBytes, &res);
    std::lock_guard lock(mu);
    result = std::move(res);
    err = e;
    done = true;
    cv.notify_all();
  }

  // Runs the read unless it already started, then waits for it under ctx.
  core::Error Wait(const core::Context& wctx) {
    Run();
    std::unique_lock lock(mu);
    while (!done) {
      if (core::Error e = wctx.Err()) return e;
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return {};
  }
};

}  // namespace

FetchHandler::FetchHandler(FetchHandlerConfig cfg, FetchHandlerDeps deps)
    : cfg_(std::move(cfg)), deps_(std::move(deps)) {
  limiter_ = NewFetchLimiter(cfg_.MaxInflightFetchUncompressedBytes);
  pool_ = NewFetchPartitionStatePool();
  if (!deps_.footers) {
    deps_.footers = std::make_shared<filecache::FooterCache>(deps_.files, cfg_.FooterCacheEntries);
  }
  if (deps_.clock == nullptr) deps_.clock = &core::SystemClock();
  if (!deps_.spawn) {
    deps_.spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  }
  if (!deps_.sleep) {
    deps_.sleep = [](const core::Context& ctx, core::Duration d) -> core::Error {
      if (ctx.Done().WaitBlockingFor(d)) return ctx.Err();
      return {};
    };
  }
  if (!deps_.jitter) {
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    auto mu = std::make_shared<std::mutex>();
    deps_.jitter = [rng, mu] {
      std::lock_guard lock(*mu);
      return static_cast<int>(std::uniform_int_distribution<int>(0, 24)(*rng));
    };
  }
}

FetchOutcome FetchHandler::HandleFetch(const core::Context& parent, FetchClientRequest& req) {
  auto p = core::WithTimeout(parent, FetchDeadline(req.Request->MaxWaitMs), *deps_.clock);
  core::Context ctx = p.first;
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel{p.second};
  FetchOutcome out;
  if (auto kerr = FetchValidateEnforceRequest(req.Request, cfg_.Limits)) {
    out.err = *kerr;
    return out;
  }
  int64_t num_partitions = 0;
  for (const auto& t : req.Request->Topics)
    num_partitions += static_cast<int64_t>(t.Partitions.size());
  return FetchUntilDataOrTimeout(ctx, num_partitions, req);
}

FetchOutcome FetchHandler::FetchUntilDataOrTimeout(const core::Context& ctx, int64_t num_partitions,
                                                   FetchClientRequest& req) {
  const core::TimePoint start = deps_.clock->Now();
  FetchOutcome kept;
  bool have_result = false;
  auto deadline = ctx.Deadline();
  if (!deadline) {
    xerrors::NewInvariantViolation(
        core::Error("error getting request deadline: ctx with no deadline"));
    kept.err = types::ErrKafkaStorageError;
    return kept;
  }
  if (cfg_.EnableTenantSafetyGuardsAtFetch && !req.VirtualClusterID) {
    xerrors::NewInvariantViolation(core::Error("missing virtual cluster id"));
    kept.err = types::ErrKafkaStorageError.WithSubError("invalid request");
    return kept;
  }
  for (int attempt = 1;; ++attempt) {
    if (kept.stats.readUncompressedBytes != 0 || ctx.Err() ||
        *deadline - deps_.clock->Now() < std::chrono::seconds(2)) {
      break;
    }
    if (num_partitions != 0 &&
        static_cast<int64_t>(kept.stats.partitionsWithError.size()) >= num_partitions) {
      break;
    }
    if (attempt > 1) {
      if (deps_.sleep(ctx, FetchRetryBackoff(attempt, deps_.jitter()))) break;
    }
    FetchOutcome o = FetchAttempt(ctx, req);
    if (o.err && IsCancellation(*o.err) && ctx.Err()) break;
    if (o.err) {
      logging::NewDefaultContextLogger().Warn(
          ctx, "error while fetching data before timeout, retrying...",
          logging::StringAttr("error", o.err->Error()),
          logging::Int64Attr("topic_partitions_with_error",
                             static_cast<int64_t>(o.stats.partitionsWithError.size())),
          logging::Int64Attr("fetch_attempt", attempt));
    }
    kept = std::move(o);
    have_result = true;
  }
  if (!have_result) {
    kept.err = types::ErrKafkaStorageError.WithSubError(
        core::Sprintf("Fetch request timed out before reaching the storage layer: %s",
                      core::FormatDuration(deps_.clock->Now() - start)));
  }
  if (kept.err) kept.answer.reset();
  if (deps_.metrics) {
    std::string_view outcome = !kept.err                   ? "success"
                               : IsCancellation(*kept.err) ? "canceled"
                                                           : "error";
    deps_.metrics->LatencyRaw("agent_kafka_fetch_request_latency",
                              OutcomeTags(kept.stats.readUncompressedBytes == 0, outcome),
                              deps_.clock->Now() - start, instrumentation::LowLatencyBucketSet());
  }
  return kept;
}

std::optional<types::KafkaError> FetchHandler::ResolveAndAuthorize(
    const core::Context& ctx, FetchClientRequest& req, const AclRequestContext& acl,
    FetchStatistics* stats, std::vector<streampb::GetRecordsBatchRequest::Stream>* streams) {
  kafkaproto::FetchRequest& fr = *req.Request;
  // Warm the caches for every topic at once.
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  for (const auto& t : fr.Topics) {
    auto pt = ParseTopic(t);
    if (!pt.ok()) return types::ErrInvalidTopic.WithSubError(pt.error().message());
    if (pt->id == 0) {
      names.push_back(pt->name);
    } else if (req.Version >= 13) {
      ids.push_back(static_cast<uint32_t>(pt->id));
    }
  }
  if (core::Error err = deps_.topics->Preload(ctx, names, ids)) {
    return types::ErrKafkaStorageError.WithSubError(err.message());
  }
  const bool committed = fr.IsolationLevel == 1;
  for (auto& t : fr.Topics) {
    auto pt = ParseTopic(t);
    if (!pt.ok()) return types::ErrInvalidTopic.WithSubError(pt.error().message());
    uint32_t stream_id = static_cast<uint32_t>(pt->id);
    bool unknown = false;
    if (pt->id != 0) {
      if (req.Version < 13) {
        return types::ErrInvalidTopic.WithSubError("topic IDs need Fetch version 13 or later");
      }
      auto name = deps_.topics->TopicName(ctx, stream_id);
      if (!name.ok()) {
        return types::ErrKafkaStorageError.WithSubError(
            core::Errorf("error translating topicID:%d to Name: %w", stream_id, name.error())
                .message());
      }
      if (!*name) {
        return types::ErrUnknownTopicId.WithSubError(
            core::Sprintf("topicID:%d does not exist", stream_id));
      }
      t.Topic = **name;
    } else {
      auto id = deps_.topics->StreamID(ctx, t.Topic);
      if (!id.ok()) {
        return types::ErrKafkaStorageError.WithSubError(
            core::Sprintf("error looking up stream metadata for topic: %s, err: %s", t.Topic,
                          id.error().message()));
      }
      if (!*id) {
        unknown = true;
      } else {
        stream_id = **id;
      }
    }
    bool authorized = false;
    if (!unknown) {
      auto ok = deps_.authorizer->AuthorizeTopicRead(ctx, acl, t.Topic);
      if (!ok.ok()) {
        if (auto kerr = types::FindKafkaError(ok.error())) return *kerr;
        return types::ErrKafkaStorageError.WithSubError(
            core::Errorf("error authorizing topic(%s) %w", t.Topic, ok.error()).message());
      }
      authorized = *ok;
    }
    streampb::GetRecordsBatchRequest::Stream s;
    s.set_stream_id(stream_id);
    s.set_include_aborted_transactions(committed);
    s.set_upper_bound(committed ? streampb::LAST_STABLE_OFFSET : streampb::HIGH_WATERMARK);
    for (const auto& p : t.Partitions) {
      TopicPartition tp{t.Topic, p.Partition};
      if (unknown) {
        stats->partitionsWithError.insert_or_assign(tp, types::ErrUnknownTopicOrPartition);
      } else if (!authorized) {
        logging::NewDefaultContextLogger().Error(
            ctx, "topic_partition unauthorized",
            logging::StringAttr("acl_request_context",
                                acl.KafkaPrincipal + "@" + acl.ClientAddress),
            logging::StringAttr("topic", t.Topic), logging::Int64Attr("partition", p.Partition));
        stats->partitionsWithError.insert_or_assign(tp, types::ErrTopicAuthorizationFailed);
      } else if (p.FetchOffset < 0) {
        stats->partitionsWithError.insert_or_assign(tp, types::ErrOffsetOutOfRange);
      } else if (p.Partition < 0) {
        return types::ErrUnknownTopicOrPartition.WithSubError(
            core::Sprintf("invalid partition < 0: %d", p.Partition));
      } else {
        auto* sh = s.add_shards();
        sh->set_shard_id(static_cast<uint32_t>(p.Partition));
        sh->set_offset(static_cast<uint64_t>(p.FetchOffset));
        sh->set_limit(1'000'000);
        sh->set_uncompressed_bytes_limit(static_cast<uint32_t>(p.PartitionMaxBytes));
        ++stats->numValidPartitions;
      }
    }
    if (s.shards_size() > 0) streams->push_back(std::move(s));
  }
  return std::nullopt;
}

FetchOutcome FetchHandler::FetchAttempt(const core::Context& ctx, FetchClientRequest& req) {
  FetchOutcome out = FetchAttemptOnce(ctx, req);
  if (deps_.metrics) {
    deps_.metrics->IncCounter(
        "agent_kafka_fetch_single_attempt_outcome",
        OutcomeTags(out.stats.readUncompressedBytes <= 0, out.err ? "error" : "success"), 1);
  }
  return out;
}

void FetchHandler::EmitPartial(std::string_view source, int32_t max_bytes,
                               const AggregateFetchState& agg) {
  if (!deps_.metrics) return;
  auto tags =
      instrumentation::types::NewTagSet({logging::StringAttr("source", std::string(source))});
  deps_.metrics->IncCounterRaw("agent_kafka_fetch_partial_response_error_scenario_counter", tags,
                               1);
  deps_.metrics->Distribution(
      "agent_kafka_fetch_partial_response_error_scenario_num_bytes_distribution", tags,
      static_cast<double>(max_bytes - agg.remainingTotalBytes()),
      instrumentation::RequestBytesBucketSet());
}

FetchOutcome FetchHandler::FetchAttemptOnce(const core::Context& ctx, FetchClientRequest& req) {
  std::shared_ptr<FetchRequestLimiter> limiter = limiter_->NewRequestLimiter();
  struct Release {
    FetchRequestLimiter* l;
    ~Release() { l->Release(); }
  } release{limiter.get()};
  FetchOutcome out;
  FetchStatistics& stats = out.stats;
  kafkaproto::FetchRequest& fr = *req.Request;
  auto agg = std::make_shared<AggregateFetchState>(fr.MaxBytes);
  // The user names let superusers and pipeline credentials through; ACL hosts carry no port.
  AclRequestContext acl{req.SASLCredentialsUsername, req.MTLSUsername, req.AclPrincipal,
                        acls::ClientHostOf(req.ConnectionRemoteAddress),
                        cfg_.StreamClientVirtualClusterID};
  ClusterState cluster;
  if (req.VirtualClusterID) cluster.virtualClusterID = *req.VirtualClusterID;
  if (cfg_.EnableTenantSafetyGuardsAtFetch && req.VirtualClusterID) {
    auto fast = ids::VirtualClusterID(*req.VirtualClusterID).GetFastClusterID();
    if (!fast.ok() || fast->bytes.size() != 16) {
      out.err = types::ErrKafkaStorageError.WithSubError("invalid request");
      return out;
    }
    stream::segment::VirtualClusterBytes b{};
    std::copy(fast->bytes.begin(), fast->bytes.end(), b.begin());
    cluster.fastVirtualClusterID = b;
  }

  std::vector<streampb::GetRecordsBatchRequest::Stream> streams;
  if (auto kerr = ResolveAndAuthorize(ctx, req, acl, &stats, &streams)) {
    out.err = *kerr;
    return out;
  }

  // Pointers for every readable partition in one submission.
  std::vector<streampb::GetRecordsResponse> answers;
  if (!streams.empty()) {
    auto got = deps_.pointers->Submit(ctx, streams);
    if (!got.ok()) {
      out.err = types::ErrKafkaStorageError.WithSubError(
          core::Errorf("error getting records from stream client: %w", got.error()).message());
      return out;
    }
    answers = std::move(*got);
  } else {
    for (const auto& t : fr.Topics) {
      for (const auto& p : t.Partitions) {
        if (!stats.partitionsWithError.contains({t.Topic, p.Partition})) {
          out.err = types::ErrBrokerNotAvailable.WithSubError(
              xerrors::NewInvariantViolation(
                  core::Error("streams to be fetched are empty, but not all the topic-partitions "
                              "have errors"))
                  .message());
          return out;
        }
      }
    }
  }
  if (static_cast<int64_t>(answers.size()) != stats.numValidPartitions) {
    out.err = types::ErrKafkaStorageError.WithSubError(
        xerrors::NewInvariantViolation(core::Errorf("received %d metadata pointers, expected %d",
                                                    answers.size(), stats.numValidPartitions))
            .message());
    return out;
  }
  for (const auto& a : answers) stats.numPointers += a.pointers_size();
  if (deps_.metrics) {
    deps_.metrics->IncCounterRaw("agent_kafka_fetch_num_pointers_counter", {}, stats.numPointers);
  }

  // Plan: one read per partition with pointers, in request order.
  std::vector<std::shared_ptr<ReadJob>> plan;
  std::map<TopicPartition, std::shared_ptr<ReadJob>> jobs;
  std::vector<int64_t> estimates;
  {
    size_t next = 0;
    for (const auto& t : fr.Topics) {
      for (const auto& p : t.Partitions) {
        if (stats.partitionsWithError.contains({t.Topic, p.Partition})) continue;
        const streampb::GetRecordsResponse& a = answers[next++];
        if (a.pointers_size() == 0) continue;
        auto job = std::make_shared<ReadJob>();
        job->footers = deps_.footers;
        job->files = deps_.files;
        job->pool = pool_;
        job->deps = PartitionReadDeps{job->footers.get(), job->files.get(),
                                      job->pool.get(),    cfg_.StreamClientVirtualClusterID,
                                      cfg_.NodeID,        cfg_.DefaultFetchCodec,
                                      deps_.spawn,        deps_.metrics};
        job->limiter = limiter;
        job->agg = agg;
        job->resp = a;
        job->req = p;
        job->cluster = cluster;
        job->ctx = ctx;
        job->estimate = EstimatePartitionBytes(a, p.FetchOffset, p.PartitionMaxBytes);
        estimates.push_back(job->estimate);
        plan.push_back(job);
        jobs[{t.Topic, p.Partition}] = job;
      }
    }
  }
  auto [concurrency, median] = DeterminePrefetchConcurrency(estimates, fr.MaxBytes, 16);
  stats.prefetchConcurrency = concurrency;
  stats.partitionQuantileBytes = median;
  stats.numQueriableTopicPartitions = static_cast<int64_t>(plan.size());

  // Reading ahead: a read starts whenever a token is free, until the estimates started pass
  // 80 % of MaxBytes or 16 MiB; the gathering gives a token back after each successful read.
  size_t started = 0;
  int64_t tokens = 0;
  int64_t started_bytes = 0;
  bool prefetch_done = false;
  const int64_t prefetch_cap =
      std::min<int64_t>(static_cast<int64_t>(0.8 * fr.MaxBytes), 16'777'216);
  auto pump = [&] {
    while (!prefetch_done && started < plan.size() && tokens < concurrency) {
      auto job = plan[started++];
      ++tokens;
      deps_.spawn([job] { job->Run(); });
      started_bytes += job->estimate;
      if (started_bytes > prefetch_cap) prefetch_done = true;
    }
  };
  pump();

  // Gathering, in request order.
  auto resp = std::make_unique<kafkaproto::FetchResponse>();
  resp->SetVersion(req.Version);
  std::vector<std::shared_ptr<std::string>> buffers;
  size_t next = 0;
  for (const auto& t : fr.Topics) {
    kafkaproto::FetchResponse::FetchableTopicResponse tr;
    tr.Topic = t.Topic;
    tr.TopicId = t.TopicId;
    for (const auto& p : t.Partitions) {
      TopicPartition tp{t.Topic, p.Partition};
      if (auto it = stats.partitionsWithError.find(tp); it != stats.partitionsWithError.end()) {
        EmitPartial("fetch_once", fr.MaxBytes, *agg);
        tr.Partitions.push_back(BuildPartitionResponseWithPartialError(p, it->second));
        continue;
      }
      const streampb::GetRecordsResponse& a = answers[next++];
      const streampb::ShardOffsetInfo* info =
          a.has_extended_shard_info() ? &a.extended_shard_info() : nullptr;
      auto empty = [&] {
        stats.operationSummary.push_back({t.Topic, p.Partition, p.FetchOffset, 0});
        tr.Partitions.push_back(BuildEmptyFetchPartitionResponse(p, info, cfg_.NodeID));
      };
      // A read already started ahead is gathered even when it spent the budget itself.
      auto job_it = jobs.find(tp);
      const bool started_ahead = job_it != jobs.end() && job_it->second->Started();
      if (a.pointers_size() == 0 || (agg->remainingTotalBytes() == 0 && !started_ahead)) {
        empty();
        continue;
      }
      if (p.FetchOffset < static_cast<int64_t>(a.pointers(0).offset())) {
        tr.Partitions.push_back(BuildPartitionResponseWithPartialError(
            p, types::ErrOffsetOutOfRange.WithSubError(
                   "partition.FetchOffset < firstAvailableOffset")));
        stats.partitionsWithError.insert_or_assign(tp, types::ErrOffsetOutOfRange);
        continue;
      }
      std::shared_ptr<ReadJob> job = job_it->second;
      if (core::Error werr = job->Wait(ctx)) {
        out.err = types::ErrKafkaStorageError.WithSubError(
            core::Errorf("error fetching records from storage: %w", werr).message());
        return out;
      }
      FetchEncodeResult& res = job->result;
      const core::Error& err = job->err;
      if (err && res.isEncodingErr) {
        out.err = types::ErrKafkaStorageError.WithSubError(err.message());
        return out;
      }
      if (!err && tokens > 0) {
        --tokens;
        pump();
      }
      if (err && !res.HasData()) {
        if (core::Is(err, ratelimit::ErrRatelimited())) {
          if (agg->remainingTotalBytes() < fr.MaxBytes) {
            agg->setZeroRemainingTotalBytes();
            empty();
            continue;
          }
          out.err = types::ErrThrottlingQuotaExceeded.WithSubError(
              core::Sprintf("error fetching records from storage: %s", err.message()));
          return out;
        }
        // One partition that cannot be read answers with its error; the others are served.
        logging::NewDefaultContextLogger().Warn(
            ctx, "fetch partition failed; answering it with its error",
            logging::StringAttr("topic", t.Topic), logging::Int64Attr("partition", p.Partition),
            logging::Int64Attr("fetch_offset", p.FetchOffset),
            logging::StringAttr("error", err.message()));
        auto kerr = types::ErrKafkaStorageError.WithSubError(
            core::Sprintf("error fetching records from storage: %s", err.message()));
        stats.partitionsWithError.insert_or_assign(tp, kerr);
        EmitPartial("fetch_partition", fr.MaxBytes, *agg);
        tr.Partitions.push_back(BuildPartitionResponseWithPartialError(p, kerr));
        continue;
      }
      if (err) {
        agg->setZeroRemainingTotalBytes();  // keep the data, stop the other reads
        EmitPartial("fetch_partition", fr.MaxBytes, *agg);
      }
      if (!res.partitionBuffer.empty() && res.partitionBatch.num_records > 0) {
        auto buf = std::make_shared<std::string>(std::move(res.partitionBuffer));
        res.partitionResp.Records = kafkaproto::Bytes::View(*buf);
        buffers.push_back(buf);
        tr.Partitions.push_back(res.partitionResp);
        stats.operationSummary.push_back(
            {t.Topic, p.Partition, p.FetchOffset, res.partitionBatch.num_records});
      } else {
        xerrors::NewInvariantViolation(
            core::Error("fetch partition yielded zero records even though we had valid pointers"));
        empty();
      }
    }
    resp->Responses.push_back(std::move(tr));
  }
  stats.readUncompressedBytes = agg->readTotalUncompressedBytes();
  stats.readCompressedBytes = agg->readTotalCompressedBytes();
  stats.remainingBytes = agg->remainingTotalBytes();
  out.answer = FetchAnswer{std::move(resp), std::move(buffers)};
  return out;
}

}  // namespace vt::kafka::agent::fetch
