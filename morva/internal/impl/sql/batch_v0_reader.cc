/*
 * Parses stored batches by consuming a string_view from the front. get32 and take either advance
 * the view or fail and leave it alone, and readMessagesV0 turns such a failure into the shared
 * corrupt-data error.
 */
#include "morva/internal/impl/sql/batch_v0_reader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "morva/internal/impl/msgpack/codec.h"

namespace morva::impl::sql {

using vt::core::Error;
using vt::core::Result;

namespace {

bool get32(std::string_view* data, uint32_t* v) {
  if (data->size() < 4) return false;
  // Plain char may be signed, and a byte such as 0xff would then not widen to 255.
  const auto* p = reinterpret_cast<const unsigned char*>(data->data());
  *v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  data->remove_prefix(4);
  return true;
}

bool take(std::string_view* data, uint32_t n, std::string_view* out) {
  // A length of zero succeeds even at the end of the input and gives an empty view.
  if (data->size() < n) return false;
  *out = data->substr(0, n);
  data->remove_prefix(n);
  return true;
}

}  // namespace

const Error& errFailedParse() {
  static const Error e("the data appears to be corrupt");
  return e;
}

Result<std::vector<StoredMessageV0>> readMessagesV0(std::string_view data) {
  uint32_t version = 0, n = 0;
  if (!get32(&data, &version) || version != 0) return errFailedParse();
  if (!get32(&data, &n)) return errFailedParse();
  std::vector<StoredMessageV0> out;
  // Each record takes at least 8 bytes: never reserve more than the bytes present can hold.
  out.reserve(std::min<uint64_t>(n, data.size() / 8));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m = 0, c = 0;
    std::string_view meta, content;
    if (!get32(&data, &m) || !take(&data, m, &meta)) return errFailedParse();
    if (!get32(&data, &c) || !take(&data, c, &content)) return errFailedParse();
    VT_ASSIGN_OR_RETURN(value::Value decoded, msgpack::Decode(meta));
    // Null passes as absent metadata, while a number, string or array is refused. Errors from the
    // decoder itself are returned unchanged.
    if (!decoded.is_null() && decoded.kind() != value::Kind::kObject) {
      return Error("metadata is not a map");
    }
    // The content is copied because the view points into the caller's buffer.
    out.push_back(StoredMessageV0{std::move(decoded), std::string(content)});
  }
  return out;
}

}  // namespace morva::impl::sql
