#pragma once

// The component registry: per component kind, the constructors and specs of the components
// registered by name, and the construction of a component from its configuration record with
// one annotated error text for constructor failures.
//
// Registration happens while the process starts; `Freeze` ends it, after which an `Add` is an
// error and the sets are only read, without locks, by any number of tasks. `Clone` gives an
// independent registry that is writable again.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/docs/component.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::bundle {

// The least a management handle offers the registry: the label of the component being built and
// its path in the configuration. Registries of test-only records use it as their handle; the
// runtime's registry hands constructors the whole management interface (management.h).
class ComponentScope {
 public:
  virtual ~ComponentScope() = default;
  virtual std::string Label() const = 0;
  virtual std::vector<std::string> Path() const = 0;
};

// A constructor's failure annotated with the component it built: "failed to init %v %v: %v"
// (the kind word, "<no label>" or the quoted label with " path root." and the dot path, the
// cause). Unwrapping gives the cause.
class componentErr : public vt::core::ErrorPayload {
 public:
  std::string typeStr;
  std::string annotation;
};

// No error for none; an error that already carries a componentErr unchanged (only the innermost
// failing component is annotated); otherwise the annotated error.
vt::core::Error wrapComponentErr(std::string_view label, const std::vector<std::string>& path,
                                 std::string_view kind_word, const vt::core::Error& err);
// Names are runs of lower-case letters and digits joined by single underscores: "component name
// '%v' does not match the required regular expression /^[a-z0-9]+(_[a-z0-9]+)*$/".
vt::core::Error ValidateComponentName(std::string_view name);
// "the %v set is frozen: components are registered during start-up"
vt::core::Error ErrSetFrozen(std::string_view kind);

// One kind's set. Config is the kind's configuration record (its `Type` names the component);
// a constructor is given the record, the management handle (Mgr: a reference or a shared
// pointer to something with Label() and Path()) and the kind's extra arguments, and returns a
// Component (a handle such as a shared pointer) or an error.
template <class Mgr, class Config, class Component, class... Extra>
class BasicComponentSet {
 public:
  using Constructor = std::function<vt::core::Result<Component>(const Config&, Mgr, Extra...)>;

  // kind: the kind value stored in specs; word: the kind as Init's errors name it; wrap: whether
  // constructor failures are annotated.
  BasicComponentSet(docs::Type kind, std::string_view word, bool wrap)
      : kind_(kind), word_(word), wrap_(wrap) {}

  BasicComponentSet(const BasicComponentSet&) = delete;
  BasicComponentSet& operator=(const BasicComponentSet&) = delete;

  // Registers under the component's documented name, with the set's kind as its type; a later
  // registration of a name replaces the earlier one.
  vt::core::Error Add(Constructor ctor, docs::ComponentSpec spec) {
    if (frozen_.load(std::memory_order_acquire)) return ErrSetFrozen(kind_);
    VT_RETURN_IF_ERROR(ValidateComponentName(spec.Name));
    spec.Type = std::string(kind_);
    std::string name = spec.Name;
    specs_.insert_or_assign(std::move(name), Entry{std::move(ctor), std::move(spec)});
    return {};
  }

  vt::core::Result<Component> Init(const Config& conf, Mgr mgr, Extra... extra) const {
    auto it = specs_.find(conf.Type);
    if (it == specs_.end()) return component::ErrInvalidType(word_, conf.Type);
    vt::core::Result<Component> c = it->second.constructor(conf, mgr, std::move(extra)...);
    if (!c.ok() && wrap_) {
      if constexpr (requires { mgr->Label(); }) {
        return wrapComponentErr(mgr->Label(), mgr->Path(), word_, c.error());
      } else {
        return wrapComponentErr(mgr.Label(), mgr.Path(), word_, c.error());
      }
    }
    return c;
  }

  // Every registered component's documentation, in byte order of name.
  std::vector<docs::ComponentSpec> Docs() const {
    std::vector<docs::ComponentSpec> out;
    out.reserve(specs_.size());
    for (const auto& [name, e] : specs_) out.push_back(e.spec);
    return out;
  }

  std::optional<docs::ComponentSpec> DocsFor(std::string_view name) const {
    auto it = specs_.find(name);
    if (it == specs_.end()) return std::nullopt;
    return it->second.spec;
  }

  docs::Type kind() const { return kind_; }
  void Freeze() { frozen_.store(true, std::memory_order_release); }

  // A new, writable set holding the same entries.
  std::shared_ptr<BasicComponentSet> Clone() const {
    auto out = std::make_shared<BasicComponentSet>(kind_, word_, wrap_);
    out->specs_ = specs_;
    return out;
  }

 private:
  struct Entry {
    Constructor constructor;
    docs::ComponentSpec spec;
  };

  docs::Type kind_;
  std::string word_;
  bool wrap_;
  std::atomic<bool> frozen_{false};
  std::map<std::string, Entry, std::less<>> specs_;
};

// A set whose constructors get the two-method scope.
template <class Config, class Component, class... Extra>
using ComponentSet = BasicComponentSet<const ComponentScope&, Config, Component, Extra...>;

