#pragma once

// The `broker` input: reads several child inputs in parallel and merges their transactions into
// one stream (each child's own order kept), optionally batching the merged stream. It ends once
// every child has ended.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec BrokerInputSpec();
docs::ComponentSpec BatchedInputSpec();

class fanInInputBroker final : public component::input::Streamed {
 public:
  // Starts one forwarding task per child; fails with "fan in broker requires at least one
  // input" for none.
  static vt::core::Result<std::shared_ptr<fanInInputBroker>> New(
      std::vector<component::input::StreamedPtr> inputs);

  // The statuses of the children still running.
  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return transactions_; }
  void TriggerStopConsuming() override;
  void TriggerCloseNow() override;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  fanInInputBroker() = default;
  static vt::core::Task<void> Forward(std::shared_ptr<fanInInputBroker> self, size_t i);
  void Ended(size_t i);

  component::TransactionQueuePtr transactions_ = std::make_shared<component::TransactionQueue>(0);
  std::vector<component::input::StreamedPtr> closables_;
  mutable std::mutex remainingMapMut_;
  std::set<size_t> remainingMap_;                  // guarded by remainingMapMut_
  std::shared_ptr<std::atomic<size_t>> notEnded_;  // children whose input end is not announced
  shutdown::Signaller shutSig_;
  vt::core::Context hardCtx_;
  vt::core::CancelFunc releaseHardCtx_;
};

// Builds the children from `inputs` (`copies` times), merged unless there is only one, batched
// when `batching` asks for it.
vt::core::Result<component::input::StreamedPtr> newBrokerInputFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

// `batched`: the child built from `child` behind the input batching layer of `policy`, which must
// have a trigger.
vt::core::Result<component::input::StreamedPtr> newBatchedInputFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

// One input per element of the list at `path`, each built with the handle moved into `prefix`
// followed by its index.
vt::core::Result<std::vector<component::input::StreamedPtr>> BuildInputList(
    const docs::ParsedConfig& conf, const docs::Path& path, const bundle::NewManagementPtr& mgr,
    std::vector<std::string> prefix);

}  // namespace morva::impl::pure
