#pragma once

// Outputs that hand transactions on, unchanged, to something the management handle keeps by
// name: `inproc` publishes a named in-process pipe that `inproc` inputs of streams built from the
// same resource manager read, and `resource` writes to an output resource.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec InprocOutputSpec();
docs::ComponentSpec ResourceOutputSpec();

class inprocOutput final : public component::output::Streamed,
                           public std::enable_shared_from_this<inprocOutput> {
 public:
  component::ConnectionStatuses ConnectionStatus() const override;
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  friend std::shared_ptr<inprocOutput> newInprocOutput(std::string, bundle::NewManagementPtr);
  inprocOutput() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<inprocOutput> self,
                                   component::TransactionQueuePtr in);

  std::string pipe_;
  bundle::NewManagementPtr mgr_;
  log::ModularPtr log_;
  component::TransactionQueuePtr transactionsOut_ =
      std::make_shared<component::TransactionQueue>(0);
  std::mutex mu_;
  component::TransactionQueuePtr transactionsIn_;  // guarded by mu_
  shutdown::Signaller shutSig_;
};

// Publishes the pipe under the ID at once, replacing whatever the ID held.
std::shared_ptr<inprocOutput> newInprocOutput(std::string id, bundle::NewManagementPtr mgr);

class resourceOutput final : public component::output::Streamed,
                             public std::enable_shared_from_this<resourceOutput> {
 public:
  // The statuses seen at the last access of the resource.
  component::ConnectionStatuses ConnectionStatus() const override;
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  friend vt::core::Result<std::shared_ptr<resourceOutput>> newResourceOutput(
      std::string, bundle::NewManagementPtr, vt::core::Clock&);
  resourceOutput() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<resourceOutput> self,
                                   component::TransactionQueuePtr in);
  // Writes t to the resource until it takes it; false at the hard stop.
  vt::core::Task<bool> Write(const vt::core::Context& ctx, const message::Transaction& t);

  bundle::NewManagementPtr mgr_;
  std::string name_;
  log::ModularPtr log_;
  vt::core::Clock* clock_ = nullptr;
  mutable std::mutex mu_;
  component::TransactionQueuePtr transactions_;  // guarded by mu_
  component::ConnectionStatuses statuses_;       // guarded by mu_
  shutdown::Signaller shutSig_;
};

// Fails with "output resource '%v' was not found" when the handle has no such output resource.
vt::core::Result<std::shared_ptr<resourceOutput>> newResourceOutput(
    std::string name, bundle::NewManagementPtr mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
