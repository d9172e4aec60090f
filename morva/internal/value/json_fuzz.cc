// Decoding any input either fails cleanly or gives a value whose encoding decodes back and
// encodes to the same text again, compact or indented; reading it from a shared buffer (with
// deferred containers) gives the same error or the same encoding, and so does writing a
// container straight from its text, unbuilt.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morva/internal/value/json.h"
#include "morva/internal/value/json_bytes.h"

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
    auto out_bytes = EncodeJSONBytes(*deferred);
    if (!out_bytes.ok() || out_bytes->view() != *out) std::abort();
    EncodeOptions html;
    html.escape_html = true;
    auto out_html = EncodeJSON(*v, html);
    if (!out_html.ok()) std::abort();
    auto deferred_html = EncodeJSON(*deferred, html);
    if (!deferred_html.ok() || *deferred_html != *out_html) std::abort();
    // The whole container left as its text is written from it as building it writes it.
    if (use_number && (v->is(Kind::kArray) || v->is(Kind::kObject))) {
      const Value unbuilt =
          Value::DeferredJSON(v->is(Kind::kObject), Bytes::Copy(in), true, opts.max_depth, 3);
      auto from_text = EncodeJSON(unbuilt);
      if (!from_text.ok() || *from_text != *out) std::abort();
      auto from_text_html = EncodeJSON(unbuilt, html);
      if (!from_text_html.ok() || *from_text_html != *out_html) std::abort();
      Bytes text;
      if (!unbuilt.UnbuiltJSON(&text)) std::abort();
    }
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
