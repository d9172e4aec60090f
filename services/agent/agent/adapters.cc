/*
 * Connects the agent's clients, caches and stores to the interfaces that the produce, fetch,
 * logging and service discovery code expect, and assembles the in-process request path from them.
 * NewInAgentPaths builds the metadata caches and the authorizer first, then the produce batcher
 * and handler, then the fetch handler, because the later parts take the earlier ones. A request
 * meets the group handlers first, then the produce and fetch dispatch, then a fallback. The two
 * batchers run as background tasks on the shutdown context.
 */
#include "services/agent/agent/adapters.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "pkg/acls/authorizer.h"
#include "pkg/acls/caches.h"
#include "pkg/batcher/get_records_batcher.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/filecache/file_cache.h"
#include "pkg/filecache/footer_cache.h"
#include "pkg/filecache/store_range_reader.h"
#include "pkg/kafka/agent/fetch/encode.h"
#include "pkg/kafka/agent/fetch/handler.h"
#include "pkg/kafka/agent/groups/group_paths.h"
#include "pkg/kafka/agent/groups/handlers.h"
#include "pkg/kafka/agent/groups/stream_group_client.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "pkg/xerrors/vyre_error.h"
#include "services/agent/agent/component_configs.h"
#include "services/agent/agent/schema_validation.h"

namespace vt::agent {
namespace {

using core::Errorf;
namespace sb = stream::batcher;
namespace pr = kafka::agent::produce;
namespace fe = kafka::agent::fetch;

class LogShipperAdapter final : public logging::forwarder::LogShipper {
 public:
  explicit LogShipperAdapter(std::shared_ptr<streamclient::AgentsPoolClient> c)
      : c_(std::move(c)) {}
  // Only the compressed batch crosses from one request type to the other, and the response is
  // reduced to success or its error.
  core::Task<core::Error> SendLogs(core::Context ctx, rsmpb::SendLogsRequest request) override {
    agentpoolpb::SendLogsRequest req;
    req.set_compressed_batch(request.compressed_batch());
    auto r = co_await c_->SendLogs(ctx, req);
    co_return r.ok() ? core::Error() : r.error();
  }

 private:
  std::shared_ptr<streamclient::AgentsPoolClient> c_;
};

class HeartbeatClientAdapter final : public servicediscovery::HeartbeatClient {
 public:
  explicit HeartbeatClientAdapter(std::shared_ptr<streamclient::AgentsPoolClient> c)
      : c_(std::move(c)) {}
  core::Task<core::Result<servicediscoverypb::HeartbeatResponse>> Heartbeat(
      core::Context ctx, const servicediscoverypb::HeartbeatRequest& req) override {
    co_return co_await c_->Heartbeat(ctx, req);
  }

 private:
  std::shared_ptr<streamclient::AgentsPoolClient> c_;
};

class BatcherStreamClient final : public sb::StreamClient {
 public:
  // ids_ is built from the member c_, because the parameter c has been moved from by then; this
  // relies on c_ being declared before ids_. The allocator gets the shutdown context, while each
  // NextFileID call passes its own.
  BatcherStreamClient(core::Context shutdown, std::shared_ptr<streamclient::StreamClient> c)
      : c_(std::move(c)), ids_(c_->FileIDAllocator(shutdown)) {}
  core::Task<core::Result<uint64_t>> NextFileID(core::Context ctx) override {
    co_return co_await ids_->Get(ctx);
  }
  // req is owned by this coroutine's frame, so the dereferenced request stays valid for the whole
  // call even if the batcher drops its reference meanwhile.
  core::Task<core::Result<streampb::PutFileBatchResponse>> PutFileBatch(
      core::Context ctx, std::shared_ptr<const streampb::PutFileBatchRequest> req) override {
    co_return co_await c_->PutFileBatch(ctx, *req);
  }
  std::string VirtualClusterID() const override { return c_->VirtualClusterID().String(); }

 private:
  std::shared_ptr<streamclient::StreamClient> c_;
  std::shared_ptr<streamclient::FileIDQueue> ids_;
};

// The batcher's bytes as the bucket sees them; Close is forwarded once.
class WrappedBytes final : public blob::PooledBytes {
 public:
  explicit WrappedBytes(std::shared_ptr<sb::FileBytes> b) : b_(std::move(b)) {}
  // Covers the case where nobody called Close, such as an upload that never started.
  ~WrappedBytes() override { (void)Close(); }
  std::string_view Bytes() const override { return b_->Bytes(); }
  core::Error Close() override {
    // exchange returns the previous value, so of several calls, also from different threads, only
    // the first reaches the batcher's bytes.
    if (!closed_.exchange(true)) b_->Close();
    return {};
  }

