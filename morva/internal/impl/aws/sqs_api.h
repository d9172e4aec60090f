#pragma once

// The SQS calls the SQS input and output and the S3 input's notification mode make, in the JSON
// 1.0 protocol (a POST of a JSON object named by X-Amz-Target), on one queue. Every call is
// bounded in time (30 s beyond the long-poll wait) and its answer in bytes.

#include <boost/json/fwd.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/aws/session.h"
#include "pkg/core/executor.h"

namespace morva::impl::aws {

// One received message. `body` is absent when the service sent none.
struct SQSMessage {
  std::string id;
  std::string receiptHandle;
  std::optional<std::string> body;
  // System attributes ("SentTimestamp", "ApproximateReceiveCount", ...).
  std::map<std::string, std::string> attributes;
  // Message attributes; the value is absent for those that carry no string (binary or lists).
  std::map<std::string, std::optional<std::string>> messageAttributes;
};

// A message handle: its ID within a batch request, its receipt handle.
struct SQSHandle {
  std::string id;
  std::string receiptHandle;
};

// An entry a batch call reports as failed.
struct SQSFailedEntry {
  std::string id;
  std::string code;
  std::string message;
  bool senderFault = false;
};

struct SQSReceiveOptions {
  int32_t maxNumberOfMessages = 10;
  int32_t waitTimeSeconds = 0;
  std::vector<std::string> attributeNames;
  std::vector<std::string> messageAttributeNames;
};

// The most entries one batch request may carry.
inline constexpr size_t kSQSMaxBatchEntries = 10;

class sqsAPI {
 public:
  sqsAPI(Session session, std::string queueURL);

  const std::string& QueueURL() const { return url_; }

  vt::core::Task<vt::core::Result<std::vector<SQSMessage>>> ReceiveMessage(
      vt::core::Context ctx, SQSReceiveOptions opts) const;
  // The entries the service refused; a failed call is the error.
  vt::core::Task<vt::core::Result<std::vector<SQSFailedEntry>>> DeleteMessageBatch(
      vt::core::Context ctx, std::vector<SQSHandle> entries) const;
  vt::core::Task<vt::core::Result<std::vector<SQSFailedEntry>>> ChangeMessageVisibilityBatch(
      vt::core::Context ctx, std::vector<SQSHandle> entries, int32_t visibilityTimeout) const;
  vt::core::Task<vt::core::Error> DeleteMessage(vt::core::Context ctx,
                                                std::string receiptHandle) const;
  vt::core::Task<vt::core::Error> ChangeMessageVisibility(vt::core::Context ctx,
                                                          std::string receiptHandle,
                                                          int32_t visibilityTimeout) const;
  // Entries as the SendMessageBatch request carries them.
  vt::core::Task<vt::core::Result<std::vector<SQSFailedEntry>>> SendMessageBatch(
      vt::core::Context ctx, boost::json::array entries) const;

 private:
  vt::core::Task<vt::core::Result<boost::json::object>> Call(vt::core::Context ctx,
                                                             std::string action,
                                                             boost::json::object body,
                                                             vt::core::Duration extraWait,
                                                             int64_t maxAnswerBytes) const;

  const Session session_;
  const std::string url_;
};

}  // namespace morva::impl::aws