// The registry of all nine kinds, over the kinds' set types (each a BasicComponentSet). The handles
// are shared: registries holding the same set see its registrations.
template <class BufferSet, class CacheSet, class InputSet, class OutputSet, class ProcessorSet,
          class RateLimitSet, class MetricsSet, class TracerSet, class ScannerSet>
class BasicEnvironment : public docs::Provider {
 public:
  std::shared_ptr<BufferSet> buffers;
  std::shared_ptr<CacheSet> caches;
  std::shared_ptr<InputSet> inputs;
  std::shared_ptr<OutputSet> outputs;
  std::shared_ptr<ProcessorSet> processors;
  std::shared_ptr<RateLimitSet> rateLimits;
  std::shared_ptr<MetricsSet> metrics;
  std::shared_ptr<TracerSet> tracers;
  std::shared_ptr<ScannerSet> scanners;

  // Nine new, empty sets. Buffers, caches, inputs, outputs, processors and rate limits annotate
  // constructor failures; metrics exporters (named "metric" in errors), tracers and scanners
  // return them unchanged.
  static std::shared_ptr<BasicEnvironment> New() {
    auto env = std::make_shared<BasicEnvironment>();
    env->buffers = std::make_shared<BufferSet>(docs::TypeBuffer, "buffer", true);
    env->caches = std::make_shared<CacheSet>(docs::TypeCache, "cache", true);
    env->inputs = std::make_shared<InputSet>(docs::TypeInput, "input", true);
    env->outputs = std::make_shared<OutputSet>(docs::TypeOutput, "output", true);
    env->processors = std::make_shared<ProcessorSet>(docs::TypeProcessor, "processor", true);
    env->rateLimits = std::make_shared<RateLimitSet>(docs::TypeRateLimit, "rate_limit", true);
    env->metrics = std::make_shared<MetricsSet>(docs::TypeMetrics, "metric", false);
    env->tracers = std::make_shared<TracerSet>(docs::TypeTracer, "tracer", false);
    env->scanners = std::make_shared<ScannerSet>(docs::TypeScanner, "scanner", false);
    return env;
  }

  // An independent, writable copy: new sets holding the same entries. Later registrations in
  // either do not reach the other.
  std::shared_ptr<BasicEnvironment> Clone() const {
    auto env = std::make_shared<BasicEnvironment>();
    env->buffers = buffers->Clone();
    env->caches = caches->Clone();
    env->inputs = inputs->Clone();
    env->outputs = outputs->Clone();
    env->processors = processors->Clone();
    env->rateLimits = rateLimits->Clone();
    env->metrics = metrics->Clone();
    env->tracers = tracers->Clone();
    env->scanners = scanners->Clone();
    return env;
  }

  // Ends start-up for all nine sets.
  void Freeze() {
    buffers->Freeze();
    caches->Freeze();
    inputs->Freeze();
    outputs->Freeze();
    processors->Freeze();
    rateLimits->Freeze();
    metrics->Freeze();
    tracers->Freeze();
    scanners->Freeze();
  }

  // The spec registered under a name for one kind; none for an unknown name or kind.
  std::optional<docs::ComponentSpec> GetDocs(std::string_view name,
                                             docs::Type kind) const override {
    if (kind == docs::TypeBuffer) return buffers->DocsFor(name);
    if (kind == docs::TypeCache) return caches->DocsFor(name);
    if (kind == docs::TypeInput) return inputs->DocsFor(name);
    if (kind == docs::TypeOutput) return outputs->DocsFor(name);
    if (kind == docs::TypeProcessor) return processors->DocsFor(name);
    if (kind == docs::TypeRateLimit) return rateLimits->DocsFor(name);
    if (kind == docs::TypeMetrics) return metrics->DocsFor(name);
    if (kind == docs::TypeTracer) return tracers->DocsFor(name);
    if (kind == docs::TypeScanner) return scanners->DocsFor(name);
    return std::nullopt;
  }

#define VT_BUNDLE_FORWARDERS(Prefix, DocsName, member) \
  template <class... A>                                \
  vt::core::Error Prefix##Add(A&&... a) {              \
    return member->Add(std::forward<A>(a)...);         \
  }                                                    \
  template <class... A>                                \
  auto Prefix##Init(A&&... a) const {                  \
    return member->Init(std::forward<A>(a)...);        \
  }                                                    \
  std::vector<docs::ComponentSpec> DocsName() const { return member->Docs(); }
  VT_BUNDLE_FORWARDERS(Buffer, BufferDocs, buffers)
  VT_BUNDLE_FORWARDERS(Cache, CacheDocs, caches)
  VT_BUNDLE_FORWARDERS(Input, InputDocs, inputs)
  VT_BUNDLE_FORWARDERS(Output, OutputDocs, outputs)
  VT_BUNDLE_FORWARDERS(Processor, ProcessorDocs, processors)
  VT_BUNDLE_FORWARDERS(RateLimit, RateLimitDocs, rateLimits)
  VT_BUNDLE_FORWARDERS(Metrics, MetricsDocs, metrics)
  VT_BUNDLE_FORWARDERS(Tracers, TracersDocs, tracers)
  VT_BUNDLE_FORWARDERS(Scanner, ScannerDocs, scanners)
#undef VT_BUNDLE_FORWARDERS
};

}  // namespace morva::bundle