 private:
  std::shared_ptr<sb::FileBytes> b_;
  std::atomic<bool> closed_{false};
};

class BatcherObjectStore final : public sb::ObjectStore {
 public:
  explicit BatcherObjectStore(blob::StorePtr s) : s_(std::move(s)) {}
  core::Task<core::Error> PutBytes(core::Context ctx, std::string bucket_url, std::string key,
                                   std::shared_ptr<sb::FileBytes> value,
                                   int64_t part_size_hint) override {
    // Shared ownership lets the bytes outlive this coroutine: a store that goes on uploading after
    // PutBytes returned can hold a reference of its own.
    auto wrapped = std::make_shared<WrappedBytes>(std::move(value));
    blob::StorePtr store = s_;
    // Everything is captured by value, since the lambda runs on another thread pool and must not
    // depend on the caller's strings.
    auto put = [store, ctx, bucket_url, key, wrapped, part_size_hint]() -> core::Error {
      blob::PutStreamOptions opts;
      opts.PartSizeHint = part_size_hint;
      // The bucket closes the bytes once its last upload has ended, which for a multi-bucket
      // comes after this call returns at quorum; closing them here would recycle the buffer
      // under the third upload.
      return store->PutBytes(ctx, bucket_url, key, wrapped, opts);
    };
    // Uploads wait on the network: on their own pool, never holding CPU-bound blocking work up.
    co_return co_await core::RunBlockingIO(std::move(put));
  }

 private:
  blob::StorePtr s_;
};

class BatcherMetadataCache final : public sb::MetadataCache {
 public:
  explicit BatcherMetadataCache(std::shared_ptr<stream::cache::StreamMetadataCache> c)
      : c_(std::move(c)) {}
  void DeleteToken(cache::Token token) override { c_->DeleteToken(token); }

 private:
  std::shared_ptr<stream::cache::StreamMetadataCache> c_;
};

// arrivals may be null: then no partitions are collected and no fetch is notified, and submitting
// works the same otherwise.
class ProduceBatcherAdapter final : public pr::ProduceBatcher {
 public:
  ProduceBatcherAdapter(std::shared_ptr<sb::Batcher> b,
                        std::shared_ptr<fe::RecordArrivals> arrivals)
      : b_(std::move(b)), arrivals_(std::move(arrivals)) {}
  std::pair<bool, int> ShouldBackpressure() override {
    auto p = b_->ShouldBackpressure();
    // The two sides order the pair differently: the batcher's {7, true} becomes {true, 7}, flag
    // first.
    return {p.second, static_cast<int>(p.first)};
  }
  core::Task<core::Result<pr::SubmitResult>> SubmitForKafka(
      core::Context ctx, pr::SubmitBatch batch,
      std::optional<pr::SequencingPromise> sequenced) override {
    std::vector<fe::PartitionKey> written;
    // The partitions are noted now because Records is moved into the batcher's request below.
    // Duplicates are dropped by a linear search: records for (1,0), (1,0) and (1,1) leave two
    // keys, so each partition is notified once per batch.
    if (arrivals_) {
      for (const auto& r : batch.Records) {
        fe::PartitionKey k{r.StreamID, r.ShardID};
        if (std::find(written.begin(), written.end(), k) == written.end()) written.push_back(k);
      }
    }
    sb::SegmentRecordBatch in;
    in.MetadataCacheTokens = std::move(batch.MetadataCacheTokens);
    in.Records = std::move(batch.Records);
    std::optional<sb::SequencedPromise> seq;
    core::Registration bridge;
    // The handler and the batcher have separate promise types. The caller's promise is resolved
    // from the batcher's Done event, so the caller can go on once the batch is sequenced, before
    // the submit below has finished.
    if (sequenced) {
      seq.emplace();
      pr::SequencingPromise out = *sequenced;
      auto fn = [out] { out.Resolve(true); };
      bridge = seq->Done().OnSet(std::move(fn));
    }
    auto r = co_await b_->SubmitForKafka(ctx, std::move(in), seq);
    // Done on every outcome, ahead of the error check: a submit that failed before sequencing
    // would otherwise leave whoever waits on the promise hanging. When the batch was sequenced,
    // this is a second Resolve.
    if (sequenced) sequenced->Resolve(true);
    if (!r.ok()) co_return r.error();
    // Reached only on success, so a failed batch wakes no fetch.
    for (const fe::PartitionKey& k : written) arrivals_->Notify(k);
    pr::SubmitResult res;
    res.Offsets = std::move(r->Offsets);
    res.FirstOffsets = std::move(r->StreamFirstOffsets);
    res.Outcomes = std::move(r->Outcomes);
    co_return res;
  }

