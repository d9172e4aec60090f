/*
 * Turns a configuration field into child processors, closes them, and regroups the batches they
 * take and return. FieldChildren yields the list that a processor then owns, and
 * ChildrenProc::Close hands that list to CloseChildren; CloseChildLists runs the same step for
 * several lists. Closing is sequential and stops at the first error, so the order of a list
 * matters.
 */
#include "morva/internal/impl/pure/children.h"

#include <utility>

#include "morva/internal/component/processor/config.h"
#include "morva/internal/value/type.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using vt::core::Error;
using vt::core::Result;

// Works in two passes: every entry is parsed before the first processor is built, so a bad entry
// at index 2 fails with "value 2" while nothing has been constructed.
Result<Children> FieldChildren(const docs::ParsedConfig& conf, const docs::Path& path,
                               const bundle::NewManagementPtr& mgr) {
  std::pair<value::Value, bool> v = conf.Field(path);
  if (!v.second) {
    return vt::core::Errorf("field '%v' was not found in the config", conf.FullDotPath(path));
  }
  // An explicit null counts as an empty list, while an absent field has already failed above.
  if (v.first.is(value::Kind::kNull)) return Children();
  Result<std::vector<docs::ParsedConfig>> items = conf.FieldAnyList(path);
  if (!items.ok()) {
    return vt::core::Errorf("unexpected value, expected array, got %v",
                            value::ValueTypeName(v.first));
  }
  std::vector<component::processor::Config> confs;
  confs.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    Result<component::processor::Config> c =
        component::processor::FromAny(*mgr->Environment(), (*items)[i].Raw());
    if (!c.ok()) return vt::core::Errorf("value %v: %w", i, c.error());
    confs.push_back(std::move(*c));
  }
  Children out;
  out.reserve(confs.size());
  for (size_t i = 0; i < confs.size(); ++i) {
    // With path {"a"} the second child is built under "a", "1"; with the empty path, under "1"
    // alone.
    std::vector<std::string> segs(path.begin(), path.end());
    segs.push_back(std::to_string(i));
    Result<component::processor::V1Ptr> p = mgr->IntoPath(std::move(segs))->NewProcessor(confs[i]);
    if (!p.ok()) return vt::core::Errorf("processor %v: %w", i, p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// The list is held by reference across each wait, so the caller must keep it alive and unchanged
// until the task ends.
vt::core::Task<Error> CloseChildren(vt::core::Context ctx, const Children& procs) {
  for (const component::processor::V1Ptr& p : procs) {
    Error err = co_await p->Close(ctx);
    if (err) co_return err;
  }
  co_return Error();
}

ProcessorMetrics::ProcessorMetrics(const component::metrics::NamespacedPtr& m)
    : received(m->GetCounter("processor_received")),
      batchReceived(m->GetCounter("processor_batch_received")),
      sent(m->GetCounter("processor_sent")),
      batchSent(m->GetCounter("processor_batch_sent")),
      error(m->GetCounter("processor_error")),
      latency(m->GetTimer("processor_latency_ns")) {}

vt::core::Task<Error> ChildrenProc::Close(vt::core::Context ctx) {
  co_return co_await CloseChildren(std::move(ctx), children_);
}

// The task owns the vector of pointers but not the lists they point to, which must outlive it.
vt::core::Task<Error> CloseChildLists(vt::core::Context ctx, std::vector<const Children*> lists) {
  for (const Children* list : lists) {
    Error err = co_await CloseChildren(ctx, *list);
    if (err) co_return err;
  }
  co_return Error();
}

docs::ComponentSpec FlowSpec(std::string name, std::string category, std::string summary,
                             std::string description) {
  docs::ComponentSpec s;
  s.Name = std::move(name);
  s.Type = std::string(docs::TypeProcessor);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  if (!category.empty()) s.Categories = {std::move(category)};
  s.Summary = std::move(summary);
  s.Description = std::move(description);
  return s;
}

std::vector<message::Part> Flatten(const std::vector<message::Batch>& batches) {
  std::vector<message::Part> out;
  size_t n = 0;
  // Counted first so that the output is allocated once: batches of 2, 0 and 3 messages reserve 5.
  for (const message::Batch& b : batches) n += b.Len();
  out.reserve(n);
  for (const message::Batch& b : batches) {
    for (size_t i = 0; i < b.Len(); ++i) out.push_back(b.At(i));
  }
  return out;
}

std::vector<message::Batch> SingleMessageBatches(const message::Batch& batch) {
  std::vector<message::Batch> out;
  out.reserve(batch.Len());
  for (size_t i = 0; i < batch.Len(); ++i)
    out.emplace_back(std::vector<message::Part>{batch.At(i)});
  return out;
}

std::vector<message::Batch> OneBatchOrNone(std::vector<message::Part> parts) {
  std::vector<message::Batch> out;
  // Without the check, no messages would become one batch of length zero.
  if (!parts.empty()) out.emplace_back(std::move(parts));
  return out;
}

}  // namespace morva::impl::pure
