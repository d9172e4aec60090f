// Random bytes as MessagePack: a value or an error, never a crash or unbounded work. A decoded
// value encodes, and the encoding decodes to a value that encodes to the same bytes again.
// The same bytes as JSON text: what EncodePlainJSON takes, it writes as the value the JSON reader
// makes of the text encodes, and it takes nothing that reader refuses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/impl/msgpack/codec.h"
#include "morva/internal/value/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mp = morva::impl::msgpack;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string plain;
  if (mp::EncodePlainJSON(in, &plain)) {
    auto doc = morva::value::DecodeJSON(in);
    if (!doc.ok()) __builtin_trap();
    std::string general;
    if (mp::Encode(*doc, &general) || general != plain) __builtin_trap();
  } else if (!plain.empty()) {
    __builtin_trap();
  }

  size_t used = 0;
  auto v = mp::Decode(in, &used);
  if (!v.ok()) return 0;
  if (used == 0 || used > size) __builtin_trap();
  std::string once;
  if (mp::Encode(*v, &once)) __builtin_trap();
  auto again = mp::Decode(once);
  if (!again.ok()) __builtin_trap();
  std::string twice;
  if (mp::Encode(*again, &twice) || twice != once) __builtin_trap();
  return 0;
}
