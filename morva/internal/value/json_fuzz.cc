// Decoding any input either fails cleanly or gives a value whose encoding decodes back and
// encodes to the same text again, compact or indented; reading it from a shared buffer (with
// deferred containers) gives the same error or the same encoding.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morva/internal/value/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morva::value;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool use_number : {true, false}) {
    DecodeOptions opts;
    opts.use_number = use_number;
    auto v = DecodeJSON(in, opts);
    auto deferred = DecodeJSON(Bytes::Copy(in), opts);
    if (v.ok() != deferred.ok()) std::abort();
    if (!v.ok()) {
      if (v.error().message() != deferred.error().message()) std::abort();
      continue;
    }
    auto out = EncodeJSON(*v);
    if (!out.ok()) std::abort();  // everything read from JSON can be written as JSON
    auto out_deferred = EncodeJSON(*deferred);
    if (!out_deferred.ok() || *out_deferred != *out) std::abort();
    auto back = DecodeJSON(*out, opts);
    if (!back.ok()) std::abort();
    auto again = EncodeJSON(*back);
    if (!again.ok() || *again != *out) std::abort();
    EncodeOptions pretty;
    pretty.indent = "  ";
    pretty.escape_html = true;
    auto indented = EncodeJSON(*v, pretty);
    if (!indented.ok()) std::abort();
    auto from_indented = DecodeJSON(*indented, opts);
    if (!from_indented.ok() || *EncodeJSON(*from_indented) != *out) std::abort();
  }
  return 0;
}
