#pragma once

// Helpers shared by the request handler, the connection pipeline and the in-agent paths: cached
// tag sets of per-request metrics, the clamp of client time-outs, the log level of a Kafka error
// and the copy of a request that is safe to log.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kafkaproto/message.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/instrumentation/types/tag_set.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/logging/handler.h"

namespace vt::kafka::utils {

// kafka_key = the API's name.
instrumentation::types::TagSet GetKafkaKeyTagSet(int16_t key);
// kafka_key and outcome ("success", "canceled" for a cancellation, else "error").
instrumentation::types::TagSet GetKafkaKeyAndOutcomeTagSet(int16_t key, const core::Error& err);
// empty_response and outcome.
instrumentation::types::TagSet GetKafkaFetchEmptyResponseAndOutcomeTagSet(bool empty,
                                                                          const core::Error& err);
// The same from the outcome's parts, for callers whose errors are not core::Error values.
instrumentation::types::TagSet GetKafkaFetchEmptyResponseAndOutcomeTagSet(bool empty, bool success,
                                                                          bool canceled);
instrumentation::types::TagSet KafkaTopicTags(const std::string& topic);
instrumentation::types::TagSet KafkaForwardControlPlaneTopicTags(const std::string& topic);
instrumentation::types::TagSet ClientLibraryTags(const std::string& library);
instrumentation::types::TagSet ClientLibraryForwardControlPlaneTags(const std::string& library);

// The time-out clamped to [500 ms, 30 s].
core::Duration ClampTimeout(core::Duration timeout);
std::pair<core::Context, core::CancelFunc> EnforceTimeoutBounds(const core::Context& ctx,
                                                                core::Duration timeout);

// Warn for REBALANCE_IN_PROGRESS, MEMBER_ID_REQUIRED and cancellations; error otherwise.
logging::Level GetErrorLogLevel(const types::KafkaError& err, const core::Error& cause = {});

// A Produce request without its record data (topics and partitions kept, records "*"); any other
// request unchanged.
std::shared_ptr<const kafkaproto::Request> StripSensitiveFieldsFromRequest(
    std::shared_ptr<const kafkaproto::Request> req);

}  // namespace vt::kafka::utils
