#pragma once

// Typed Kafka responses, their encoded forms, and error responses built from a request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafkaproto/message.h"
#include "pkg/common/bytes_pool.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/kafka/types/kafka_error.h"

namespace vt::kafka::protocol {

// The handler's instructions beside a response. IsFlexible unset: the server derives it from
// the request's key and version.
struct ResponseControl {
  std::optional<bool> IsFlexible;
  std::optional<bool> CloseAfterSendingResponse;
};

// The encoded body of a response as the server writes it. A no-op response is never written.
class CloseableResponse {
 public:
  virtual ~CloseableResponse() = default;
  virtual std::string_view Bytes() const = 0;
  // The body as the pieces written one after another: Bytes() alone, unless the response
  // leaves large record data in the buffers it was read into.
  virtual std::vector<std::string_view> Pieces() const { return {Bytes()}; }
  // Gives the bytes back; runs once however often it is called.
  virtual core::Error Close() = 0;
  virtual bool IsNoOp() const = 0;
};
using CloseableResponsePtr = std::unique_ptr<CloseableResponse>;

// A codec response of one API key with the no-op flag and the request it answers. A Fetch
// response also holds the pooled buffers its record data lives in.
class Response {
 public:
  Response(std::unique_ptr<kafkaproto::Response> resp,
           std::shared_ptr<const kafkaproto::Request> req, bool noop = false)
      : resp_(std::move(resp)), req_(std::move(req)), noop_(noop) {}
  ~Response() { (void)Close(); }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Appends the encoded body; an error (a value its version cannot carry) appends nothing.
  [[nodiscard]] core::Error AppendTo(std::string& dst) const { return resp_->AppendTo(dst); }
  // Releases the pooled buffers; never fails, runs once.
  core::Error Close();
  int16_t GetVersion() const { return resp_->GetVersion(); }
  bool IsFlexible() const { return resp_->IsFlexible(); }
  bool IsNoOp() const { return noop_; }
  int16_t ApiKey() const { return resp_->ApiKey(); }
  int16_t MaxVersion() const { return resp_->MaxVersion(); }
  core::Error ReadFrom(std::string_view src) { return resp_->ReadFrom(src); }
  std::unique_ptr<kafkaproto::Request> RequestKind() const;
  kafkaproto::Response* Codec() const { return resp_.get(); }
  const kafkaproto::Request* Request() const { return req_.get(); }
  // Fills the response with the error, echoing the request's lists (once, on a fresh response).
  void SetError(const types::KafkaError& err);
  void SetVersion(int16_t v) { resp_->SetVersion(v); }

  std::vector<::vt::common::PooledBytes> Buffers;
  // Kept until the encoded response has been written to the client, then dropped: a Fetch
  // answer's charge on the agent's fetch memory budget. Encoding hands it on to the encoded form.
  std::shared_ptr<void> HeldUntilWritten;

 private:
  std::unique_ptr<kafkaproto::Response> resp_;
  std::shared_ptr<const kafkaproto::Request> req_;
  bool noop_;
  bool closed_ = false;
};
using ResponsePtr = std::unique_ptr<Response>;

// Whether an error response can be built for the key.
bool HasErrorResponse(int16_t key);

// The response of the request's key and version filled with the error. A key without an error
// response fails with "unhandled message Type:'%s' and Key:%d".
core::Result<ResponsePtr> NewResponseWithError(std::shared_ptr<const kafkaproto::Request> req,
                                               const types::KafkaError& err);

// The name of "Metadata for all topics" error answers' single topic.
inline constexpr std::string_view kThrottlingTopic = "Internal Topic To Signal Throttling";

}  // namespace vt::kafka::protocol
