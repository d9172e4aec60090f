#include "pkg/core/base64.h"

#include <array>
#include <cstdint>

#include "pkg/core/error.h"

namespace vt::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The digit of each byte in an alphabet, or -1.
std::array<int8_t, 256> Digits(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

Error Illegal(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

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

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool pad,
                                 bool skip_line_breaks) {
  static const std::array<int8_t, 256> kStdDigits = Digits(kStd);
  static const std::array<int8_t, 256> kURLDigits = Digits(kURL);
  const std::array<int8_t, 256>& digit = alphabet == Base64Alphabet::kStd ? kStdDigits : kURLDigits;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;          // digits in the current group
  int pads = 0;       // padding characters seen in the current group
  bool done = false;  // a padded group has ended the data
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (skip_line_breaks && (c == '\r' || c == '\n')) continue;
    if (done) return Illegal(i);
    if (c == '=') {
      // Padding fills the third and fourth places of a group, never the first two.
      if (!pad || n < 2) return Illegal(i);
      ++pads;
      if (n + pads == 4) done = true;
      continue;
    }
    if (pads > 0 || digit[c] < 0) return Illegal(i);
    acc = acc << 6 | static_cast<uint32_t>(digit[c]);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  if (pads > 0 && !done) return Illegal(text.size());
  if (n == 0) return out;
  if (n == 1 || (pad && !done)) return Illegal(text.size());
  if (n == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace vt::core
