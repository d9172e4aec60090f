/*
 * Turns the configured hook list into a flat one and refuses it if an element has no hook
 * interface. processHooks gives the list to Flatten, which walks nested lists depth first and so
 * keeps the caller's order. The result is either the complete flat list or the first error met.
 */
#include "zolvane/pkg/zir/hooks.h"

namespace zolvane::zir {

// A new hook interface needs its own cast here: without it, an object implementing just that
// interface is refused. A null h gives false, since dynamic_cast of null is null.
bool implementsAnyHook(const HookBase* h) {
  return dynamic_cast<const HookNewClient*>(h) != nullptr ||
         dynamic_cast<const HookClientClosed*>(h) != nullptr ||
         dynamic_cast<const HookBrokerConnect*>(h) != nullptr ||
         dynamic_cast<const HookBrokerDisconnect*>(h) != nullptr ||
         dynamic_cast<const HookBrokerWrite*>(h) != nullptr ||
         dynamic_cast<const HookBrokerRead*>(h) != nullptr ||
         dynamic_cast<const HookBrokerE2E*>(h) != nullptr ||
         dynamic_cast<const HookBrokerThrottle*>(h) != nullptr ||
         dynamic_cast<const HookGroupManageError*>(h) != nullptr ||
         dynamic_cast<const HookProduceBatchWritten*>(h) != nullptr ||
         dynamic_cast<const HookFetchBatchRead*>(h) != nullptr ||
         dynamic_cast<const HookProduceRecordBuffered*>(h) != nullptr ||
         dynamic_cast<const HookProduceRecordPartitioned*>(h) != nullptr ||
         dynamic_cast<const HookProduceRecordUnbuffered*>(h) != nullptr ||
         dynamic_cast<const HookFetchRecordBuffered*>(h) != nullptr ||
         dynamic_cast<const HookFetchRecordUnbuffered*>(h) != nullptr;
}

namespace {

vt::core::Error Flatten(const std::vector<Hook>& list, std::vector<Hook>& out) {
  for (const Hook& h : list) {
    if (h.object() && implementsAnyHook(h.object().get())) {
      out.push_back(h);
    } else if (h.is_list()) {
      // An empty nested list adds nothing and is no error. On failure out keeps what was appended
      // before, which processHooks throws away.
      if (vt::core::Error err = Flatten(h.nested(), out)) return err;
    } else {
      return vt::core::Error("found an argument that implements no hook interfaces");
    }
  }
  return {};
}

}  // namespace

vt::core::Result<hooks> processHooks(const hooks& in) {
  std::vector<Hook> flat;
  if (vt::core::Error err = Flatten(in.list(), flat)) return err;
  return hooks(std::move(flat));
}

}  // namespace zolvane::zir
