// The data built-ins that decode message content, on arbitrary bytes: the first byte picks a
// method (CSV with and without lazy quotes, JSON, YAML, URL, the six decoders, Ascii85 and Z85
// encoding, a regular expression taken from the input), the rest is the text it reads, and every
// parsed result is written back as JSON and YAML. Errors are fine; a crash, a leak, a trap or an
// unbounded allocation is not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"

namespace {

using namespace morva;

const std::vector<tarquish::mapping::ExecutorPtr>& Mappings() {
  static const auto* execs = [] {
    auto* out = new std::vector<tarquish::mapping::ExecutorPtr>();
    if (tarquish::Start(tarquish::DefaultSteps())) return out;
    const char* texts[] = {
        "root = this.v.parse_csv()",
        "root = this.v.parse_csv(parse_header_row: false, lazy_quotes: true)",
        "root = this.v.parse_csv(delimiter: \";\")",
        "root = this.v.parse_json(use_number: true).format_yaml()",
        "root = this.v.parse_json()",
        "root = this.v.parse_yaml().format_json()",
        "root = this.v.parse_yaml().format_yaml()",
        "root = this.v.parse_url()",
        "root = this.v.decode(\"base64\")",
        "root = this.v.decode(\"base64url\")",
        "root = this.v.decode(\"base64rawurl\")",
        "root = this.v.decode(\"hex\")",
        "root = this.v.decode(\"ascii85\")",
        "root = this.v.decode(\"z85\")",
        "root = this.v.encode(\"ascii85\").decode(\"ascii85\")",
        "root = this.v.encode(\"z85\")",
        "root = this.v.re_replace_all(this.v.slice(0, 8), \"$1${x}$$\")",
        "root = this.v.re_find_all_object(this.v.slice(0, 6))",
        "root = this.v.parse_json().collapse().without(\"a.b\").keys()",
        "root = this.v.parse_json().sort()",
        "root = this.v.parse_json().unique()",
    };
    for (const char* t : texts) {
      auto exec = tarquish::parser::ParseMapping(tarquish::parser::GlobalContext(), t);
      if (exec.ok()) out->push_back(exec.Payload);
    }
    return out;
  }();
  return *execs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& execs = Mappings();
  if (size == 0 || execs.empty()) return 0;
  const auto& exec = execs[data[0] % execs.size()];
  value::Object doc;
  doc.emplace(value::Bytes("v"),
              value::Value::String(std::string(reinterpret_cast<const char*>(data + 1), size - 1)));
  vt::core::Result<std::string> json = value::EncodeJSON(value::Value::MakeObject(std::move(doc)));
  if (!json.ok()) return 0;
  message::Batch batch({message::Part(value::Bytes(*json))});
  (void)exec->MapPart(0, batch);
  return 0;
}
