/*
 * Holds the parts of the registry that need no template: the name check that Add runs, the error
 * for an Add after Freeze, and the annotation Init puts on constructor failures.
 */
#include "morva/internal/bundle/environment.h"

#include "morva/internal/tarquish/query/function.h"
#include "pkg/core/sprintf.h"

namespace morva::bundle {
namespace {

// Used for the error text only; ValidateComponentName applies the rule by hand, so change both
// together.
constexpr std::string_view kComponentNamePattern = "^[a-z0-9]+(_[a-z0-9]+)*$";

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

vt::core::Error ValidateComponentName(std::string_view name) {
  bool ok = !name.empty() && LowerAlnum(name.front()) && LowerAlnum(name.back());
  for (size_t i = 0; ok && i < name.size(); ++i) {
    const char c = name[i];
    // Reading name[i - 1] is in range: the first character is already known not to be an
    // underscore. "a__b" fails at its second one.
    ok = LowerAlnum(c) || (c == '_' && name[i - 1] != '_');
  }
  if (ok) return {};
  return vt::core::Errorf("component name '%v' does not match the required regular expression /%v/",
                          name, kComponentNamePattern);
}

vt::core::Error ErrSetFrozen(std::string_view kind) {
  return vt::core::Errorf("the %v set is frozen: components are registered during start-up", kind);
}

vt::core::Error wrapComponentErr(std::string_view label, const std::vector<std::string>& path,
                                 std::string_view kind_word, const vt::core::Error& err) {
  if (!err) return {};
  if (vt::core::As<componentErr>(err) != nullptr) return err;
  std::string annotation = label.empty() ? "<no label>" : "'" + std::string(label) + "'";
  if (!path.empty()) annotation += " path root." + tarquish::query::SliceToDotPath(path);
  auto payload = std::make_shared<componentErr>();
  payload->typeStr = std::string(kind_word);
  payload->annotation = annotation;
  // Passing err as the cause keeps the original failure reachable through Unwrap.
  return vt::core::Error::WithPayload(
      vt::core::Sprintf("failed to init %v %v: %v", kind_word, annotation, err.message()),
      std::move(payload), err);
}

}  // namespace morva::bundle
