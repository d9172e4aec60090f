// Random bytes as MessagePack: a value or an error, never a crash or unbounded work. A decoded
// value encodes, and the encoding decodes to a value that encodes to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/impl/msgpack/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mp = morva::impl::msgpack;
  std::string_view in(reinterpret_cast<const char*>(data), size);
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
