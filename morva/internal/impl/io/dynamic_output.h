#pragma once

// The `dynamic` output: a fan-out broker that delivers every transaction to each of its child
// outputs, each under a unique label and wrapped in the indefinite-retry layer. Children come
// from the configuration and from the dynamic endpoints of the stream's HTTP API, which create,
// replace and remove them while the stream runs.
//
// A change is applied between two children of a hand-out: one that meets the hand-out waiting
// for a child that takes nothing goes first, and the hand-out then goes on with the children the
// table has afterwards (a removed child is no longer waited for, a replacement gets the copy its
// predecessor never took, a child added meanwhile starts with the next transaction). The
// upstream transaction is answered exactly once: with success once every copy succeeded, or with
// the first failure.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::io {

docs::ComponentSpec DynamicOutputSpec();

class dynamicFanOutOutputBroker final
    : public component::output::Streamed,
      public std::enable_shared_from_this<dynamicFanOutOutputBroker> {
 public:
  using Callback = std::function<void(const std::string& label)>;

  // Starts every child; fails with "failed to initialise dynamic output '%v': %v".
  static vt::core::Result<std::shared_ptr<dynamicFanOutOutputBroker>> New(
      std::map<std::string, component::output::StreamedPtr> outputs, log::ModularPtr log,
      Callback onAdd, Callback onRemove);

  // Replaces the child under label by output, or removes it when output is null. "action timed
  // out" when ctx ends before the change is taken or answered (a change taken is still applied).
  vt::core::Task<vt::core::Error> SetOutput(vt::core::Context ctx, std::string label,
                                            component::output::StreamedPtr output);

  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  component::ConnectionStatuses ConnectionStatus() const override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  struct outputWithTSChan {
    component::TransactionQueuePtr tsChan;
    component::output::StreamedPtr output;
  };
  struct changeRequest {
    vt::core::Context ctx;
    std::string label;
    component::output::StreamedPtr output;
    std::shared_ptr<vt::xsync::Channel<vt::core::Error>> result;
  };
  // One upstream transaction and its copies still unanswered.
  struct fanOut;
  // The change the API task is applying: `waiting` fires once it waits for the hand-out,
  // `applied` once the table is changed.
  struct changeSignal {
    vt::core::Event waiting;
    vt::core::Event applied;
  };
  // The dispatch loop holds one unit of outputsMut_ while it hands a transaction out; a change
  // holds all of them, and the hand-out gives its unit back while a change waits.
  static constexpr int64_t kHandOuts = 1 << 20;

  dynamicFanOutOutputBroker() = default;
  vt::core::Error addOutput(const std::string& label, component::output::StreamedPtr output);
  vt::core::Task<vt::core::Error> removeOutput(vt::core::Context ctx, std::string label);
  std::map<std::string, outputWithTSChan> children() const;
  static vt::core::Task<void> loop(std::shared_ptr<dynamicFanOutOutputBroker> self);
  static vt::core::Task<void> apiLoop(std::shared_ptr<dynamicFanOutOutputBroker> self);
  static vt::core::Task<vt::core::Error> copyAck(std::shared_ptr<fanOut> f, vt::core::Context ctx,
                                                 vt::core::Error result);
  vt::core::Task<bool> handOut(message::Transaction t);
  vt::core::Task<void> shutdown();

  log::ModularPtr log_;
  Callback onAdd_;
  Callback onRemove_;
  component::TransactionQueuePtr transactions_;
  std::atomic<bool> started_{false};
  vt::xsync::WeightedSemaphore outputsMut_{kHandOuts};
  mutable std::mutex tableMu_;  // guards the contents of outputs_ for the moment of a look
  std::map<std::string, outputWithTSChan> outputs_;  // changed only under all of outputsMut_
  changeSignal change_;                              // guarded by tableMu_
  vt::xsync::Channel<changeRequest> newOutputChan_{0};
  vt::xsync::WaitGroup pendingAcks_;  // upstream transactions not yet answered
  vt::xsync::WaitGroup apiTask_;
  shutdown::Signaller shutSig_;
};

// Builds the static children (each behind the indefinite-retry layer), the broker and the
// dynamic endpoints under `prefix`.
vt::core::Result<component::output::StreamedPtr> newDynamicOutputFromParsed(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr);

// The configuration as the endpoints show it: `type` keys removed and secrets scrubbed; empty
// when it cannot be sanitised.
std::string dynOutputAnyToYAMLConf(const value::Value& conf, const docs::Provider& env);

}  // namespace morva::impl::io
