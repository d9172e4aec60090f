#pragma once

// The `dynamic` input: a broker that merges the transactions of child inputs, each under a unique
// label, into one stream. Children come from the configuration and from the dynamic endpoints of
// the stream's HTTP API, which create, replace and remove them while the stream runs.
//
// One manager task owns the child tables and applies one change at a time; one forwarding task
// per child hands its transactions on unchanged, so acknowledgements go straight back to the
// child. The merged queue is closed only after every forwarding task has ended.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::io {

docs::ComponentSpec DynamicInputSpec();

class dynamicFanInInput final : public component::input::Streamed,
                                public std::enable_shared_from_this<dynamicFanInInput> {
 public:
  using Callback = std::function<void(vt::core::Context, const std::string& label)>;

  // Starts forwarding every child and the manager task; never fails.
  static std::shared_ptr<dynamicFanInInput> New(
      std::map<std::string, component::input::StreamedPtr> inputs, log::ModularPtr log,
      Callback onAdd, Callback onRemove);

  // Replaces the child under label by input, or removes it when input is null; waits for the
  // manager's answer. "type was closed" once the broker is stopping.
  vt::core::Task<vt::core::Error> SetInput(vt::core::Context ctx, std::string label,
                                           component::input::StreamedPtr input);

  component::ConnectionStatuses ConnectionStatus() const override { return {}; }
  component::TransactionQueuePtr TransactionChan() override { return transactionChan_; }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  struct changeRequest {
    vt::core::Context ctx;
    std::string label;
    component::input::StreamedPtr input;
    std::shared_ptr<vt::xsync::Channel<vt::core::Error>> result;
  };
  struct child {
    component::input::StreamedPtr input;
    vt::core::Event closed;  // set once its forwarding task has ended
  };

  dynamicFanInInput() = default;
  void addInput(const std::string& label, component::input::StreamedPtr input);
  vt::core::Task<vt::core::Error> removeInput(vt::core::Context ctx, std::string label);
  static vt::core::Task<void> forward(std::shared_ptr<dynamicFanInInput> self, std::string label,
                                      component::input::StreamedPtr input, vt::core::Event closed);
  static vt::core::Task<void> managerLoop(std::shared_ptr<dynamicFanInInput> self);
  vt::core::Task<void> shutdown();

  log::ModularPtr log_;
  component::TransactionQueuePtr transactionChan_ =
      std::make_shared<component::TransactionQueue>(0);
  Callback onAdd_;
  Callback onRemove_;
  vt::xsync::Channel<changeRequest> newInputChan_{0};
  std::map<std::string, child> inputs_;  // owned by the manager task
  vt::xsync::WaitGroup forwarders_;      // forwarding tasks still running
  shutdown::Signaller shutSig_;
  vt::core::Context hardCtx_;
  vt::core::CancelFunc releaseHardCtx_;
};

// Builds the static children, the broker and the dynamic endpoints under `prefix`.
vt::core::Result<component::input::StreamedPtr> newDynamicInputFromParsed(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr);

// The configuration as the endpoints show it: `type` keys removed and secrets scrubbed; empty
// when it cannot be sanitised.
std::string dynInputAnyToYAMLConf(const value::Value& conf, const docs::Provider& env);

}  // namespace morva::impl::io
