// Arbitrary bytes as mapping text and as an interpolated string. Every failure is rendered in all
// four forms; every success is analysed for the paths it reads and writes, as a workflow orders
// its branches by them, and runs once on a small document with only pure functions and methods
// and no imports. Nothing may crash, leak, trap or take unbounded time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/query/registry.h"
#include "morva/internal/tarquish/testutil/language.h"

namespace {

namespace parser = morva::tarquish::parser;
namespace query = morva::tarquish::query;
using morva::tarquish::text::Runes;

const parser::Context& Pure() {
  static const auto* ctx = [] {
    if (morva::tarquish::testutil::StartLanguage()) __builtin_trap();
    return new parser::Context(query::AllFunctions()->OnlyPure(), query::AllMethods()->OnlyPure(),
                               parser::NewDisabledImporter());
  }();
  return *ctx;
}

size_t Render(const parser::Error& e, std::string_view text) {
  const Runes input = Runes::FromUTF8(text);
  return e.Text().size() + e.ErrorAtPosition(input).size() + e.ErrorAtChar(input).size() +
         e.ErrorAtPositionStructured("fuzz.tq", input).size();
}

morva::message::Batch Document() {
  morva::message::Part p(morva::value::Bytes(R"({"a":1,"b":"two","c":[true,null,{"d":2.5}]})"));
  p.MetaSetMut("topic", morva::value::Value::String("t"));
  return morva::message::Batch({p});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const parser::Context& ctx = Pure();
  volatile size_t sink = 0;

  parser::Result<morva::tarquish::mapping::ExecutorPtr> m = parser::ParseMapping(ctx, text);
  if (!m.ok()) {
    sink = sink + Render(*m.Err, text);
  } else {
    sink = sink + m.Payload->QueryTargets(query::TargetsContext()).paths.size() +
           m.Payload->AssignmentTargets().size();
    morva::message::Batch batch = Document();
    auto out = m.Payload->MapPart(0, batch);
    sink = sink + (out.ok() ? 1 : out.error().message().size());
  }

  parser::Result<morva::tarquish::field::ExpressionPtr> f = parser::ParseField(ctx, text);
  if (!f.ok()) {
    sink = sink + Render(*f.Err, text);
  } else {
    morva::message::Batch batch = Document();
    auto s = f.Payload->String(0, &batch);
    sink = sink + (s.ok() ? s->size() : s.error().message().size());
  }
  return 0;
}
