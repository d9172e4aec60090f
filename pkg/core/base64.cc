#include "pkg/core/base64.h"

#include <cstdint>

namespace vt::core {

void AppendBase64(std::string* out, std::string_view raw, Base64Alphabet alphabet, bool pad) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = alphabet == Base64Alphabet::kStd ? kStd : kURL;
  const size_t whole = raw.size() / 3;
  const size_t rest = raw.size() % 3;
  const size_t tail = rest == 0 ? 0 : (pad ? 4 : rest + 1);
  const size_t at = out->size();
  out->resize(at + 4 * whole + tail);
  char* w = out->data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  for (size_t g = 0; g < whole; ++g, in += 3, w += 4) {
    const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    w[0] = a[v >> 18];
    w[1] = a[v >> 12 & 63];
    w[2] = a[v >> 6 & 63];
    w[3] = a[v & 63];
  }
  if (rest == 0) return;
  uint32_t v = uint32_t{in[0]} << 16;
  if (rest == 2) v |= uint32_t{in[1]} << 8;
  w[0] = a[v >> 18];
  w[1] = a[v >> 12 & 63];
  if (rest == 2) {
    w[2] = a[v >> 6 & 63];
  } else if (pad) {
    w[2] = '=';
  }
  if (pad) w[3] = '=';
}

}  // namespace vt::core
