// Unpacking any input either fails cleanly or gives parts that pack back into the bytes that
// were read (a blob may carry trailing bytes, which are ignored).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "morva/internal/message/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::message;
  const Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
  auto parts = DeserializeBytes(in);
  if (!parts.ok()) return 0;
  auto packed = SerializeBytes(*parts);
  if (!packed.ok()) std::abort();
  if (!in.view().starts_with(packed->view())) std::abort();
  return 0;
}
