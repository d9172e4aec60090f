/*
 * Packs byte strings into one length-prefixed buffer and slices such a buffer back into parts.
 * Packing checks the limits and sums the sizes first, then writes into a single reserved string.
 * Unpacking treats the count and lengths as unverified and checks each against the bytes that
 * remain before using it.
 */
#include "morva/internal/message/blob.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "pkg/core/sprintf.h"

namespace morva::message {
namespace {

constexpr uint64_t kFieldLimit = uint64_t{1} << 32;

// Keeps only the low 32 bits of v, so callers check against kFieldLimit first. 258 is written as
// 0, 0, 1, 2.
void PutUint32(std::string* out, uint64_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(b, 4);
}

uint32_t GetUint32(const char* p) {
  // Plain char may be signed; without this cast a byte such as 0xff would widen to a negative
  // number and spoil the higher bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

const vt::core::Error& ErrBadMessageBytes() {
  static const vt::core::Error e("serialised message bytes were in unexpected format");
  return e;
}

vt::core::Result<Bytes> SerializeBytes(const std::vector<Bytes>& parts) {
  if (parts.size() >= kFieldLimit) {
    return vt::core::Errorf(
        "cannot pack %d parts into a batch blob: its count field holds fewer "
        "than 2^32",
        parts.size());
  }
  // One field for the count and one per part: "ab" and "" need 4 * 3 + 2 = 14 bytes.
  size_t total = kIntLen * (parts.size() + 1);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() >= kFieldLimit) {
      return vt::core::Errorf(
          "cannot pack part %d of %d bytes into a batch blob: its length "
          "field holds less than 4 GiB",
          i, parts[i].size());
    }
    total += parts[i].size();
  }
  std::string out;
  out.reserve(total);
  PutUint32(&out, parts.size());
  for (const Bytes& p : parts) {
    PutUint32(&out, p.size());
    out.append(p.view());
  }
  return Bytes::Adopt(std::move(out));
}

vt::core::Result<std::vector<Bytes>> DeserializeBytes(const Bytes& blob) {
  const std::string_view in = blob.view();
  if (in.size() < kIntLen) return ErrBadMessageBytes();
  const uint64_t n = GetUint32(in.data());
  if (n >= in.size()) return ErrBadMessageBytes();
  std::vector<Bytes> parts;
  // Each part needs at least its length field, so the blob's own size bounds what is reserved.
  parts.reserve(static_cast<size_t>(std::min<uint64_t>(n, (in.size() - kIntLen) / kIntLen)));
  size_t pos = kIntLen;
  for (uint64_t i = 0; i < n; ++i) {
    // pos never passes in.size(), so this subtraction cannot wrap around.
    if (in.size() - pos < kIntLen) return ErrBadMessageBytes();
    const uint64_t len = GetUint32(in.data() + pos);
    pos += kIntLen;
    // Comparing with the remainder avoids computing pos + len before len is known to fit.
    if (len > in.size() - pos) return ErrBadMessageBytes();
    parts.push_back(blob.Slice(pos, static_cast<size_t>(len)));
    pos += static_cast<size_t>(len);
  }
  return parts;
}

}  // namespace morva::message
