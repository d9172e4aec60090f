// Random JSON Schema documents and data, split at the first NUL byte: the schema compiles or is
// refused with an error, and data gets a verdict (at worst "past the limits"), never a crash or an
// invariant.

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/schemaregistry/jsonschemavalidator/json_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view doc = in.substr(0, cut);
  std::string_view value =
      cut == std::string_view::npos ? std::string_view("{}") : in.substr(cut + 1);
  vt::schemaregistry::jsonschemavalidator::ValidatorCollection c;
  if (c.RegisterSchema("http://example.com/ref.json",
                       R"({"type":["integer","array"],"items":{"$ref":"#"}})")) {
    __builtin_trap();
  }
  auto compiled = c.CompileSchema(doc);
  if (!compiled.ok()) return 0;
  // Work past the limits is a verdict with its reason, never a violation.
  vt::core::Error err = c.Validate(value).second;
  if (err && !vt::core::Is(err, vt::schemaregistry::jsonschemavalidator::ErrValidationLimit())) {
    __builtin_trap();
  }
  return 0;
}