 private:
  std::shared_ptr<sb::Batcher> b_;
  std::shared_ptr<fe::RecordArrivals> arrivals_;
};

class ProduceTopicResolver final : public pr::TopicResolver {
 public:
  explicit ProduceTopicResolver(std::shared_ptr<stream::cache::StreamMetadataCache> c)
      : c_(std::move(c)) {}
  core::Task<core::Result<pr::TopicEntry>> Get(core::Context ctx, std::string topic) override {
    stream::cache::StreamMetadataKey key;
    key.key = std::move(topic);
    auto r = co_await c_->Get(ctx, std::move(key));
    if (!r.ok()) co_return r.error();
    pr::TopicEntry e;
    // The token travels with the description so that the caller can later pass it to DeleteToken.
    e.Token = r->token;
    stream::cache::StreamMetadataPtr meta = r->value;
    // An aliasing shared_ptr: it points at the response inside the cached metadata but shares
    // ownership of the whole, so nothing is copied and an eviction cannot free it while the entry
    // is in use.
    e.Description = std::shared_ptr<const streampb::DescribeStreamResponse>(
        meta, &meta->DescribeStreamResponse());
    co_return e;
  }
  void DeleteToken(cache::Token token) override { c_->DeleteToken(token); }

 private:
  std::shared_ptr<stream::cache::StreamMetadataCache> c_;
};

class AclClusterCache final : public acls::ClusterCache {
 public:
  explicit AclClusterCache(std::shared_ptr<stream::cache::ClusterCache> c) : c_(std::move(c)) {}
  core::Task<core::Result<std::shared_ptr<const streampb::DescribeClusterResponse>>> Get(
      core::Context ctx, ids::RSMID rsm, ids::VirtualClusterID vci,
      instrumentation::RequestAttributes attrs) override {
    stream::cache::ClusterCacheKey key;
    key.key.RSMID = std::move(rsm);
    key.key.VirtualClusterID = std::move(vci);
    // The pair of ids selects the cluster; the caller's request attributes travel beside them as
    // metadata.
    key.metadata = std::move(attrs);
    auto r = co_await c_->Get(ctx, std::move(key));
    if (!r.ok()) co_return r.error();
    co_return r->value;
  }

 private:
  std::shared_ptr<stream::cache::ClusterCache> c_;
};

// Only a VyreError that carries an inner error with code 5 counts. A different error type, or a
// VyreError without an inner error, gives false, and the callers then pass the error on instead of
// reporting a missing topic.
bool IsResourceNotFound(const core::Error& e) {
  const auto* v = core::As<xerrors::VyreError>(e);
  return v && v->Err && v->Err->Code() == 5;
}

class GetRecordsClient final : public batcher::GetRecordsBatchClient {
 public:
  explicit GetRecordsClient(std::shared_ptr<streamclient::StreamClient> c) : c_(std::move(c)) {}
  core::Task<core::Result<streampb::GetRecordsBatchResponse>> GetRecordsBatch(
      core::Context ctx, const streampb::GetRecordsBatchRequest& req) override {
    co_return co_await c_->GetRecordsBatch(ctx, req);
  }

 private:
  std::shared_ptr<streamclient::StreamClient> c_;
};

// The fetch path's views of the GetRecords batcher, the metadata caches and the ACL authorizer;
// every call is awaited on the event loop.
class FetchPointerSource final : public fe::PointerSource {
 public:
  explicit FetchPointerSource(std::shared_ptr<batcher::GetRecordsBatcher> b) : b_(std::move(b)) {}
  core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> Submit(
      core::Context ctx, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) override {
    batcher::StreamBatch batch;
    batch.Streams = std::move(streams);
    co_return co_await b_->Submit(std::move(ctx), std::move(batch));
  }
  // Differs from Submit only in calling SubmitAtOnce on the batcher.
  core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> SubmitNow(
      core::Context ctx, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) override {
    batcher::StreamBatch batch;
    batch.Streams = std::move(streams);
    co_return co_await b_->SubmitAtOnce(std::move(ctx), std::move(batch));
  }

