// Unquote reads text from configurations and metric paths: it must never crash, and it must read
// back whatever Quote writes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/core/sprintf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)vt::core::Unquote(in);
  auto back = vt::core::Unquote(vt::core::Quote(in));
  if (!back.ok() || *back != in) std::abort();
  return 0;
}
