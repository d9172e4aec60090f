// Random Avro schema documents: compiled or refused with an error, never a crash; what compiles
// gives a verdict on a few payloads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/schemaregistry/avrovalidator/avro_validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  vt::schemaregistry::avrovalidator::ValidatorCollection c;
  // A reference first, so that documents may name it.
  if (c.RegisterSchema("com.acme.Ref",
                       R"({"type":"fixed","name":"Ref","namespace":"com.acme","size":1})")) {
    __builtin_trap();
  }
  auto compiled = c.CompileSchema(doc);
  if (!compiled.ok()) return 0;
  for (std::string_view payload :
       {std::string_view(""), std::string_view("\x02\x04" "ab", 4),
        std::string_view("\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01")}) {
    if (c.Validate(payload).second) __builtin_trap();
  }
  return 0;
}
