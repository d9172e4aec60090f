// Random bytes as a stored batch: messages or an error, never a crash or a reservation the
// bytes cannot back; every length read stays within the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/impl/sql/batch_v0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sql = morva::impl::sql;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto msgs = sql::readMessagesV0(in);
  if (!msgs.ok()) return 0;
  size_t content = 0;
  for (const auto& m : *msgs) content += m.content.size();
  if (content > size || msgs->size() * 8 > size) __builtin_trap();
  return 0;
}
