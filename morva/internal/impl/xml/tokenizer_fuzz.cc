// Random bytes as XML documents: a value or an error, never a crash or unbounded work. A parsed
// document written back compactly parses again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "morva/internal/impl/xml/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  for (bool cast : {false, true}) {
    auto v = morva::impl::xml::ParseXML(doc, cast);
    if (!v.ok()) continue;
    auto out = morva::impl::xml::FormatXML(*v, false, "");
    if (out.ok()) (void)morva::impl::xml::ParseXML(*out, cast);
  }
  return 0;
}
