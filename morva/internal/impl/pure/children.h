#pragma once

// What the processors that run child processors share: building a list of children from a
// configuration field, closing them, and joining the batches they return.

#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {

using Children = std::vector<component::processor::V1Ptr>;

// The processors configured at path (the empty path: the whole value), each built under the
// component's path extended by path and the child's index. Failures read "processor %v: %w",
// "value %v: %w" or "unexpected value, expected array, got %v"; a missing field reads "field
// '%v' was not found in the config".
vt::core::Result<Children> FieldChildren(const docs::ParsedConfig& conf, const docs::Path& path,
                                         const bundle::NewManagementPtr& mgr);

// Closes the processors in order; the first failure is returned and the rest stay open.
vt::core::Task<vt::core::Error> CloseChildren(vt::core::Context ctx, const Children& procs);

// Closes list after list, each in order; the first failure is returned and the rest stay open.
vt::core::Task<vt::core::Error> CloseChildLists(vt::core::Context ctx,
                                                std::vector<const Children*> lists);

// The documentation of a processor of this family: stable, a plug-in, in the one category (none
// when empty); its configuration fields are the caller's.
docs::ComponentSpec FlowSpec(std::string name, std::string category, std::string summary,
                             std::string description);

// Children whose tasks never wait would otherwise run one after another on the spawning thread.
using vt::core::StartApart;

// Every message of every batch, batch after batch.
std::vector<message::Part> Flatten(const std::vector<message::Batch>& batches);

// One batch of one message per message, in order.
std::vector<message::Batch> SingleMessageBatches(const message::Batch& batch);

// No batches for no messages, else the messages as the one batch.
std::vector<message::Batch> OneBatchOrNone(std::vector<message::Part> parts);

// The standard processor metrics, for processors that count themselves.
struct ProcessorMetrics {
  explicit ProcessorMetrics(const component::metrics::NamespacedPtr& m);
  component::metrics::StatCounterPtr received, batchReceived, sent, batchSent, error;
  component::metrics::StatTimerPtr latency;
};

// A batch processor over a list of children, which its Close closes in order.
class ChildrenProc : public component::processor::AutoObservedBatched {
 public:
  explicit ChildrenProc(Children children) : children_(std::move(children)) {}
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 protected:
  Children children_;
};

// P over the children configured as the whole value, wrapped with the standard processor
// metrics and spans under the name.
template <class P>
vt::core::Result<component::processor::V1Ptr> NewChildListProcessor(
    std::string name, const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(Children children, FieldChildren(conf, {}, mgr));
  return component::processor::NewAutoObservedBatchedProcessor(
      std::move(name), std::make_shared<P>(std::move(children)), mgr);
}

}  // namespace morva::impl::pure
