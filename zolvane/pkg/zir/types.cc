/*
 * Builds and prints Offset values. Each positioning method copies the receiver, changes a few
 * fields and returns the copy, so calls chain and the source stays as it was. At and AtCommitted
 * leave a relative distance in place, whereas AfterMilli resets it and the epoch. AfterMilli
 * belongs last in a chain, because the later calls clear its flag.
 */
#include "zolvane/pkg/zir/types.h"

namespace zolvane::zir {

std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " ";
    out += names[i];
  }
  return out + "]";
}

std::string bracketed(const std::vector<int32_t>& numbers) {
  std::string out = "[";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(numbers[i]);
  }
  return out + "]";
}

Offset Offset::At(int64_t a) const {
  Offset o = *this;
  o.at = a < -2 ? -2 : a;
  o.afterMilli = false;
  return o;
}

Offset Offset::AtCommitted() const {
  Offset o = *this;
  // Assigned directly because At would clamp -999 to -2, turning the committed position into the
  // partition's start.
  o.at = atCommitted;
  o.noReset = true;
  o.afterMilli = false;
  return o;
}

Offset Offset::Relative(int64_t n) const {
  Offset o = *this;
  o.relative = n;
  o.afterMilli = false;
  return o;
}

Offset Offset::WithEpoch(int32_t e) const {
  Offset o = *this;
  o.epoch = e < 0 ? -1 : e;
  o.afterMilli = false;
  return o;
}

Offset Offset::AfterMilli(int64_t millisec) const {
  Offset o = *this;
  o.at = millisec;
  o.relative = 0;
  o.epoch = -1;
  o.afterMilli = true;
  return o;
}

std::string Offset::String() const {
  std::string rel;
  if (relative > 0) {
    rel = "+" + std::to_string(relative);
  } else if (relative < 0) {
    // The magnitude, written from the unsigned value so the lowest int64 prints too.
    rel = "-" + std::to_string(0 - static_cast<uint64_t>(relative));
  }
  // For example, at 5, relative -3, epoch -1 and currentEpoch 0 print as "{5-3 e-1 ce0}".
  return "{" + std::to_string(at) + rel + " e" + std::to_string(epoch) + " ce" +
         std::to_string(currentEpoch) + "}";
}

std::string Offset::MarshalJSON() const {
  std::string out = "{\"At\":" + std::to_string(at);
  if (relative != 0) out += ",\"Relative\":" + std::to_string(relative);
  out += ",\"Epoch\":" + std::to_string(epoch) +
         ",\"CurrentEpoch\":" + std::to_string(currentEpoch) + "}";
  return out;
}

}  // namespace zolvane::zir
