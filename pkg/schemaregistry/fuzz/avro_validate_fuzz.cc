// Random payloads against compiled Avro schemas, bare and framed: a verdict, never a crash, an
// invariant or unbounded work.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/schemaregistry/schema_registry.h"

namespace {

using vt::schemaregistry::HydratedSchema;
using vt::schemaregistry::SchemaToValidator;
using vt::schemaregistry::SchemaType;
using vt::schemaregistry::Validator;

const char* const kSchemas[] = {
    R"({"type":"record","name":"Order","namespace":"com.acme","aliases":["Old"],"fields":[
      {"name":"id","type":"long"},{"name":"kind","type":{"type":"enum","name":"K","symbols":["A","B"]}},
      {"name":"tag","type":{"type":"fixed","name":"T","size":3}},
      {"name":"note","type":["null","string"]},
      {"name":"items","type":{"type":"array","items":"int"}},
      {"name":"attrs","type":{"type":"map","values":"double"}},
      {"name":"uid","type":{"type":"string","logicalType":"uuid"}}]})",
    R"({"type":"record","name":"Node","fields":[{"name":"v","type":"int"},{"name":"next","type":["null","Node"]}]})",
    R"({"type":"array","items":"null"})",
    R"({"type":"map","values":{"type":"array","items":"boolean"}})",
    R"(["null","int","string","bytes","float"])",
};

const std::vector<std::shared_ptr<const Validator>>& Validators() {
  static const auto* v = [] {
    auto* out = new std::vector<std::shared_ptr<const Validator>>();
    for (const char* s : kSchemas) {
      auto c = SchemaToValidator(HydratedSchema{s, {}}, SchemaType::TypeAvro);
      if (!c.ok()) __builtin_trap();
      out->push_back(*c);
    }
    return out;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& vs = Validators();
  const Validator& v = *vs[data[0] % vs.size()];
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto [valid, violation] = v.Validate(payload);
  if (violation) __builtin_trap();
  (void)valid;

  // The same bytes as a framed record: framing outcomes, then the verdict of schema data[0].
  std::shared_ptr<const Validator> chosen = vs[data[0] % vs.size()];
  vt::schemaregistry::GetValidatorFunc lookup = [chosen](vt::core::Context,
                                                         vt::schemaregistry::SubjectLookup)
      -> vt::core::Task<vt::core::Result<std::optional<vt::schemaregistry::SubjectValidator>>> {
    vt::schemaregistry::SubjectValidator sv;
    sv.Subject = "t-value";
    sv.Validator = chosen;
    co_return std::optional<vt::schemaregistry::SubjectValidator>(std::move(sv));
  };
  auto out = vt::core::RunSync(vt::schemaregistry::ValidateRecord(
      vt::core::Context::Background(), "TopicNameStrategy", "t", false, lookup, payload));
  if (out.Err) __builtin_trap();
  return 0;
}
