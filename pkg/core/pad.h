#pragma once
// Padding of one formatted field to a width, as printf-style verbs pad: spaces on the left, or
// on the right with '-', or zeros after the sign of a numeric field with '0'.

#include <string>
#include <string_view>

namespace vt::core {

inline void PadField(std::string& out, std::string_view body, int width, bool minus, bool zero,
                     bool numeric) {
  if (width <= 0 || body.size() >= static_cast<size_t>(width)) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(width) - body.size();
  if (minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

}  // namespace vt::core
