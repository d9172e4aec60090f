// Any YAML converted against a spec of every field kind and shape, then read through every
// accessor, inferred as each component kind and asked for its plugin node: each step fails
// cleanly or succeeds, and a passive conversion never fails where a strict one succeeded (both
// keep component fields as node references).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/inference.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/yaml/value.h"

namespace {

using namespace morva::docs;
using morva::value::Value;

// Recognises three names under whatever kind is asked and echoes that kind back, so a look-up of
// them succeeds for each kind the fuzzer tries.
class Known : public Provider {
 public:
  std::optional<ComponentSpec> GetDocs(std::string_view name, Type type) const override {
    if (name != "stdin" && name != "noop" && name != "memory") return std::nullopt;
    ComponentSpec s;
    s.Name = std::string(name);
    s.Type = std::string(type);
    return s;
  }
};

const FieldSpecs& Specs() {
  static const FieldSpecs fs = {
      FieldString("s", "").Optional(),
      FieldInt("i", "").HasDefault(Value::Int(1)),
      FieldFloat("f", "").Optional(),
      FieldBool("b", "").Optional(),
      FieldString("arr", "").Array(),
      FieldString("grid", "").ArrayOfArrays(),
      FieldFloat("m", "").Map(),
      FieldObject("obj", "").WithChildren({FieldInt("a", "").HasDefault(Value::Int(2))}),
      FieldProcessor("procs", "").Array(),
      FieldInput("input", "").Optional(),
      FieldAnything("any", "").Optional(),
  };
  return fs;
}

// Calls each accessor on each listed key whatever the field's type, so mismatches such as a
// duration read from `grid` occur too. Results are thrown away: what counts is that no call
// crashes.
void Read(const ParsedConfig& c) {
  for (const char* k : {"s", "i", "f", "b", "arr", "grid", "m", "obj", "any"}) {
    const Path p = {k};
    (void)c.FieldString(p);
    (void)c.FieldInt(p);
    (void)c.FieldFloat(p);
    (void)c.FieldBool(p);
    (void)c.FieldDuration(p);
    (void)c.FieldStringList(p);
    (void)c.FieldStringListOfLists(p);
    (void)c.FieldIntList(p);
    (void)c.FieldIntMap(p);
    (void)c.FieldFloatList(p);
    (void)c.FieldObjectListOfLists(p);
    (void)c.FieldObjectMap(p);
    (void)c.Field({k, "*", "a"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The limit is 65536 bytes: an input of exactly that size still runs, one byte more is skipped.
  if (size > (1 << 16)) return 0;
  auto node = UnmarshalYAML(in);
  if (!node.ok()) return 0;
  const ToValueConfig loose{.Passive = true, .FallbackToAny = true};
  auto strict = YAMLToMap(Specs(), *node);
  auto tolerant = YAMLToMap(Specs(), *node, {.Passive = true});
  // `loose` would not do for this comparison: it decodes component fields generically, which can
  // fail, on the alias budget for one, where the strict conversion merely stores a reference.
  if (strict.ok() && !tolerant.ok()) std::abort();
  auto passive = YAMLToMap(Specs(), *node, loose);
  auto [conf, err] = ParsedConfigFromAny(Specs(), morva::yaml::NodeValue(*node));
  if (!err) Read(conf);
  if (passive.ok()) {
    // Feeds the converted value to the generic converter, which so meets the shapes that YAML can
    // produce; a failure here is accepted.
    auto again = AnyToMap(Specs(), *passive, loose);
    if (again.ok()) Read(ParsedConfig(*again));
  }
  const Known provider;
  for (Type kind : {TypeInput, TypeProcessor, TypeMetrics, TypeCache}) {
    auto c = GetInferenceCandidateFromYAML(provider, kind, **node);
    // The plugin node is asked for under the inferred name, so this step needs a successful
    // inference first.
    if (c.ok()) (void)GetPluginConfigYAML(c->Name, **node);
  }
  (void)FieldsFromYAML(**node);
  return 0;
}