 private:
  std::shared_ptr<batcher::GetRecordsBatcher> b_;
};

class FetchTopicResolver final : public fe::TopicResolver {
 public:
  FetchTopicResolver(std::shared_ptr<stream::cache::StreamMetadataCache> meta,
                     std::shared_ptr<stream::cache::StreamIdsToNamesCache> names,
                     ids::VirtualClusterID vci)
      : meta_(std::move(meta)), names_(std::move(names)), vci_(std::move(vci)) {}
  // Loads both caches in bulk, so that the single lookups below can be answered from them. The
  // names go first; if they fail, the ids are not loaded and that error is returned.
  core::Task<core::Error> Preload(core::Context ctx, std::vector<std::string> names,
                                  std::vector<uint32_t> ids) override {
    std::vector<stream::cache::StreamMetadataKey> keys;
    for (const auto& n : names) {
      stream::cache::StreamMetadataKey k;
      k.key = n;
      keys.push_back(std::move(k));
    }
    core::Error e = co_await meta_->PreloadMany(ctx, std::move(keys));
    if (e) co_return e;
    std::vector<stream::cache::StreamIdsToNamesCache::KeyT> id_keys;
    for (uint32_t id : ids) {
      stream::cache::StreamIdsToNamesCache::KeyT k;
      k.key = id;
      // The names cache is created with a constructor that chooses a client by virtual cluster;
      // the cluster is supplied here with each id.
      k.metadata.VirtualClusterID = vci_;
      id_keys.push_back(std::move(k));
    }
    co_return co_await names_->PreloadMany(ctx, std::move(id_keys));
  }
  // Three outcomes: the id, an empty optional for a topic that does not exist, or an error.
  // Callers must keep the last two apart, since only the error means that the lookup itself
  // failed.
  core::Task<core::Result<std::optional<uint32_t>>> StreamID(core::Context ctx,
                                                             std::string topic) override {
    stream::cache::StreamMetadataKey k;
    k.key = std::move(topic);
    auto r = co_await meta_->Get(ctx, std::move(k));
    if (!r.ok()) {
      if (IsResourceNotFound(r.error())) co_return std::optional<uint32_t>();
      co_return r.error();
    }
    co_return std::optional<uint32_t>(r->value->DescribeStreamResponse().stream_id());
  }
  core::Task<core::Result<std::optional<std::string>>> TopicName(core::Context ctx,
                                                                 uint32_t stream_id) override {
    stream::cache::StreamIdsToNamesCache::KeyT k;
    k.key = stream_id;
    k.metadata.VirtualClusterID = vci_;
    auto r = co_await names_->Get(ctx, std::move(k));
    // This cache answers with a tuple of entry, found flag and error. The error is read first;
    // without one, a false flag also means an unknown id, so the entry is used only when both
    // checks have passed.
    const core::Error& err = std::get<2>(r);
    if (err) {
      if (IsResourceNotFound(err)) co_return std::optional<std::string>();
      co_return err;
    }
    if (!std::get<1>(r)) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::get<0>(r).value);
  }

 private:
  std::shared_ptr<stream::cache::StreamMetadataCache> meta_;
  std::shared_ptr<stream::cache::StreamIdsToNamesCache> names_;
  ids::VirtualClusterID vci_;
};

class FetchAuthorizer final : public fe::Authorizer {
 public:
  FetchAuthorizer(std::shared_ptr<acls::AclAuthorizer> a, instrumentation::Scope scope)
      : a_(std::move(a)), scope_(std::move(scope)) {}
  core::Task<core::Result<bool>> AuthorizeTopicRead(core::Context ctx, fe::AclRequestContext acl,
                                                    std::string topic) override {
    acls::AuthorizableRequestContext rc;
    rc.SASLCredentialsUsername = acl.SASLCredentialsUsername;
    rc.MTLSUsername = acl.MTLSUsername;
    rc.KafkaPrincipal = acl.KafkaPrincipal;
    rc.ClientAddress = acl.ClientAddress;
    rc.VirtualClusterID = ids::VirtualClusterID(acl.VirtualClusterID);
    acls::Operation op;
    op.Pattern.ResourceType = acls::ResourceType::kTopic;
    op.Pattern.Name = std::move(topic);
    // Read access is asked for one topic by its exact name, not for a name pattern.
    op.Pattern.PatternType = acls::PatternType::kLiteral;
    op.Operation = acls::OperationType::kRead;
    acls::AuthorizeResult r = co_await a_->Authorize(ctx, scope_, rc, op);
    // Both error fields are looked at before authorized: a general error or a Kafka error ends in
    // a failed Result, so false is returned only for a check that completed without either.
    if (r.err) co_return r.err;
    if (r.kafka_error) co_return r.kafka_error->AsError();
    co_return r.authorized;
  }

