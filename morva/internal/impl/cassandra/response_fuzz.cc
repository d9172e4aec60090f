// Random bytes as a response body: a RESULT (rows decoded by their column types, as the input
// does) and an ERROR, each an answer or an error, never a crash; every cell stays within the
// input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morva/internal/impl/cassandra/protocol.h"
#include "morva/internal/impl/cassandra/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cql = morva::impl::cassandra;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)cql::ErrorOfBody(in);
  vt::core::Result<cql::QueryResult> r = cql::DecodeResult(in);
  if (!r.ok() || r->kind != cql::ResultKind::kRows) return 0;
  const cql::Rows& rows = r->rows;
  size_t cols = rows.meta.columns.size();
  if (rows.cells.size() != rows.count * cols) __builtin_trap();
  for (size_t i = 0; i < rows.cells.size(); ++i) {
    const auto& cell = rows.cells[i];
    if (!cell) continue;
    if (cell->data() < in.data() || cell->data() + cell->size() > in.data() + in.size()) {
      __builtin_trap();
    }
    (void)cql::Unmarshal(rows.meta.columns[i % cols].type, *cell);
  }
  return 0;
}
