// Footer bytes from object storage are outside input: parsing must refuse or accept them
// without reading past the tables it builds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/filecache/footer_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = vt::filecache::ParseFooter(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v.ok()) {
    for (const auto& b : v->Batches) {
      // Every batch's page range is checked by the readers before use; touch it here as they do.
      if (uint64_t{b.BatchPageOffset} + b.BatchPageCount <= v->Pages.size()) {
        for (uint64_t i = b.BatchPageOffset; i < uint64_t{b.BatchPageOffset} + b.BatchPageCount;
             ++i) {
          (void)v->Pages[i].PageLength;
        }
      }
    }
  }
  return 0;
}
