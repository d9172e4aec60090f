/*
 * Creates Kafka request objects by API key and decodes encoded bodies into them. The version must
 * be set before anything else is asked of a request, because both the flexible check and the body
 * layout depend on it. Errors from the inner steps are wrapped with context.
 */
#include "pkg/kafka/protocol/request.h"

#include "kafkaproto/generated/registry.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace vt::kafka::protocol {

core::Result<std::unique_ptr<kafkaproto::Request>> RequestForKey(int16_t key) {
  auto req = kafkaproto::NewRequest(key);
  if (!req) return core::Error(core::Sprintf("RequestForKey: unhandled key: %d", key));
  return req;
}

core::Result<bool> IsFlexible(int16_t key, int16_t version) {
  auto req = RequestForKey(key);
  if (!req.ok()) {
    return core::Errorf("error getting request for key: %d, err: %w", key, req.error());
  }
  (*req)->SetVersion(version);
  return (*req)->IsFlexible();
}

core::Result<std::shared_ptr<kafkaproto::Request>> DecodeRequest(int16_t key, int16_t version,
                                                                 std::string_view encoded) {
  auto fresh = RequestForKey(key);
  if (!fresh.ok()) {
    return core::Errorf("error getting request for key: %d, err: %w", key, fresh.error());
  }
  std::shared_ptr<kafkaproto::Request> req = std::move(fresh).value();
  req->SetVersion(version);
  std::string_view body = encoded;
  if (req->IsFlexible()) {
    zolvane::kbin::Reader r(body);
    uint32_t n = r.Uvarint();
    // Each field is a tag, a size and that many bytes. Testing r.Ok() too ends the loop at the
    // first failed read, however large the announced count.
    for (uint32_t i = 0; i < n && r.Ok(); ++i) {
      r.Uvarint();
      // The size is unsigned, so it is checked before being narrowed to int.
      uint32_t size = r.Uvarint();
      (void)r.Span(size > 0x7fffffffu ? -1 : static_cast<int>(size));
    }
    if (!r.Ok()) {
      return core::Errorf("error parsing request: %w",
                          core::Error("truncated request header tagged fields"));
    }
    // What the reader has not consumed is the request body itself.
    body = r.Src;
  }
  if (core::Error err = req->ReadFrom(body, kafkaproto::DecodeMode::kAlias)) {
    return core::Errorf("error parsing request: %w", err);
  }
  return req;
}

}  // namespace vt::kafka::protocol
