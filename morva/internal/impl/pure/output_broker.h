#pragma once

// The `broker` output: routes the transactions of one stream output to several child outputs,
// every child getting every batch at once (`fan_out`, `fan_out_fail_fast`) or one child after
// another (`fan_out_sequential`, `fan_out_sequential_fail_fast`), the children taking turns
// (`round_robin`) or competing for batches (`greedy`). The two patterns without `fail_fast`
// retry each child in place instead of failing the batch back to the input.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec BrokerOutputSpec();

// What the looping brokers share: one unbuffered queue per child, the stop signal, the upstream
// transactions still waiting for their answer, and the closing sequence.
class loopingBroker : public component::output::Streamed,
                      public std::enable_shared_from_this<loopingBroker> {
 public:
  component::ConnectionStatuses ConnectionStatus() const override;
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 protected:
  loopingBroker() = default;
  // Starts every child on its own queue; the first refusal is returned.
  vt::core::Error Start(std::vector<component::output::StreamedPtr> outputs);
  // Hands one upstream transaction on; false ends the loop (the hard stop).
  virtual vt::core::Task<bool> Handle(message::Transaction t) = 0;
  // Whether the loop's end waits for the answers still outstanding.
  virtual bool WaitsForAcks() const { return true; }

  std::vector<component::TransactionQueuePtr> outputTSChans_;
  std::vector<component::output::StreamedPtr> outputs_;
  shutdown::Signaller shutSig_;
  vt::core::Context hardCtx_;
  PendingAcks pending_;

 private:
  static vt::core::Task<void> Loop(std::shared_ptr<loopingBroker> self,
                                   component::TransactionQueuePtr in);
  std::mutex mu_;
  component::TransactionQueuePtr transactions_;  // guarded by mu_
  vt::core::CancelFunc releaseHardCtx_;
};

class fanOutOutputBroker final : public loopingBroker {
 public:
  // children_copy says that every output copies what it is handed before anything may change
  // it (the indefinite-retry layer does, to keep the original for a resend), so the broker hands
  // each the upstream batch itself rather than a copy of its own.
  static vt::core::Result<std::shared_ptr<fanOutOutputBroker>> New(
      std::vector<component::output::StreamedPtr> outputs, bool children_copy = false);

 private:
  vt::core::Task<bool> Handle(message::Transaction t) override;
  bool childrenCopy_ = false;
  static vt::core::Task<vt::core::Error> OnResult(std::shared_ptr<fanOutOutputBroker> self,
                                                  UpstreamOncePtr u,
                                                  std::shared_ptr<std::atomic<int64_t>> remaining,
                                                  vt::core::Error err);
};

class fanOutSequentialOutputBroker final : public loopingBroker {
 public:
  static vt::core::Result<std::shared_ptr<fanOutSequentialOutputBroker>> New(
      std::vector<component::output::StreamedPtr> outputs);

 private:
  vt::core::Task<bool> Handle(message::Transaction t) override;
  static message::Transaction ForChild(std::shared_ptr<fanOutSequentialOutputBroker> self,
                                       UpstreamOncePtr u, size_t index);
  static vt::core::Task<vt::core::Error> OnResult(
      std::shared_ptr<fanOutSequentialOutputBroker> self, UpstreamOncePtr u, size_t index,
      vt::core::Context ctx, vt::core::Error err);
};

class roundRobinOutputBroker final : public loopingBroker {
 public:
  static vt::core::Result<std::shared_ptr<roundRobinOutputBroker>> New(
      std::vector<component::output::StreamedPtr> outputs);

 private:
  vt::core::Task<bool> Handle(message::Transaction t) override;
  bool WaitsForAcks() const override { return false; }
  size_t next_ = 0;  // the loop's own
};

// Every child consumes the one upstream queue.
class greedyOutputBroker final : public component::output::Streamed {
 public:
  explicit greedyOutputBroker(std::vector<component::output::StreamedPtr> outputs)
      : outputs_(std::move(outputs)) {}
  component::ConnectionStatuses ConnectionStatus() const override;
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  std::vector<component::output::StreamedPtr> outputs_;
};

// Builds the children from `outputs` (`copies` times) and the broker of `pattern` over them,
// batched when `batching` asks for it. Retry layers and batching run on `clock`.
vt::core::Result<component::output::StreamedPtr> brokerOutputFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

// One output per element of the list at `path` (a list of output configurations), each built
// with the handle moved into `prefix` followed by its index.
vt::core::Result<std::vector<component::output::StreamedPtr>> BuildOutputList(
    const docs::ParsedConfig& conf, const docs::Path& path, const bundle::NewManagementPtr& mgr,
    std::vector<std::string> prefix);

// What a batch policy read from `policy` runs with: the handle's logger, metrics and mapping
// environment, its processors built under "batching.processors.<i>", and `clock`.
vt::core::Result<batch::policy::Deps> PolicyDeps(const batch::policy::Config& policy,
                                                 const bundle::NewManagementPtr& mgr,
                                                 vt::core::Clock& clock);

// `out` behind the output batching layer of the `batching` block at `path`, or `out` itself when
// the block batches nothing.
vt::core::Result<component::output::StreamedPtr> WithBatching(const docs::ParsedConfig& conf,
                                                              const docs::Path& path,
                                                              const bundle::NewManagementPtr& mgr,
                                                              component::output::StreamedPtr out,
                                                              vt::core::Clock& clock);

}  // namespace morva::impl::pure
