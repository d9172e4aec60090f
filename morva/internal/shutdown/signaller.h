#pragma once

// The stop signals of a running layer: a graceful soft stop, a forced hard stop (which raises the
// soft stop too), and the layer's own report that it has stopped. Each fires once and stays
// fired, and each can be awaited or turned into a context that ends when it fires.

#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace morva::shutdown {

// A handle: copies share the same three signals. Safe to use from any thread; triggering never
// blocks.
class Signaller {
 public:
  Signaller() = default;

  void TriggerSoftStop() const { soft_.Set(); }
  void TriggerHardStop() const {
    soft_.Set();
    hard_.Set();
  }
  void TriggerHasStopped() const { stopped_.Set(); }

  bool IsSoftStopSignalled() const { return soft_.IsSet(); }
  bool IsHardStopSignalled() const { return hard_.IsSet(); }
  bool IsHasStoppedSignalled() const { return stopped_.IsSet(); }

  const vt::core::Event& SoftStopEvent() const { return soft_; }
  const vt::core::Event& HardStopEvent() const { return hard_; }
  const vt::core::Event& HasStoppedEvent() const { return stopped_; }

  // A context derived from `parent` that also ends when the soft (or hard) stop fires. Call the
  // cancel function when done with it, as with WithCancel: it drops the context's hold on the
  // signal. The context follows the signal for as long as it or a copy lives.
  std::pair<vt::core::Context, vt::core::CancelFunc> SoftStopCtx(
      const vt::core::Context& parent) const;
  std::pair<vt::core::Context, vt::core::CancelFunc> HardStopCtx(
      const vt::core::Context& parent) const;

  // Waits until the layer reports it has stopped; the context's error if it ends first.
  vt::core::Task<vt::core::Error> WaitForHasStopped(vt::core::Context ctx) const;

 private:
  vt::core::Event soft_;
  vt::core::Event hard_;
  vt::core::Event stopped_;
};

// A context derived from `parent` that also ends when `ev` fires (see Signaller::SoftStopCtx).
std::pair<vt::core::Context, vt::core::CancelFunc> ContextUntil(const vt::core::Context& parent,
                                                                const vt::core::Event& ev);

}  // namespace morva::shutdown