 private:
  std::shared_ptr<acls::AclAuthorizer> a_;
  instrumentation::Scope scope_;
};

// A Fetch response that keeps alive the buffers its records point into.
class OwningFetchResponse final : public kafkaproto::Response {
 public:
  // Takes only the response and the buffers out of the answer; whatever else it holds is destroyed
  // with the parameter, so the caller must take that out first.
  explicit OwningFetchResponse(fe::FetchAnswer a)
      : inner_(std::move(a.Response)), buffers_(std::move(a.Buffers)) {
    SetVersion(inner_->GetVersion());
  }
  int16_t ApiKey() const override { return inner_->ApiKey(); }
  std::string_view Name() const override { return inner_->Name(); }
  int16_t MinVersion() const override { return inner_->MinVersion(); }
  int16_t MaxVersion() const override { return inner_->MaxVersion(); }
  int16_t FlexibleFrom() const override { return inner_->FlexibleFrom(); }
  vt::core::Error AppendTo(std::string& dst) const override {
    // A version set on the wrapper after construction has not reached the inner response yet, so
    // it is copied down before the encoding depends on it.
    inner_->SetVersion(GetVersion());
    // The records themselves are written from buffers_ (the agent's encoding leaves them out).
    return inner_->AppendTo(dst);
  }
  std::optional<int32_t> ThrottleMillis() const override { return inner_->ThrottleMillis(); }
  int16_t ThrottleAfterResponseFrom() const override { return inner_->ThrottleAfterResponseFrom(); }
  std::unique_ptr<kafkaproto::Request> RequestKind() const override {
    return inner_->RequestKind();
  }

 protected:
  void ReadBody(zolvane::kbin::Reader&, const kafkaproto::DecodeMode&) override {}

 private:
  std::unique_ptr<kafkaproto::FetchResponse> inner_;
  decltype(fe::FetchAnswer::Buffers) buffers_;
};

class AgentInAgentPaths final : public kafka::agent::InAgentPaths {
 public:
  AgentInAgentPaths(std::shared_ptr<pr::ProduceHandler> produce,
                    std::shared_ptr<fe::FetchHandler> fetch,
                    std::shared_ptr<kafka::agent::InAgentPaths> fallback)
      : produce_(std::move(produce)), fetch_(std::move(fetch)), fallback_(std::move(fallback)) {}

  core::Task<kafka::agent::InAgentResult> Handle(
      core::Context ctx, instrumentation::Scope scope,
      kafka::protocol::KafkaClientRequest<kafkaproto::Request> req,
      std::optional<kafka::server::ProceedFuture> proceed) override {
    // In the Kafka protocol key 0 is Produce and key 1 is Fetch. A matching key is not enough:
    // when the typed conversion gives nothing, the request goes on to the fallback, which is why
    // scope and req are moved only in the last line.
    if (req.Request && req.Request->ApiKey() == 0) {
      auto typed = pr::AsProduceRequest(req);
      if (typed) {
        auto r = co_await produce_->HandleProduce(ctx, scope, proceed, std::move(*typed));
        kafka::agent::InAgentResult out;
        out.Response = std::move(r.Response);
        out.Error = std::move(r.Error);
        co_return out;
      }
    }
    if (req.Request && req.Request->ApiKey() == 1) {
      auto typed = std::dynamic_pointer_cast<kafkaproto::FetchRequest>(req.Request);
      if (typed) co_return co_await HandleFetch(ctx, req, typed);
    }
    co_return co_await fallback_->Handle(ctx, std::move(scope), std::move(req), proceed);
  }

