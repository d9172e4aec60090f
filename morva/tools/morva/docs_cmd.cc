#include "morva/tools/morva/docs_cmd.h"

#include <array>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/inference.h"
#include "morva/internal/docs/markdown.h"
#include "morva/internal/yaml/value.h"

namespace morva::tools {
namespace {

constexpr std::array<docs::Type, 9> kKinds = {
    docs::TypeBuffer,    docs::TypeCache,     docs::TypeInput,  docs::TypeMetrics, docs::TypeOutput,
    docs::TypeProcessor, docs::TypeRateLimit, docs::TypeTracer, docs::TypeScanner};

}  // namespace

value::Value FullExample(const docs::ComponentSpec& spec) {
  value::Object o;
  if (docs::IsReservedField(spec.Type, "label")) {
    o.insert_or_assign(value::Bytes("label"), value::Value::String(""));
  }
  auto conf = yaml::DecodeValue(*docs::ToYAML(spec.Config, true));
  o.insert_or_assign(value::Bytes(spec.Name), conf.ok() ? *conf : value::Value());
  return value::Value::MakeObject(std::move(o));
}

int RunDocs(const docs::Provider& provider, std::string_view kind, std::string_view name,
            std::ostream& out, std::ostream& err) {
  bool known_kind = false;
  for (docs::Type k : kKinds) known_kind = known_kind || k == kind;
  if (!known_kind) {
    err << "morva docs: unknown component kind '" << kind
        << "': one of buffer, cache, input, metrics, output, processor, rate_limit, scanner, "
           "tracer\n";
    return 1;
  }
  std::optional<docs::ComponentSpec> spec = provider.GetDocs(name, kind);
  if (!spec) {
    err << "morva docs: no " << kind << " component named '" << name << "'\n";
    return 1;
  }
  vt::core::Result<std::string> page = docs::AsMarkdown(*spec, provider, true, FullExample(*spec));
  if (!page.ok()) {
    err << "morva docs: " << page.error().message() << "\n";
    return 1;
  }
  out << *page;
  return out.good() ? 0 : 1;
}

}  // namespace morva::tools
