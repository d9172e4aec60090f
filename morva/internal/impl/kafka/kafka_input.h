#pragma once

// The `kafka` input on librdkafka. Plain topic names are consumed as a member of a consumer
// group: librdkafka's rebalance events start and end a session, each claimed partition is read
// from its own queue, and acknowledged offsets are stored for the client's periodic commit.
// Explicit partitions ("foo:0", "foo:0-5") are assigned directly, start at the group's committed
// offsets, and the input commits acknowledged offsets itself every `commit_period` and at close.
//
// Each partition batches on its own and hands batches to ReadBatch through one unbuffered
// queue. With `checkpoint_limit` 1 a batch is handed on only once the previous one of its
// partition was delivered (lock-step); above 1 at most that many messages of a partition are in
// flight, and the committed offset is that of the longest delivered prefix.

#include <memory>

#include "morva/internal/impl/kafka/rdkafka.h"
#include "morva/internal/message/part.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/result.h"

namespace morva::impl::kafka {

pub::service::ConfigSpec kafkaInputSpec();

// The reader of a parsed `kafka` block, not yet wrapped for replays and tracing.
vt::core::Result<std::shared_ptr<pub::service::BatchInput>> newKafkaReaderFromParsed(
    const pub::service::ParsedConfig& conf, pub::service::Resources res);

// The client properties the reader of a parsed block consumes with (group mode).
vt::core::Result<rdk::ClientConfig> kafkaInputClientConfig(const pub::service::ParsedConfig& conf,
                                                           const pub::service::Resources& res);

// A consumed record as a message: headers first, then the kafka_ keys over them (kafka_lag is
// the high-water mark less the offset less one, never negative).
message::Part dataToPart(int64_t highWaterMark, const rdk::ConsumedRecord& rec, bool multiHeader);

// Registers the `kafka` input.
vt::core::Error RegisterKafkaInput(pub::service::Environment& env);

}  // namespace morva::impl::kafka