 private:
  core::Task<kafka::agent::InAgentResult> HandleFetch(
      core::Context ctx, const kafka::protocol::KafkaClientRequest<kafkaproto::Request>& req,
      std::shared_ptr<kafkaproto::FetchRequest> typed) {
    auto creq = std::make_shared<fe::FetchClientRequest>();
    // A raw pointer: typed lives in this coroutine's frame and keeps the request alive until the
    // handler has finished.
    creq->Request = typed.get();
    creq->Version = typed->GetVersion();
    creq->ClientID = req.ClientID;
    creq->ConnectionRemoteAddress = req.ConnectionRemoteAddress;
    creq->SASLCredentialsUsername = req.SASLCredentialsUsername;
    creq->MTLSUsername = req.MTLSUsername;
    creq->AclPrincipal = req.AclPrincipal;
    creq->VirtualClusterID = req.VirtualClusterID;
    creq->ClientLibrary = req.ClientFeatures.ClientLibrary;
    std::shared_ptr<fe::FetchHandler> handler = fetch_;
    fe::FetchOutcome out = co_await handler->HandleFetch(ctx, *creq);
    kafka::agent::InAgentResult res;
    if (out.err) {
      res.Error = std::move(out.err);
      co_return res;
    }
    // An outcome with neither an error nor a response becomes a storage error, so the client still
    // gets an answer and the code below can dereference the answer and its response.
    if (!out.answer || !out.answer->Response) {
      res.Error = kafka::types::ErrKafkaStorageError.WithSubError("fetch gave no answer");
      co_return res;
    }
    // Taken out before the answer is moved: the wrapper keeps only the response and the buffers,
    // so a budget left inside would be released as soon as the wrapper was constructed, before
    // anything was written.
    std::shared_ptr<void> budget = std::move(out.answer->Budget);
    std::unique_ptr<kafkaproto::Response> body =
        std::make_unique<OwningFetchResponse>(std::move(*out.answer));
    res.Response = std::make_unique<kafka::protocol::Response>(std::move(body), req.Request);
    // The answer stays charged to the fetch memory budget until it has been written.
    res.Response->HeldUntilWritten = std::move(budget);
    co_return res;
  }

  std::shared_ptr<pr::ProduceHandler> produce_;
  std::shared_ptr<fe::FetchHandler> fetch_;
  std::shared_ptr<kafka::agent::InAgentPaths> fallback_;
};

// A free coroutine that owns its arguments: the batcher stays alive for as long as Run does,
// without anyone else holding it. The final result is dropped, as nobody awaits the task.
core::Task<void> RunGetRecords(core::Context ctx, std::shared_ptr<batcher::GetRecordsBatcher> b) {
  (void)co_await b->Run(ctx);
}

core::Task<void> RunBatcher(core::Context ctx, std::shared_ptr<sb::Batcher> b) {
  (void)co_await b->Run(ctx);
}

// A zero or negative refresh interval falls back to 30 seconds, so refreshing is enabled either
// way: 0 gives 30 s, while 10 s stays 10 s.
cache::LoadingCacheOptions CacheOptions(core::Duration refresh) {
  cache::LoadingCacheOptions o;
  o.RefreshPolicy.Enabled = true;
  o.RefreshPolicy.RefreshAfter = refresh > core::Duration(0) ? refresh : std::chrono::seconds(30);
  o.RefreshPolicy.MaxConcurrency = 16;
  return o;
}

}  // namespace

std::shared_ptr<logging::forwarder::LogShipper> NewLogShipper(
    std::shared_ptr<streamclient::AgentsPoolClient> client) {
  return std::make_shared<LogShipperAdapter>(std::move(client));
}
std::shared_ptr<servicediscovery::HeartbeatClient> NewHeartbeatClient(
    std::shared_ptr<streamclient::AgentsPoolClient> client) {
  return std::make_shared<HeartbeatClientAdapter>(std::move(client));
}
std::shared_ptr<sb::StreamClient> NewBatcherStreamClient(
    core::Context shutdown, std::shared_ptr<streamclient::StreamClient> client) {
  return std::make_shared<BatcherStreamClient>(std::move(shutdown), std::move(client));
}
std::shared_ptr<sb::ObjectStore> NewBatcherObjectStore(blob::StorePtr store) {
  return std::make_shared<BatcherObjectStore>(std::move(store));
}
std::shared_ptr<sb::MetadataCache> NewBatcherMetadataCache(
    std::shared_ptr<stream::cache::StreamMetadataCache> cache) {
  return std::make_shared<BatcherMetadataCache>(std::move(cache));
}
std::shared_ptr<pr::ProduceBatcher> NewProduceBatcher(
    std::shared_ptr<sb::Batcher> batcher, std::shared_ptr<fe::RecordArrivals> arrivals) {
  return std::make_shared<ProduceBatcherAdapter>(std::move(batcher), std::move(arrivals));
}
std::shared_ptr<pr::TopicResolver> NewProduceTopicResolver(
    std::shared_ptr<stream::cache::StreamMetadataCache> cache) {
  return std::make_shared<ProduceTopicResolver>(std::move(cache));
}

