#pragma once

// The metrics view handed to components: it wraps a back end, adds the view's static labels
// (a component's path and label, say) to every metric, and runs path mappings that may rename a
// metric, change its labels or drop it, before the back end sees it.
//
// A path mapping is mapping-language text run once per metric when a component fetches the
// stat: its input document is the metric's name and its input metadata the labels; the result
// document is the new name, the output metadata the new labels, and deleted() drops the metric.
// Views and mappings never change after creation and may be used from any number of tasks.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::tarquish::mapping {
class Executor;
}

namespace morva::component::metrics {

class Mapping;
using MappingPtr = std::shared_ptr<const Mapping>;

class Mapping {
 public:
  // An empty text gives a pass-through mapping. Otherwise the text is compiled with the global
  // mapping environment; a parse failure is "line L char C: <message>".
  static vt::core::Result<MappingPtr> New(std::string_view text, log::ModularPtr logger);

  // A copy with the same program whose variables start with these as well (a given name
  // replaces an old one).
  MappingPtr WithStaticVars(const std::map<std::string, value::Value>& vars) const;

  struct Resolved {
    std::string path;  // empty: drop the metric
    Labels names;
    Labels values;
  };
  // Runs the mapping on a metric's path and labels (one value per name).
  Resolved MapPath(const std::string& path, const Labels& names, const Labels& values) const;

  Mapping(std::shared_ptr<const tarquish::mapping::Executor> m, log::ModularPtr logger,
          std::map<std::string, value::Value> static_vars);

 private:
  std::shared_ptr<const tarquish::mapping::Executor> m_;  // null: pass-through
  log::ModularPtr logger_;
  std::map<std::string, value::Value> staticVars_;
};

vt::core::Result<MappingPtr> NewMapping(std::string_view text, log::ModularPtr logger);

class Namespaced;
using NamespacedPtr = std::shared_ptr<Namespaced>;

class Namespaced final : public Type {
 public:
  Namespaced(std::map<std::string, std::string> labels, std::vector<MappingPtr> mappings,
             TypePtr child);

  // A copy over another back end.
  NamespacedPtr WithStats(TypePtr child) const;
  // A copy with more labels: name, value, name, value, ...; a given name replaces an old one, and
  // a trailing name without a value is ignored.
  NamespacedPtr WithLabels(const std::vector<std::string>& pairs) const;
  // A copy whose mapping m runs before the ones already there.
  NamespacedPtr WithMapping(MappingPtr m) const;
  const TypePtr& Child() const { return child_; }

  vt::core::Error Close() override { return child_->Close(); }
  HTTPHandlerPtr HandlerFunc() override { return child_->HandlerFunc(); }
  StatCounterPtr GetCounter(const std::string& path) override;
  StatCounterVecPtr GetCounterVec(const std::string& path, const Labels& label_names) override;
  StatGaugePtr GetGauge(const std::string& path) override;
  StatGaugeVecPtr GetGaugeVec(const std::string& path, const Labels& label_names) override;
  StatTimerPtr GetTimer(const std::string& path) override;
  StatTimerVecPtr GetTimerVec(const std::string& path, const Labels& label_names) override;

 private:
  // The path after the view's labels and mappings; an empty path means dropped.
  Mapping::Resolved Resolve(const std::string& path) const;

  std::map<std::string, std::string> labels_;  // sorted by name
  std::vector<MappingPtr> mappings_;
  TypePtr child_;
};

// A view with no labels and no mappings.
NamespacedPtr NewNamespaced(TypePtr child);

}  // namespace morva::component::metrics
