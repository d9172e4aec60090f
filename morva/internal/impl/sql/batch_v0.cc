/*
 * Converts between message batches and their version 0 stored bytes. Writing puts down the version
 * and the count, then each message's encoded metadata and content, each behind its length. Reading
 * leaves the parsing and its checks to readMessagesV0 and only rebuilds messages from the records
 * it returns.
 */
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
  // Shifting puts the highest byte first whatever the machine's byte order: 258 is written as 00
  // 00 01 02.
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out->append(b, 4);
}

}  // namespace

Error appendBatchV0(const MessageBatch& b, std::string* out) {
  if (b.size() > kMax32) return Error("batch of more than 4294967295 messages cannot be stored");
  // An empty batch is just these two words, eight zero bytes. After a later failure the bytes
  // appended so far stay in *out, so its contents are usable only on success.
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
  VT_ASSIGN_OR_RETURN(std::vector<StoredMessageV0> stored, readMessagesV0(data));
  MessageBatch out;
  out.reserve(stored.size());
  for (StoredMessageV0& s : stored) {
    Message msg{std::move(s.content)};
    // Metadata stored as a MessagePack nil decodes to null and leaves the message without any.
    if (!s.meta.is_null()) {
      pub::service::Value obj = pub::service::WrapValue(std::move(s.meta));
      for (const std::string& k : obj.Keys()) msg.MetaSetMut(k, *obj.Get(k));
    }
    out.push_back(std::move(msg));
  }
  return out;
}

}  // namespace morva::impl::sql
