// Any bytes read as a framed Snappy stream either fail cleanly or give bytes that our writer
// frames into a stream reading back the same.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "morva/internal/impl/pure/algorithms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::impl::pure;
  static const bool registered = [] {
    RegisterBaseAlgorithms();
    return true;
  }();
  (void)registered;
  auto reader = strToDecompressReader("snappy");
  if (!reader.ok()) std::abort();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = (*reader)(std::make_shared<ViewReader>(in));
  if (!r.ok()) return 0;
  auto plain = ReadAllCapped(**r, int64_t{16} << 20);
  if (!plain.ok()) return 0;
  std::string framed;
  auto writer = strToCompressWriter("snappy");
  if (!writer.ok()) std::abort();
  auto w = (*writer)(0, std::make_shared<StringWriter>(&framed));
  if (!w.ok() || (*w)->Write(*plain) || (*w)->Close()) std::abort();
  auto again = (*reader)(std::make_shared<ViewReader>(framed));
  if (!again.ok()) std::abort();
  auto back = ReadAllCapped(**again, int64_t{16} << 20);
  if (!back.ok() || *back != *plain) std::abort();
  return 0;
}
