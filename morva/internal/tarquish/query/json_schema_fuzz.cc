// Arbitrary bytes as a JSON Schema: the text up to the first NUL byte is compiled (under every
// draft), and each compiled schema validates the rest of the input read as JSON, a fixed set of
// documents and the schema's own document. Compilation and validation may fail; a crash, a leak,
// a trap or an unbounded run may not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "morva/internal/tarquish/query/json_schema.h"
#include "morva/internal/value/json.h"

namespace {

namespace js = morva::tarquish::query::jsonschema;
using morva::value::Value;

const std::vector<Value>& Documents() {
  static const auto* docs = [] {
    auto* out = new std::vector<Value>();
    for (const char* t :
         {"null", "true", "0", "-1.5", "12345678901234567890", "\"\"", "\"abc\"", "[]", "[1,1]",
          "[1,\"1\",[1],{\"a\":1}]", "{}", "{\"a\":{\"b\":[null,{\"c\":\"d\"}]},\"e\":2}"}) {
      auto v = morva::value::DecodeJSON(t);
      if (!v.ok()) __builtin_trap();
      out->push_back(*v);
    }
    return out;
  }();
  return *docs;
}

void Check(const js::Schema& schema, const Value& v) {
  auto r = schema.Validate(v);
  volatile size_t sink = r.ok() ? r->size() : r.error().message().size();
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::optional<Value> own;
  if (auto v = morva::value::DecodeJSON(text); v.ok()) own = *v;
  std::optional<Value> rest;
  if (nul != std::string_view::npos) {
    if (auto v = morva::value::DecodeJSON(input.substr(nul + 1)); v.ok()) rest = *v;
  }
  for (std::optional<js::Draft> draft :
       {std::optional<js::Draft>(), std::optional<js::Draft>(js::Draft::k4),
        std::optional<js::Draft>(js::Draft::k6)}) {
    auto schema = js::Schema::Compile(text, draft);
    if (!schema.ok()) continue;
    for (const Value& d : Documents()) Check(**schema, d);
    if (own) Check(**schema, *own);
    if (rest) Check(**schema, *rest);
  }
  return 0;
}
