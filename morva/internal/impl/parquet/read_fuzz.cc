// Reads whatever the fuzzer gives as a Parquet file: footer, schema, page headers, encodings and
// codecs. Only clean errors may come out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "morva/internal/impl/parquet/parquet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::impl::parquet;
  Limits limits;
  limits.max_page_bytes = 1 << 20;
  limits.max_decoded_bytes = 64 << 20;
  auto r = OpenMemoryFile(
      morva::value::Bytes(std::string_view(reinterpret_cast<const char*>(data), size)), limits);
  if (!r.ok()) return 0;
  std::vector<morva::value::Value> rows;
  (void)ReadAllRows(**r, 16, &rows);
  return 0;
}
