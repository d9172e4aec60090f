// json_schema: validates its target against a schema compiled once per text (through a bounded
// cache, so that a schema given by the message is not compiled again for every message), and
// fails with every violation, one per line.

#include <cctype>
#include <memory>
#include <string>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/json_schema.h"

namespace morva::tarquish::query {

namespace {

// Validation steps are finer than evaluation steps: a sub-schema applied to a value, a value
// compared or hashed, 64 bytes of text matched.
constexpr uint64_t kValidationStepsPerStep = 16;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "<field> <description>": the description lower-cased, except that a property it names keeps
// its own case in front.
std::string Render(const jsonschema::Violation& v) {
  std::string description = Lower(v.description);
  if (!v.property.empty()) {
    const std::string lowered = Lower(v.property);
    if (description.rfind(lowered, 0) == 0) description.erase(0, lowered.size());
    description = v.property + description;
  }
  return v.field + " " + description;
}

Result<simpleMethod> JSONSchemaCtor(const ParsedParamsPtr& args) {
  VT_ASSIGN_OR_RETURN(std::string text, args->FieldString("schema"));
  Result<std::shared_ptr<const jsonschema::Schema>> schema =
      jsonschema::SchemaCache::Shared().Get(text);
  if (!schema.ok()) return WrapWith("failed to parse json schema definition: ", schema.error());
  return simpleMethod([s = *schema](const value::Value& v,
                                    const FunctionContext& ctx) -> Result<value::Value> {
    jsonschema::Schema::Cost cost;
    Result<std::vector<jsonschema::Violation>> checked = s->Validate(v, &cost);
    // A validation has bounds of its own; what it spent is the run's too, so that a run
    // cannot validate again and again at that cost.
    VT_RETURN_IF_ERROR(ctx.ChargeSteps(static_cast<int64_t>(cost.steps / kValidationStepsPerStep)));
    // The violations are held, then written out again as the error's text.
    VT_RETURN_IF_ERROR(ctx.ChargeBytes(2 * cost.report_bytes));
    VT_ASSIGN_OR_RETURN(std::vector<jsonschema::Violation> violations, std::move(checked));
    if (violations.empty()) return v;
    std::string text;
    for (const jsonschema::Violation& x : violations) {
      if (!text.empty()) text += '\n';
      text += Render(x);
    }
    return Error(std::move(text));
  });
}

}  // namespace

void AddJSONSchemaBody(Bodies& b) { AddSimpleMethod(b, "json_schema", JSONSchemaCtor); }

}  // namespace morva::tarquish::query
