/*
 * Replaces a message read from Kafka with a new one whose structured content is an object of the
 * record's metadata and body. Process builds it through KafkaMetadataMessage, which reads each
 * metadata key by its expected type and falls back to an empty string or zero. The registration at
 * the end makes the processor available by name in an environment.
 */
#include "pkg/morvaplugins/kafka_metadata.h"

#include <string>
#include <utility>

#include "morva/internal/value/value.h"
#include "morva/public/service/value_impl.h"

namespace vt::morvaplugins {
namespace {

namespace svc = morva::pub::service;
using morva::value::IntWidth;
using morva::value::Kind;

// The stored value under key, or null when the message has none.
morva::value::Value StoredMeta(const svc::Message& m, std::string_view key) {
  std::pair<svc::Value, bool> got = m.MetaGetMut(key);
  if (!got.second) return morva::value::Value();
  return svc::ValueOf(got.first);
}

// A missing key gives a null value, which fails the kind check, so missing and non-string metadata
// both end as an empty string.
std::string TextMeta(const svc::Message& m, std::string_view key) {
  morva::value::Value v = StoredMeta(m, key);
  if (!v.is(Kind::kString)) return "";
  return std::string(v.str().view());
}

// The width has to match as well as the kind: a kafka_offset stored as kInt64 reads as 0, because
// kNative is asked for.
int64_t IntMeta(const svc::Message& m, std::string_view key, IntWidth width) {
  morva::value::Value v = StoredMeta(m, key);
  if (!v.is(Kind::kInt) || v.int_width() != width) return 0;
  return v.int_value();
}

}  // namespace

// The object has the same six keys for every input, since absent metadata is filled in rather than
// left out. The input's raw bytes become kafka_value.
svc::Message KafkaMetadataMessage(const svc::Message& in) {
  svc::Value obj = svc::Value::Object();
  // Set fails only on a value that is not an object.
  (void)obj.Set("kafka_topic", svc::Value::String(TextMeta(in, "kafka_topic")));
  (void)obj.Set("kafka_partition",
                svc::Value::Int(IntMeta(in, "kafka_partition", IntWidth::kNative)));
  (void)obj.Set("kafka_offset", svc::Value::Int(IntMeta(in, "kafka_offset", IntWidth::kNative)));
  (void)obj.Set("kafka_timestamp_unix",
                svc::Value::Int(IntMeta(in, "kafka_timestamp_unix", IntWidth::kInt64)));
  (void)obj.Set("kafka_key", svc::Value::String(TextMeta(in, "kafka_key")));
  (void)obj.Set("kafka_value", svc::Value::String(std::string(in.AsBytes())));
  // A message of its own: no metadata, the background context.
  svc::Message out;
  out.SetStructuredMut(std::move(obj));
  return out;
}

core::Task<core::Result<svc::MessageBatch>> KafkaMetadataProcessor::Process(core::Context,
                                                                            svc::Message m) {
  // One message in gives exactly one message out, in a single batch.
  svc::MessageBatch batch;
  batch.push_back(KafkaMetadataMessage(m));
  co_return batch;
}

core::Task<core::Error> KafkaMetadataProcessor::Close(core::Context) { co_return core::Error(); }

// The processor takes no settings, so the constructor ignores the parsed configuration and
// resources and makes a new instance on each call.
core::Error RegisterKafkaMetadataProcessor(svc::Environment& env) {
  svc::ConfigSpec spec = svc::NewConfigSpec();
  spec.Summary(
      "Turns a record read from Kafka into an object of its topic, partition, offset, time "
      "stamp, key and value.");
  return env.RegisterProcessor(
      kKafkaMetadataProcessorName, spec,
      [](const svc::ParsedConfig&,
         svc::Resources) -> core::Result<std::shared_ptr<svc::Processor>> {
        return std::shared_ptr<svc::Processor>(std::make_shared<KafkaMetadataProcessor>());
      });
}

}  // namespace vt::morvaplugins
