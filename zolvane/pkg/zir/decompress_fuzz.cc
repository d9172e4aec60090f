// Feeds arbitrary bytes to the batch decompressor: the first byte picks the codec, the rest is
// the compressed input. Nothing may crash, and no result may exceed the byte limit.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zolvane/pkg/zir/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kLimit = 1 << 20;
  static const auto d = zolvane::zir::decompressor::newDecompressor();
  std::string_view src(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto out = d->decompress(src, static_cast<uint8_t>(data[0] % 6), kLimit);
  if (out.ok() && !out->is_input() && out->view().size() > kLimit) std::abort();
  auto x = zolvane::zir::xerialDecode(src, kLimit);
  if (x.ok() && x->size() > kLimit) std::abort();
  return 0;
}
