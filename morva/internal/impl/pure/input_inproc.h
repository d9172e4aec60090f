#pragma once

// Inputs that take their transactions from something the management handle keeps by name and
// hand them on unchanged: `inproc` reads the in-process pipe an `inproc` output publishes under
// an ID (following whichever pipe holds the ID once the one it reads ends), and `resource` reads
// an input resource.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec InprocInputSpec();
docs::ComponentSpec ResourceInputSpec();

class inprocInput final : public component::input::Streamed {
 public:
  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return transactions_; }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  friend std::shared_ptr<inprocInput> newInprocInput(std::string, bundle::NewManagementPtr,
                                                     vt::core::Clock&);
  inprocInput() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<inprocInput> self);
  // The pipe of the ID, looked up once a second until found; none at the soft stop.
  vt::core::Task<component::TransactionQueuePtr> Connect(const vt::core::Context& soft);

  std::string pipe_;
  bundle::NewManagementPtr mgr_;
  log::ModularPtr log_;
  vt::core::Clock* clock_ = nullptr;
  component::TransactionQueuePtr transactions_ = std::make_shared<component::TransactionQueue>(0);
  shutdown::Signaller shutSig_;
};

// Starts reading at once; the ID need not be published yet.
std::shared_ptr<inprocInput> newInprocInput(std::string id, bundle::NewManagementPtr mgr,
                                            vt::core::Clock& clock = vt::core::SystemClock());

class resourceInput final : public component::input::Streamed {
 public:
  // Connected while the resource's queue is held, else failing with the last access error.
  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return tChan_; }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  friend vt::core::Result<std::shared_ptr<resourceInput>> newResourceInput(std::string,
                                                                           bundle::NewManagementPtr,
                                                                           vt::core::Clock&);
  resourceInput() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<resourceInput> self);

  bundle::NewManagementPtr mgr_;
  std::string name_;
  log::ModularPtr log_;
  vt::core::Clock* clock_ = nullptr;
  component::TransactionQueuePtr tChan_ = std::make_shared<component::TransactionQueue>(0);
  mutable std::mutex mu_;
  vt::core::Error accessErr_;  // guarded by mu_
  bool held_ = false;          // guarded by mu_
  shutdown::Signaller shutSig_;
};

// Fails with "input resource '%v' was not found" when the handle has no such input resource.
vt::core::Result<std::shared_ptr<resourceInput>> newResourceInput(
    std::string name, bundle::NewManagementPtr mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
