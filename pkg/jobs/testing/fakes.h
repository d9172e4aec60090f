// Fakes of the control-plane clients for the job tests: a stream client with a dead-files answer
// and a file-ID queue of its own, an agent-pool client with poll and ack functions, and the
// multi-cluster holder over them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::jobs::testing {

// Makes an operation without a fake answer fail visibly instead of returning an empty response.
inline core::Error NotServed() { return core::Error("not served by the fake"); }

// A scope whose logger writes into the capture (nowhere when null) and whose metrics go nowhere;
// every derivation of it works.
inline instrumentation::Scope TestScope(
    std::shared_ptr<instrumentation::testing::CaptureWriter> log = nullptr) {
  logging::Logger logger = log ? logging::Logger(instrumentation::testing::CaptureLogger(log))
                               : logging::NewNoopLogger();
  // The cheap-metrics client is a real object over an empty list of scopes, not a null pointer.
  return instrumentation::Scope(logger, std::make_shared<instrumentation::NoopMetrics>(),
                                std::make_shared<instrumentation::MultiCheapMetricsClient>(
                                    std::vector<instrumentation::CheapMetricsScopePtr>{}));
}

// Every operation answers "not served"; fakes override the few they serve.
class NotServedStreamClient : public streamclient::StreamClient {
 public:
// The operation list expands this once per entry, so an operation added to that list gets its
// refusing override here without further work. Only op, Req and Resp are used. The overrides
// written out below are those the list does not generate.
#define VT_FAKE_STREAM_OP(op, type, field, Req, Resp, prefix) \
  streamclient::CallResult<Resp> op(core::Context, const Req&) override { co_return NotServed(); }
  VT_STREAM_CLIENT_OPERATIONS(VT_FAKE_STREAM_OP)
#undef VT_FAKE_STREAM_OP

  streamclient::CallResult<streampb::KafkaResponse> Kafka(core::Context,
                                                          const streampb::KafkaRequest&) override {
    co_return NotServed();
  }
  streamclient::CallResult<streampb::KVOperationsResponse> KVOperations(
      core::Context, const streampb::KVOperationsRequest&) override {
    co_return NotServed();
  }
  streamclient::CallResult<streampb::PutGroupsOffsetsBatchResponse> PutGroupsOffsetsBatch(
      core::Context, const streampb::PutGroupsOffsetsBatchRequest&) override {
    co_return NotServed();
  }
  streamclient::CallResult<streampb::Response> RouteStream(core::Context,
                                                           const streampb::Request&) override {
    co_return NotServed();
  }
};

class FakeStreamClient : public NotServedStreamClient {
 public:
  using DeadFilesFn =
      std::function<core::Result<streampb::DeadFilesResponse>(const streampb::DeadFilesRequest&)>;

  explicit FakeStreamClient(std::string vci) : vci_(std::move(vci)) {}

  streamclient::CallResult<streampb::DeadFilesResponse> DeadFiles(
      core::Context, const streampb::DeadFilesRequest& req) override {
    {
      // The request is recorded before the answer is looked up, so refused calls show up in
      // DeadFilesCalls too. The lock ends with this block because mu_ is not recursive: an answer
      // function that calls DeadFilesCalls would otherwise deadlock.
      std::lock_guard lock(mu_);
      dead_files_calls_.push_back(req);
    }
    if (!dead_files_) co_return NotServed();
    auto r = dead_files_(req);
    // Wrapping with %w keeps the cause, so callers can still test for it beneath the added prefix.
    if (!r.ok()) co_return core::Errorf("DeadFiles: error: %w", r.error());
    co_return r;
  }

