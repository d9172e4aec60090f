#pragma once

// `vellumtide_kafka_mutation`: turns a record read by the `kafka_zolva` input, whose Kafka
// coordinates travel as metadata, into one structured message holding those coordinates with
// the record's key and value as content:
//
//   {"kafka_topic": s, "kafka_partition": n, "kafka_offset": n, "kafka_timestamp_unix": n,
//    "kafka_key": s, "kafka_value": s}
//
// A metadata value counts only when it was stored with the kind the input gives it (text for
// topic and key, the native integer for partition and offset, a 64-bit integer for the time
// stamp); otherwise its entry is "" or 0. The incoming message's metadata does not travel on.

#include <memory>

#include "morva/public/service/component.h"
#include "morva/public/service/environment.h"
#include "pkg/core/error.h"

namespace vt::morvaplugins {

inline constexpr const char* kKafkaMetadataProcessorName = "vellumtide_kafka_mutation";

// Stateless; safe to call from several tasks at once.
class KafkaMetadataProcessor final : public morva::pub::service::Processor {
 public:
  core::Task<core::Result<morva::pub::service::MessageBatch>> Process(
      core::Context ctx, morva::pub::service::Message m) override;
  core::Task<core::Error> Close(core::Context ctx) override;
};

// The six-entry object for one message; what Process puts into its result.
morva::pub::service::Message KafkaMetadataMessage(const morva::pub::service::Message& in);

// Registers the processor (no configuration fields, status experimental).
core::Error RegisterKafkaMetadataProcessor(morva::pub::service::Environment& env);

}  // namespace vt::morvaplugins
