#pragma once

// Documentation views of the functions and methods an environment offers.

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/tarquish/query/registry.h"
#include "pkg/core/result.h"

namespace morva::pub::tarquish {

struct TemplateExampleData {
  std::string Mapping;
  std::string Summary;
  std::vector<std::pair<std::string, std::string>> Results;  // (input, output)
  bool SkipTesting = false;
};

struct TemplateParamData {
  std::string Name;
  std::string Description;
  std::string ValueType;
  bool IsOptional = false;
  // The default's JSON text, "null" when it cannot be encoded, empty without a default.
  std::string DefaultMarshalled;
};

struct TemplateParamsData {
  bool Variadic = false;
  std::vector<TemplateParamData> Definitions;
};

struct TemplateFunctionData {
  std::string Status;
  std::string Name;
  std::string Category;
  std::string Description;
  TemplateParamsData Params;
  std::vector<TemplateExampleData> Examples;
  std::string Version;
};

struct TemplateMethodCategoryData {
  std::string Category;
  std::string Description;
  std::vector<TemplateExampleData> Examples;
};

struct TemplateMethodData {
  std::string Status;
  std::string Name;
  std::string Description;
  TemplateParamsData Params;
  std::vector<TemplateExampleData> Examples;
  std::vector<TemplateMethodCategoryData> Categories;
  std::string Version;
};

class FunctionView {
 public:
  explicit FunctionView(::morva::tarquish::query::FunctionSpec spec) : spec_(std::move(spec)) {}
  const std::string& Description() const { return spec_.Description; }
  // This function's spec as JSON, with the keys of its documentation form.
  vt::core::Result<std::string> FormatJSON() const;
  TemplateFunctionData TemplateData() const;

 private:
  ::morva::tarquish::query::FunctionSpec spec_;
};

class MethodView {
 public:
  explicit MethodView(::morva::tarquish::query::MethodSpec spec) : spec_(std::move(spec)) {}
  const std::string& Description() const { return spec_.Description; }
  vt::core::Result<std::string> FormatJSON() const;
  TemplateMethodData TemplateData() const;

 private:
  ::morva::tarquish::query::MethodSpec spec_;
};

}  // namespace morva::pub::tarquish
