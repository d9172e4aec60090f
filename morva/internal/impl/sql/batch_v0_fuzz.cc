// Random bytes as a stored batch: a batch or an error, never a crash or a reservation the bytes
// cannot back. A batch that reads writes back to bytes that read as the same messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/impl/sql/batch_v0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sql = morva::impl::sql;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto b = sql::readBatch(in);
  if (!b.ok()) return 0;
  std::string out;
  if (sql::appendBatchV0(*b, &out)) return 0;
  auto again = sql::readBatch(out);
  if (!again.ok() || again->size() != b->size()) __builtin_trap();
  for (size_t i = 0; i < b->size(); ++i) {
    if ((*again)[i].AsBytes() != (*b)[i].AsBytes()) __builtin_trap();
  }
  return 0;
}
