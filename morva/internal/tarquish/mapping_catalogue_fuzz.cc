// Arbitrary bytes as mapping text, parsed with the built-in catalogue that start-up registers
// (its pure functions and methods, the tarquish method among them; imports disabled), and every
// mapping that parses run on a small document and on the text itself, within a small evaluation
// budget so that each input ends quickly. Parse and run failures are fine; a crash, a leak, a
// trap, an abort on allocation or a run past its budget is not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/query/registry.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"

namespace {

namespace parser = morva::tarquish::parser;
namespace query = morva::tarquish::query;
using morva::value::Value;

const parser::Context& Pure() {
  static const auto* ctx = [] {
    if (morva::tarquish::Start(morva::tarquish::DefaultSteps())) __builtin_trap();
    return new parser::Context(query::AllFunctions()->OnlyPure(), query::AllMethods()->OnlyPure(),
                               parser::NewDisabledImporter());
  }();
  return *ctx;
}

void Run(const morva::tarquish::mapping::Executor& exec, std::string content) {
  morva::message::Part p(morva::value::Bytes(std::move(content)));
  p.MetaSetMut("topic", Value::String("t"));
  morva::message::Batch batch({p});
  auto out = exec.MapPart(0, batch);
  volatile size_t sink = out.ok() ? 1 : out.error().message().size();
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parser::Result<morva::tarquish::mapping::ExecutorPtr> m = parser::ParseMapping(Pure(), text);
  if (!m.ok()) return 0;
  m.Payload->SetEvalLimits({.maxSteps = 200'000, .maxBytes = 16 << 20});
  Run(*m.Payload, R"({"a":1,"b":"two","c":[true,null,{"d":2.5}],"m":"root = this.a + 1"})");
  auto quoted = morva::value::EncodeJSON(Value::String(text));
  Run(*m.Payload, quoted.ok() ? *quoted : std::string("null"));
  return 0;
}
