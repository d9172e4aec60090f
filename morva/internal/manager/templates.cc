/*
 * Connects component templates to the manager's component kinds. Each kind has two hooks:
 * to_instance reduces a typed configuration to the parts a template works from, and build parses
 * the rendered value and constructs the component through a management handle. Before building,
 * the handle is scoped so that the template's metrics mapping applies where the handle supports
 * it. YAML templates and the built-in ones are registered with the same hook table.
 */
#include "morva/internal/manager/templates.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/cache/config.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/ratelimit/config.h"
#include "morva/internal/impl/splunk/hec.h"
#include "morva/internal/manager/type.h"

namespace morva::manager {
namespace {

using vt::core::Result;

// A processor record as the configuration wrote it: its type's key holding its own fields, and
// its label.
value::Value ProcessorValue(const component::LabelledConfig& p) {
  value::Object obj;
  // Null fields become an empty object, so the type's key is there with an object under it: type
  // "drop" without fields gives {"drop": {}}, and with the label "a" it also gets "label": "a".
  obj.emplace(value::Bytes(p.Type), p.Plugin.is_null() ? value::Value::MakeObject() : p.Plugin);
  if (!p.Label.empty()) obj.emplace(value::Bytes("label"), value::Value::String(p.Label));
  return value::Value::MakeObject(std::move(obj));
}

// For caches, processors and rate limits, whose instances carry no child processors; the third
// member stays empty.
tmpl::Instance LabelledInstance(const component::LabelledConfig& c) {
  return {c.Label, c.Plugin, {}};
}

// For inputs and outputs. An instance holds its processors as plain values, so the typed records
// are turned back into values, in their configured order.
tmpl::Instance ProcessingInstance(const component::ProcessingConfig& c) {
  tmpl::Instance in{c.Label, c.Plugin, {}};
  for (const auto& p : c.Processors) in.Processors.push_back(ProcessorValue(p));
  return in;
}

// The handle the rendered component is built through: with the template's metrics mapping ahead
// of the manager's own, when there is one and the handle is the resource manager.
bundle::NewManagementPtr Scoped(const bundle::NewManagementPtr& mgr, const tmpl::compiled& t,
                                const std::string& label) {
  component::metrics::MappingPtr mapping = t.MetricsMappingFor(label);
  if (!mapping) return mgr;
  // WithMetricsMapping is called on the concrete manager type, so any other handle, such as the
  // mock manager, fails this cast and is returned as it came; the component is then built without
  // the template's mapping.
  const auto* manager = dynamic_cast<const Type*>(mgr.get());
  if (manager == nullptr) return mgr;
  return manager->WithMetricsMapping(std::move(mapping));
}

}  // namespace

// The hooks hold no data and are const, so one shared table can serve every registration. The
// header only declares the type, so code that sees just the header can pass the reference on but
// not use its members.
struct TemplateKinds {
  struct Cache {
    tmpl::Instance to_instance(const component::cache::Config& c) const {
      return LabelledInstance(c);
    }
    Result<component::cache::V1Ptr> build(const tmpl::compiled& t, const tmpl::Instance& in,
                                          const value::Value& rendered,
                                          bundle::NewManagementPtr mgr) const {
      // The mapping is chosen by the instance's label, not by a label in the rendered value. The
      // scoped handle is used for both steps below, so the type is looked up in the registry of
      // the same handle that builds the component.
      auto mgr2 = Scoped(mgr, t, in.Label);
      auto conf = component::cache::FromAny(*mgr2->Environment(), rendered);
      // A rendered value that is no valid cache configuration gives its parse error unchanged, and
      // nothing is built.
      if (!conf.ok()) return conf.error();
      return mgr2->NewCache(*conf);
    }
  } cache;
  struct Input {
    tmpl::Instance to_instance(const component::input::Config& c) const {
      return ProcessingInstance(c);
    }
    Result<component::input::StreamedPtr> build(const tmpl::compiled& t, const tmpl::Instance& in,
                                                const value::Value& rendered,
                                                bundle::NewManagementPtr mgr) const {
      // Only the label is taken from the instance here; build itself does not apply the instance's
      // processors to the component.
      auto mgr2 = Scoped(mgr, t, in.Label);
      auto conf = component::input::FromAny(*mgr2->Environment(), rendered);
      if (!conf.ok()) return conf.error();
      return mgr2->NewInput(*conf);
    }
  } input;
  struct Output {
    tmpl::Instance to_instance(const component::output::Config& c) const {
      return ProcessingInstance(c);
    }
    Result<component::output::StreamedPtr> build(const tmpl::compiled& t, const tmpl::Instance& in,
                                                 const value::Value& rendered,
                                                 bundle::NewManagementPtr mgr,
                                                 bundle::PipelineConstructors pipelines) const {
      auto mgr2 = Scoped(mgr, t, in.Label);
      auto conf = component::output::FromAny(*mgr2->Environment(), rendered);
      if (!conf.ok()) return conf.error();
      // The pipeline constructors are passed on untouched, as NewOutput takes them beside the
      // configuration; this is their last use, so they are moved.
      return mgr2->NewOutput(*conf, std::move(pipelines));
    }
  } output;
  struct Processor {
    tmpl::Instance to_instance(const component::processor::Config& c) const {
      return LabelledInstance(c);
    }
    Result<component::processor::V1Ptr> build(const tmpl::compiled& t, const tmpl::Instance& in,
                                              const value::Value& rendered,
                                              bundle::NewManagementPtr mgr) const {
      auto mgr2 = Scoped(mgr, t, in.Label);
      auto conf = component::processor::FromAny(*mgr2->Environment(), rendered);
      if (!conf.ok()) return conf.error();
      return mgr2->NewProcessor(*conf);
    }
  } processor;
  struct RateLimit {
    tmpl::Instance to_instance(const component::ratelimit::Config& c) const {
      return LabelledInstance(c);
    }
    Result<component::ratelimit::V1Ptr> build(const tmpl::compiled& t, const tmpl::Instance& in,
                                              const value::Value& rendered,
                                              bundle::NewManagementPtr mgr) const {
      auto mgr2 = Scoped(mgr, t, in.Label);
      auto conf = component::ratelimit::FromAny(*mgr2->Environment(), rendered);
      if (!conf.ok()) return conf.error();
      return mgr2->NewRateLimit(*conf);
    }
  } rate_limit;
};

const TemplateKinds& RuntimeTemplateKinds() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed at exit. Initialisation of a function-local static is thread-safe, so concurrent
  // first calls get the same table.
  static const TemplateKinds* kinds = new TemplateKinds();
  return *kinds;
}

vt::core::Error RegisterTemplateYAML(bundle::Environment& env, std::string_view text) {
  // The kinds table supplies the typed side of the registration: for a document of type output,
  // the output hooks parse what its mapping renders and build it with NewOutput.
  return tmpl::RegisterTemplateYAML(env, text, RuntimeTemplateKinds());
}

vt::core::Error RegisterBuiltinTemplates(bundle::Environment& env) {
  return impl::splunk::RegisterHEC(env, RuntimeTemplateKinds());
}

}  // namespace morva::manager