namespace {

instrumentation::Scope ModuleScope(const InAgentDeps& d, const char* module) {
  // ModuleParent, when set, replaces the general scope as the parent, so module loggers can hang
  // under a different one.
  const instrumentation::Scope& parent = d.ModuleParent ? *d.ModuleParent : d.Scope;
  return parent.WithLoggerTags({logging::StringAttr("module", module)});
}

}  // namespace

core::Result<InAgent> NewInAgentPaths(const InAgentDeps& d) {
  // Config must be set. ModuleParent and Files may be null, and each has a fallback.
  const AgentAppConfig& cfg = *d.Config;
  const core::Duration refresh = cfg.KafkaServerConfig.MetadataRefreshInterval;
  std::shared_ptr<streamclient::StreamClient> stream = d.Stream;

  // Caches of control-plane metadata.
  auto metadata =
      stream::cache::NewStreamMetadataCacheWithCacheOptions(stream, d.Scope, CacheOptions(refresh));
  // One mutex and one map for all copies of ctor: it is given to both the cluster cache and the
  // names cache, and through the shared_ptr they reuse the same client for a virtual cluster.
  auto clients = std::make_shared<std::pair<
      std::mutex, std::unordered_map<std::string, std::shared_ptr<streamclient::StreamClient>>>>();
  // Copied into locals because ctor can run long after this function returned, when the object
  // behind d may be gone.
  instrumentation::Scope scope = d.Scope;
  std::string url = cfg.MetadataURL;
  ids::APIKeySecret key = cfg.APIKey;
  streamclient::StreamClientCtor ctor = [stream, clients, scope, url, key](
                                            const ids::RSMID&, const ids::VirtualClusterID& vci)
      -> core::Result<std::shared_ptr<streamclient::StreamClient>> {
    // The agent's own cluster is served by the existing client, without the lock or the map.
    if (vci == stream->VirtualClusterID()) return stream;
    // Held while the client is made, so two callers asking for the same new cluster get one client
    // rather than two.
    std::lock_guard lock(clients->first);
    // operator[] inserts an empty pointer for a new cluster. If making the client fails, the slot
    // stays empty and the next call tries again; an error is not remembered.
    auto& slot = clients->second[vci.String()];
    if (!slot) {
      streamclient::StreamClientOptions opts;
      opts.ClientRole = "byoc";
      auto c = streamclient::NewHTTPStreamClient(scope, url, key, vci, opts);
      if (!c.ok()) {
        return Errorf("error creating new HTTP stream client for cluster: %s, err: %w",
                      vci.String(), c.error());
      }
      slot = *c;
    }
    return slot;
  };
  auto cluster = stream::cache::NewClusterCache(ctor, d.Scope, CacheOptions(refresh));
  if (!cluster.ok()) return cluster.error();
  auto fetcher = std::make_shared<acls::ACLsCacheDataFetcher>(
      std::make_shared<acls::StreamClientAclsControlPlane<streamclient::StreamClient>>(stream));
  auto acl_cache = acls::NewAclCache(d.Scope, fetcher, CacheOptions(refresh));
  auto superusers = acls::NewSuperusersCache(d.Scope, fetcher, CacheOptions(refresh));
  auto authorizer = acls::NewAclAuthorizerInMemory(
      d.Scope, acl_cache, std::make_shared<AclClusterCache>(*cluster), superusers);

  // The produce batcher.
  sb::BatcherConfig bc = ProduceBatcherConfigFor(cfg);
  auto batcher =
      sb::NewBatcher(d.Shutdown, NewBatcherObjectStore(d.Store), NewBatcherMetadataCache(metadata),
                     NewBatcherStreamClient(d.Shutdown, stream), ModuleScope(d, "batcher"), bc);
  // Nothing awaits this task; it gets the shutdown context, the same one that the batcher and its
  // file id allocator were given.
  core::Spawn(RunBatcher(d.Shutdown, batcher));

  // Commits of this agent's produces wake the fetches waiting for them.
  auto arrivals = std::make_shared<fe::RecordArrivals>();
  pr::ProduceHandler::Deps pd;
  pd.Batcher = NewProduceBatcher(batcher, arrivals);
  // The resolver and the batcher share one metadata cache, so a token handed out by a lookup here
  // belongs to the cache that the batcher deletes from.
  pd.Topics = NewProduceTopicResolver(metadata);
  pd.Authorizer = authorizer;
  auto schemas =
      NewSchemaValidator(cfg.ExternalSchemaRegistryConfig, ModuleScope(d, "schema_registry"));
  if (!schemas.ok()) return schemas.error();
  pd.Schemas = std::move(*schemas);
  pd.VirtualClusterID = stream->VirtualClusterID();
  auto produce = std::make_shared<pr::ProduceHandler>(std::move(pd), ProduceConfigFor(cfg));

  // The fetch path: pointers from the control plane, bytes through the file cache.
  auto get_records = std::make_shared<batcher::GetRecordsBatcher>(
      d.Scope, std::make_shared<GetRecordsClient>(stream), batcher::BatcherConfig{});
  core::Spawn(RunGetRecords(d.Shutdown, get_records));
  auto names = stream::cache::NewStreamIdsToNamesCache(ctor, d.Scope);
  std::shared_ptr<filecache::FileCache> files = d.Files;
  // Without a file cache from the caller, fetches read their ranges from the object store.
  if (!files) {
    files = std::make_shared<filecache::DirectFileCache>(
        std::make_shared<filecache::StoreRangeReader>(d.Store));
  }
  fe::FetchHandlerConfig fc =
      FetchHandlerConfigFor(cfg, stream->VirtualClusterID().String(), d.NumVCPU);
  fe::FetchHandlerDeps fd;
  fd.metrics = d.Scope.Metrics();
  fd.cheap = d.Scope.CheapMetrics();
  fd.logger = d.Scope.Logger();
  fd.pointers = std::make_shared<FetchPointerSource>(get_records);
  fd.topics = std::make_shared<FetchTopicResolver>(metadata, names, stream->VirtualClusterID());
  fd.authorizer = std::make_shared<FetchAuthorizer>(authorizer, d.Scope);
  fd.files = files;
  // Built on the same files object that serves the data, with its size taken from the handler's
  // configuration, which is why fc is made first.
  fd.footers = std::make_shared<filecache::FooterCache>(files, fc.FooterCacheEntries);
  // Must be the object given to the produce batcher's adapter above; a separate one would get no
  // notifications, and this agent's commits would not wake waiting fetches.
  fd.arrivals = arrivals;
  auto fetch = std::make_shared<fe::FetchHandler>(fc, fd);

  InAgent out;
  out.Paths = std::make_shared<AgentInAgentPaths>(produce, fetch,
                                                  kafka::agent::NewUnavailableInAgentPaths());
  // JoinGroup and SyncGroup are served here by polling the control plane; every other key goes
  // on to the produce and fetch paths.
  auto groups_handlers = kafka::agent::groups::NewGroupHandlers(
      kafka::agent::groups::NewStreamGroupClient(stream), authorizer,
      kafka::agent::groups::GroupHandlersConfig{});
  if (!groups_handlers.ok()) return groups_handlers.error();
  // The old out.Paths is passed as the next handler before the assignment replaces it, which gives
  // the chain of group handlers, produce and fetch dispatch, and unavailable fallback.
  out.Paths = std::make_shared<kafka::agent::groups::GroupPaths>(*groups_handlers, out.Paths);
  // A second adapter over the same batcher, made without arrivals because it never submits; it
  // only exposes the backpressure reading in the adapter's pair order.
  std::shared_ptr<pr::ProduceBatcher> pb = NewProduceBatcher(batcher);
  out.Backpressure = [pb] { return pb->ShouldBackpressure(); };
  out.Produce = produce;
  return out;
}

}  // namespace vt::agent
