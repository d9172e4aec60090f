#pragma once

// A JSON Schema validator (drafts 4, 6 and 7) over values, reporting every violation with the
// field it concerns. References resolve within the schema document (JSON pointers and "$id"/"id"
// base URIs) and to the embedded metaschemas of the three drafts; any other reference fails the
// compilation, since nothing is ever fetched. "format" is an annotation and is not checked.
//
// The schema validation on produce (pkg/schemaregistry/jsonschemavalidator) judges raw record
// bytes without reasons and refuses several keywords by design, so it is a different engine.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::tarquish::query::jsonschema {

enum class Draft { k4, k6, k7 };

struct Violation {
  std::string field;        // "(root)", or the dotted path of the offending value ("a.0.b")
  std::string description;  // "Invalid type. Expected: string, given: integer"
  std::string property;     // the property a violation names (required, additional, names)
};

class Schema {
 public:
  // The draft is the one "$schema" names, draft 7 without one, unless forced.
  static vt::core::Result<std::shared_ptr<const Schema>> Compile(
      std::string_view text, std::optional<Draft> force = std::nullopt);
  // Every violation of v, in document order of the schema; empty when v is valid.
  std::vector<Violation> Validate(const value::Value& v) const;

  struct Impl;
  ~Schema();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::tarquish::query::jsonschema
