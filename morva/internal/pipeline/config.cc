/*
 * Turns a pipeline's configuration into a running pipeline in two stages. FromAny reads the thread
 * count and processor list from either a plain object or a YAML node into a Config. New then
 * builds the processors through the manager and wraps them in a single processor or a pool,
 * depending on the thread count. Errors stop either stage at the first failure, and processors
 * already built are closed in the background.
 */
#include "morva/internal/pipeline/config.h"

#include <utility>

#include "morva/internal/pipeline/pool.h"
#include "morva/internal/pipeline/processor.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::pipeline {
namespace {

using value::Value;
using vt::core::Result;

// The node kinds as the configuration's YAML library numbers them in its messages.
int NodeKindNumber(const yaml::Node& n) {
  switch (n.kind) {
    case yaml::Kind::kSequence:
      return 2;
    case yaml::Kind::kMapping:
      return 4;
    case yaml::Kind::kScalar:
      return 8;
    case yaml::Kind::kAlias:
      return 16;
  }
  return 0;
}

// Keys that are absent leave the Config's defaults in place, and other keys are ignored.
Result<Config> fromMap(const docs::Provider& provider, const Value& v) {
  Config out;
  const auto& o = v.object();
  if (auto it = o.find(std::string_view("threads")); it != o.end()) {
    VT_ASSIGN_OR_RETURN(out.Threads, value::IGetInt(it->second));
  }
  if (auto it = o.find(std::string_view("processors"));
      it != o.end() && it->second.is(value::Kind::kArray)) {
    for (const Value& p : it->second.array()) {
      VT_ASSIGN_OR_RETURN(component::processor::Config pc,
                          component::processor::FromAny(provider, p));
      out.Processors.push_back(std::move(pc));
    }
  }
  return out;
}

Result<Config> fromYAML(const docs::Provider& provider, const yaml::Node& node) {
  Config out;
  if (node.kind != yaml::Kind::kMapping) return out;
  // A mapping's children alternate between key and value, hence the step of two. If a key is
  // repeated, a later threads replaces the earlier one, while a later processors adds to the list.
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const yaml::Node& key = *node.children[i];
    const yaml::NodePtr& val = node.children[i + 1];
    if (key.value == "threads") {
      VT_ASSIGN_OR_RETURN(out.Threads, yaml::DecodeInt(*val));
    } else if (key.value == "processors") {
      if (val->kind != yaml::Kind::kSequence) {
        return vt::core::Errorf("line %v: expected array value, got %v", val->line,
                                NodeKindNumber(*val));
      }
      for (const yaml::NodePtr& c : val->children) {
        // The processor's own FromAny takes a Value, so each child node is converted first.
        VT_ASSIGN_OR_RETURN(component::processor::Config pc,
                            component::processor::FromAny(provider, yaml::NodeValue(c)));
        out.Processors.push_back(std::move(pc));
      }
    }
  }
  return out;
}

// Takes the vector by value so that the coroutine frame owns the processors until closing ends,
// long after the failed build has returned to its caller.
vt::core::Task<void> CloseBuilt(std::vector<component::processor::V1Ptr> procs) {
  const vt::core::Context bg;
  co_await Processor::CloseProcessors(bg, procs);
}

}  // namespace

docs::FieldSpec ConfigSpec() { return config::PipelineSpec(); }

// Plain objects are tried first, then YAML nodes; anything else is refused with its type named.
Result<Config> FromAny(const docs::Provider& provider, const Value& v) {
  if (v.is(value::Kind::kObject)) return fromMap(provider, v);
  if (yaml::NodePtr node = yaml::AsNode(v)) return fromYAML(provider, *node);
  return vt::core::Errorf("unexpected value, expected object, got %v", value::ValueTypeName(v));
}

// Gives either all the processors, in configuration order, or an error and none of them. With
// name_failure the error also tells the type of the processor that failed; without it the
// processor's own error is returned as it is.
Result<std::vector<component::processor::V1Ptr>> BuildProcessors(
    const std::vector<component::processor::Config>& confs, const bundle::NewManagementPtr& mgr,
    bool name_failure) {
  std::vector<component::processor::V1Ptr> out;
  out.reserve(confs.size());
  for (size_t i = 0; i < confs.size(); ++i) {
    // Each processor gets a manager scoped to its position, so the second one sits under
    // processors, 1.
    bundle::NewManagementPtr scoped = mgr->IntoPath({"processors", std::to_string(i)});
    Result<component::processor::V1Ptr> p = scoped->NewProcessor(confs[i]);
    if (!p.ok()) {
      // Nobody else holds what was built so far: close it, without waiting here for it.
      if (!out.empty()) vt::core::Spawn(CloseBuilt(std::move(out)));
      if (!name_failure) return p.error();
      return vt::core::Errorf("failed to create processor '%v': %v", confs[i].Type, p.error());
    }
    out.push_back(std::move(*p));
  }
  return out;
}

Result<component::processor::PipelinePtr> New(const Config& conf,
                                              const bundle::NewManagementPtr& mgr) {
  // Every thread is built at once; a count from the configuration must not be able to exhaust
  // memory, nor be cut short by the narrowing to int.
  if (conf.Threads > kMaxThreads) {
    return vt::core::Errorf("pipeline threads of %v exceed the limit of %v", conf.Threads,
                            kMaxThreads);
  }
  // One set of processors is built whatever the thread count, and the pool receives that whole
  // set. The limit is checked earlier, so a refused count leaves nothing to close.
  VT_ASSIGN_OR_RETURN(std::vector<component::processor::V1Ptr> procs,
                      BuildProcessors(conf.Processors, mgr));
  if (conf.Threads == 1) return component::processor::PipelinePtr(NewProcessor(std::move(procs)));
  return component::processor::PipelinePtr(
      NewPool(static_cast<int>(conf.Threads), mgr->Logger(), std::move(procs)));
}

}  // namespace morva::pipeline
