/*
 * Turns the specs of functions and methods into documentation data, either JSON made from the spec
 * itself or plain structs a template can read. The struct path copies field by field, and both
 * views share the helpers for parameters and examples. The returned data holds its own copies, so
 * it may outlive the view.
 */
#include "morva/public/tarquish/view.h"

#include "morva/internal/value/json.h"

namespace morva::pub::tarquish {

namespace q = ::morva::tarquish::query;

namespace {

TemplateParamsData ParamsData(const q::Params& p) {
  TemplateParamsData out;
  out.Variadic = p.Variadic;
  for (const q::ParamDefinition& d : p.Definitions) {
    TemplateParamData t;
    t.Name = d.Name;
    t.Description = d.Description;
    t.ValueType = d.ValueType;
    t.IsOptional = d.IsOptional;
    // A default does not touch IsOptional, which is copied on its own. The string default abc
    // arrives here as quoted JSON text, so empty text can only mean that there is no default.
    if (d.DefaultValue.has_value()) {
      vt::core::Result<std::string> json = value::EncodeJSON(*d.DefaultValue);
      t.DefaultMarshalled = json.ok() ? *json : "null";
    }
    out.Definitions.push_back(std::move(t));
  }
  return out;
}

std::vector<TemplateExampleData> ExamplesData(const std::vector<q::ExampleSpec>& in) {
  std::vector<TemplateExampleData> out;
  for (const q::ExampleSpec& e : in) {
    // Filled by position: Mapping and Summary are both strings, so swapping them would still
    // compile.
    out.push_back({e.Mapping, e.Summary, e.Results, e.SkipTesting});
  }
  return out;
}

}  // namespace

vt::core::Result<std::string> FunctionView::FormatJSON() const { return q::SpecJSON(spec_); }

TemplateFunctionData FunctionView::TemplateData() const {
  TemplateFunctionData d;
  d.Status = spec_.Status;
  d.Name = spec_.Name;
  d.Category = spec_.Category;
  d.Description = spec_.Description;
  d.Params = ParamsData(spec_.Params);
  d.Examples = ExamplesData(spec_.Examples);
  d.Version = spec_.Version;
  return d;
}

vt::core::Result<std::string> MethodView::FormatJSON() const { return q::SpecJSON(spec_); }

TemplateMethodData MethodView::TemplateData() const {
  TemplateMethodData d;
  d.Status = spec_.Status;
  d.Name = spec_.Name;
  d.Description = spec_.Description;
  d.Params = ParamsData(spec_.Params);
  d.Examples = ExamplesData(spec_.Examples);
  for (const q::MethodCatSpec& c : spec_.Categories) {
    d.Categories.push_back({c.Category, c.Description, ExamplesData(c.Examples)});
  }
  d.Version = spec_.Version;
  return d;
}

}  // namespace morva::pub::tarquish
