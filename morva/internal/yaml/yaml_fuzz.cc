// Parsing any input fails cleanly or gives a tree whose emitted text parses back, emits to the
// same text again, and means the same (where the document has a JSON form within budget).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morva/internal/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::yaml;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Limits limits;
  limits.max_bytes = 1 << 16;
  auto docs = ParseAll(in, limits);
  if (!docs.ok()) return 0;
  ExpandBudget budget;
  budget.max_nodes = 1 << 14;
  budget.max_bytes = 1 << 20;
  for (const auto& doc : *docs) {
    const std::string once = Emit(*doc);
    auto back = Parse(once);
    if (!back.ok()) std::abort();
    if (Emit(**back) != once) std::abort();
    auto a = ToJSON(*doc, budget);
    auto b = ToJSON(**back, budget);
    if (a.ok() != b.ok() || (a.ok() && *a != *b)) std::abort();
  }
  return 0;
}