  // File IDs count up from first_file_id; every Get takes the next one.
  std::shared_ptr<streamclient::FileIDQueue> FileIDAllocator(core::Context shutdown) override {
    std::lock_guard lock(mu_);
    // The queue is built on the first call and then shared. Later calls get the same queue, and
    // their shutdown context is ignored.
    if (!ids_) {
      // The fill function captures the shared counter rather than this, so it can still run after
      // the client is gone.
      auto next = next_file_id_;
      ids_ = loadingqueue::NewLoadingQueue<uint64_t>(
          shutdown, 100,
          [next](core::Context ctx,
                 std::shared_ptr<streamclient::FileIDQueue> q) -> core::Task<core::Error> {
            for (int i = 0; i < 100; ++i) {
              // The number is taken before the push. Starting at 1000, one full fill pushes 1000
              // to 1099 and leaves the counter at 1100. If a push fails, its number is already
              // spent and is skipped, not reused.
              if (core::Error e = co_await q->Push(ctx, next->fetch_add(1))) co_return e;
            }
            co_return core::Error();
          },
          std::chrono::milliseconds(1), std::chrono::milliseconds(2),
          logging::Logger(instrumentation::testing::CaptureLogger(allocator_log_)));
    }
    return ids_;
  }
  // After its shutdown context ends: waits until the allocator's fill loop has ended, so that
  // nothing of it outlives the test.
  bool AwaitAllocatorStopped() {
    {
      // With no queue there is nothing to wait for. Otherwise the client gives up its own
      // reference first and waits outside the lock. After this, another FileIDAllocator call would
      // build a new queue that goes on from the current counter.
      std::lock_guard lock(mu_);
      if (!ids_) return true;
      ids_.reset();
    }
    // The end of the loop is recognised by this text in the captured log, so it must match the
    // message the queue writes.
    return allocator_log_->WaitFor("LoadingQueue shutting down");
  }
  ids::VirtualClusterID VirtualClusterID() const override { return ids::VirtualClusterID(vci_); }

  void SetDeadFiles(DeadFilesFn fn) { dead_files_ = std::move(fn); }
  std::vector<streampb::DeadFilesRequest> DeadFilesCalls() const {
    std::lock_guard lock(mu_);
    return dead_files_calls_;
  }
  // The next file ID the queue hands out once it is (re)filled.
  uint64_t NextFileID() const { return next_file_id_->load(); }
  // Affects numbers not yet taken. IDs already pushed into the queue keep their old values, so
  // call this before the first FileIDAllocator call.
  void SetFirstFileID(uint64_t id) { next_file_id_->store(id); }

 private:
  std::string vci_;
  DeadFilesFn dead_files_;
  mutable std::mutex mu_;
  std::vector<streampb::DeadFilesRequest> dead_files_calls_;
  // Shared with the fill function, which may outlive this client.
  std::shared_ptr<std::atomic<uint64_t>> next_file_id_ =
      std::make_shared<std::atomic<uint64_t>>(1000);
  std::shared_ptr<streamclient::FileIDQueue> ids_;
  std::shared_ptr<instrumentation::testing::CaptureWriter> allocator_log_ =
      std::make_shared<instrumentation::testing::CaptureWriter>();
};

// Creates one fake client per cluster ID on demand and keeps it, so a test and the code it drives
// work on the same object.
class FakeMultiClusterStreamClient : public streamclient::MultiClusterStreamClient {
 public:
  core::Result<std::shared_ptr<streamclient::StreamClient>> StreamClient(
      const ids::VirtualClusterID& id) override {
    std::lock_guard lock(mu_);
    for (auto& c : clients_) {
      // The match relies on an ID surviving the trip through String() and back, since the fake
      // stores it as a string. If it did not, each lookup would add another client.
      if (c->VirtualClusterID() == id) return std::shared_ptr<streamclient::StreamClient>(c);
    }
    // Checked after the lookup: FailNew(true) refuses unknown clusters, while those already
    // created are still served.
    if (fail_) return core::Error("no client for this cluster");
    clients_.push_back(std::make_shared<FakeStreamClient>(id.String()));
    return std::shared_ptr<streamclient::StreamClient>(clients_.back());
  }
  // Also creates the client when it is missing, so a test can set its answers before the first
  // use. Gives null if creation is refused. The cast holds because clients_ contains nothing but
  // FakeStreamClient. No lock is taken here, as StreamClient takes mu_ itself.
  std::shared_ptr<FakeStreamClient> Get(const std::string& vci) {
    auto c = StreamClient(ids::VirtualClusterID(vci));
    return c.ok() ? std::static_pointer_cast<FakeStreamClient>(*c) : nullptr;
  }
  void FailNew(bool f) { fail_ = f; }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeStreamClient>> clients_;
  bool fail_ = false;
};

