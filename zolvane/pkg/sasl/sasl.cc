/*
 * Escapes "," and "=" so that names cannot break a comma-separated message: "a,b=c" becomes
 * "a=2Cb=3Dc".
 */
#include "zolvane/pkg/sasl/sasl.h"

namespace zolvane::sasl {

std::string Escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zolvane::sasl
