#include "morva/internal/docs/component.h"

#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using value::Kind;
using value::Value;

constexpr std::string_view kLabelPattern = "^[a-z0-9_]+$";

bool LabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A label has no place in a component that only points at a resource.
std::pair<std::string, bool> ResourceRule(const Value&, const Value& parent) {
  if (!parent.is(Kind::kObject)) return {"", false};
  const value::Object& o = parent.object();
  auto type = o.find(std::string_view("type"));
  auto res = o.find(std::string_view("resource"));
  const bool points =
      (type != o.end() && type->second.is(Kind::kString) &&
       type->second.str().view() == "resource") ||
      (res != o.end() && res->second.is(Kind::kString) && !res->second.str().empty());
  if (points) return {"label field should be omitted when pointing to a resource", true};
  return {"", false};
}

std::vector<Lint> LintLabel(LintContext& ctx, int line, int, const Value& v) {
  if (!v.is(Kind::kString) || v.str().empty()) return {};
  const std::string label = v.str().str();
  Lint l;
  l.Line = line;
  l.Column = 1;
  l.Level = LintError;
  if (vt::core::Error err = ValidateLabel(label)) {
    l.Type = LintBadLabel;
    l.What = vt::core::Sprintf("invalid label '%v': %v", label, err.message());
    return {l};
  }
  auto [it, inserted] = ctx.labelsToLine.emplace(label, line);
  if (inserted) return {};
  l.Type = LintDuplicateLabel;
  l.What = vt::core::Sprintf("label '%v' collides with a previously defined label at line %v",
                             label, it->second);
  return {l};
}

}  // namespace

const vt::core::Error& ErrBadLabel() {
  static const vt::core::Error err(vt::core::Sprintf(
      "should match the regular expression /%v/ and must not start with an underscore",
      kLabelPattern));
  return err;
}

vt::core::Error ValidateLabel(std::string_view label) {
  if (label.empty() || label[0] == '_') return ErrBadLabel();
  for (char c : label) {
    if (!LabelChar(c)) return ErrBadLabel();
  }
  return {};
}

const FieldSpec& LabelField() {
  static const FieldSpec field =
      FieldString("label",
                  "An optional label to use as an identifier for observability data such as "
                  "metrics and logging.")
          .HasDefault(Value::String(""))
          .AtVersion("1.0.0")
          .OmitWhen(ResourceRule)
          .LinterFunc(LintLabel);
  return field;
}

}  // namespace morva::docs