class FakeAgentsPoolClient : public streamclient::AgentsPoolClient {
 public:
  using PollFn = std::function<core::Result<agentpoolpb::PollJobsResponse>(
      const agentpoolpb::PollJobsRequest&)>;
  using AckFn =
      std::function<core::Result<agentpoolpb::AckJobsResponse>(const agentpoolpb::AckJobsRequest&)>;

// Keeps the parameter shape of the stream macro; the x arguments and the empty prefix below fill
// places that the body ignores.
#define VT_FAKE_AGENT_OP(op, type, field, Req, Resp, prefix) \
  streamclient::CallResult<Resp> op(core::Context, const Req&) override { co_return NotServed(); }
  VT_FAKE_AGENT_OP(Discover, x, x, servicediscoverypb::DiscoverRequest,
                   servicediscoverypb::DiscoverResponse, "")
  VT_FAKE_AGENT_OP(DiscoverBatch, x, x, servicediscoverypb::DiscoverBatchRequest,
                   servicediscoverypb::DiscoverBatchResponse, "")
  VT_FAKE_AGENT_OP(Heartbeat, x, x, servicediscoverypb::HeartbeatRequest,
                   servicediscoverypb::HeartbeatResponse, "")
  VT_FAKE_AGENT_OP(Init, x, x, agentpoolpb::InitRequest, agentpoolpb::InitResponse, "")
#undef VT_FAKE_AGENT_OP
  streamclient::CallResult<agentpoolpb::SendLogsResponse> SendLogs(
      core::Context, const agentpoolpb::SendLogsRequest&) override {
    co_return NotServed();
  }

  streamclient::CallResult<agentpoolpb::PollJobsResponse> PollJobs(
      core::Context, const agentpoolpb::PollJobsRequest& req) override {
    PollFn fn;
    {
      std::lock_guard lock(mu_);
      polls_.push_back(req);
      // The function is copied under the lock and called outside it. It may therefore call SetPoll
      // or Polls itself, and a SetPoll from another thread does not replace it while it runs.
      fn = poll_;
    }
    // Without a poll function the call succeeds with an empty response, unlike the refusals of the
    // other operations.
    if (!fn) co_return agentpoolpb::PollJobsResponse();
    auto r = fn(req);
    if (!r.ok()) co_return core::Errorf("PollJobs: error: %w", r.error());
    co_return r;
  }
  streamclient::CallResult<agentpoolpb::AckJobsResponse> AckJobs(
      core::Context ctx, const agentpoolpb::AckJobsRequest& req) override {
    AckFn fn;
    {
      std::lock_guard lock(mu_);
      // Recorded before the context check, so Acks also holds attempts made after cancellation.
      acks_.push_back(req);
      fn = ack_;
    }
    // An ended context fails the ack before the ack function is asked, and the wrapped cause lets
    // callers recognise a cancellation. PollJobs has no such check.
    if (ctx.IsDone()) co_return core::Errorf("AckJobs: error: %w", ctx.Err());
    if (!fn) co_return agentpoolpb::AckJobsResponse();
    auto r = fn(req);
    if (!r.ok()) co_return core::Errorf("AckJobs: error: %w", r.error());
    co_return r;
  }

  // Takes effect from the next poll; one already under way keeps its copy.
  void SetPoll(PollFn fn) {
    std::lock_guard lock(mu_);
    poll_ = std::move(fn);
  }
  void SetAck(AckFn fn) {
    std::lock_guard lock(mu_);
    ack_ = std::move(fn);
  }
  // Returns a copy made under the lock, so a test can walk through it while further polls are
  // being added.
  std::vector<agentpoolpb::PollJobsRequest> Polls() const {
    std::lock_guard lock(mu_);
    return polls_;
  }
  std::vector<agentpoolpb::AckJobsRequest> Acks() const {
    std::lock_guard lock(mu_);
    return acks_;
  }

 private:
  // Guards all the fields below; mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  PollFn poll_;
  AckFn ack_;
  std::vector<agentpoolpb::PollJobsRequest> polls_;
  std::vector<agentpoolpb::AckJobsRequest> acks_;
};

}  // namespace vt::jobs::testing
