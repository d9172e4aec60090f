#include "morva/internal/impl/sql/batch_v0.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "morva/internal/impl/msgpack/codec.h"
#include "morva/public/service/value_impl.h"

namespace morva::impl::sql {

using pub::service::Message;
using pub::service::MessageBatch;
using vt::core::Error;
using vt::core::Result;

namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

void put32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out->append(b, 4);
}

bool get32(std::string_view* data, uint32_t* v) {
  if (data->size() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(data->data());
  *v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  data->remove_prefix(4);
  return true;
}

bool take(std::string_view* data, uint32_t n, std::string_view* out) {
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

Error appendBatchV0(const MessageBatch& b, std::string* out) {
  if (b.size() > kMax32) return Error("batch of more than 4294967295 messages cannot be stored");
  put32(out, 0);
  put32(out, static_cast<uint32_t>(b.size()));
  for (const Message& m : b) {
    value::Object meta;
    m.MetaWalkMut([&](std::string_view k, const pub::service::Value& v) {
      meta.insert_or_assign(value::Bytes(k), pub::service::ValueOf(v));
      return Error();
    });
    std::string enc;
    if (Error err = msgpack::Encode(value::Value::MakeObject(std::move(meta)), &enc)) return err;
    std::string_view content = m.AsBytes();
    if (enc.size() > kMax32 || content.size() > kMax32) {
      return Error("message metadata or content of more than 4294967295 bytes cannot be stored");
    }
    put32(out, static_cast<uint32_t>(enc.size()));
    out->append(enc);
    put32(out, static_cast<uint32_t>(content.size()));
    out->append(content);
  }
  return Error();
}

Result<MessageBatch> readBatch(std::string_view data) {
  uint32_t version = 0, n = 0;
  if (!get32(&data, &version) || version != 0) return errFailedParse();
  if (!get32(&data, &n)) return errFailedParse();
  MessageBatch out;
  // Each record takes at least 8 bytes: never reserve more than the bytes present can hold.
  out.reserve(std::min<uint64_t>(n, data.size() / 8));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m = 0, c = 0;
    std::string_view meta, content;
    if (!get32(&data, &m) || !take(&data, m, &meta)) return errFailedParse();
    if (!get32(&data, &c) || !take(&data, c, &content)) return errFailedParse();
    Message msg{std::string(content)};
    VT_ASSIGN_OR_RETURN(value::Value decoded, msgpack::Decode(meta));
    if (!decoded.is_null()) {
      pub::service::Value obj = pub::service::WrapValue(std::move(decoded));
      if (obj.GetType() != pub::service::Value::Type::kObject) {
        return Error("metadata is not a map");
      }
      for (const std::string& k : obj.Keys()) msg.MetaSetMut(k, *obj.Get(k));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace morva::impl::sql
