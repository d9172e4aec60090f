#include "morva/internal/shutdown/signaller.h"

#include <memory>

#include "pkg/core/registration.h"
#include "pkg/xsync/wait.h"

namespace morva::shutdown {

namespace {

// Keeps a derived context's callback on its signal; the context carries it as a value, so the
// callback stays registered while the context lives and goes when the last copy is dropped or
// the cancel function is called.
struct SignalHold {
  vt::core::Registration reg;
};
const vt::core::ContextKey<SignalHold> kSignalHoldKey;

}  // namespace

std::pair<vt::core::Context, vt::core::CancelFunc> ContextUntil(const vt::core::Context& parent,
                                                                const vt::core::Event& ev) {
  std::pair<vt::core::Context, vt::core::CancelFunc> made = vt::core::WithCancel(parent);
  const vt::core::Context& ctx = made.first;
  vt::core::CancelFunc cancel = made.second;
  auto hold = std::make_shared<SignalHold>();
  hold->reg = ev.OnSet([cancel] { cancel(); });
  vt::core::Context held = vt::core::WithValueErased(ctx, &kSignalHoldKey, hold);
  return {held, [cancel, hold] {
            cancel();
            hold->reg.Reset();
          }};
}

std::pair<vt::core::Context, vt::core::CancelFunc> Signaller::SoftStopCtx(
    const vt::core::Context& parent) const {
  return ContextUntil(parent, soft_);
}

std::pair<vt::core::Context, vt::core::CancelFunc> Signaller::HardStopCtx(
    const vt::core::Context& parent) const {
  return ContextUntil(parent, hard_);
}

vt::core::Task<vt::core::Error> Signaller::WaitForHasStopped(vt::core::Context ctx) const {
  co_return co_await vt::xsync::AwaitEvent(stopped_, std::move(ctx));
}

}  // namespace morva::shutdown
