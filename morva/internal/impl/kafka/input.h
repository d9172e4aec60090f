#pragma once

// The `kafka_zolva` input: consumes Kafka topics through the zolvane client, as a consumer
// group member (offsets of delivered messages committed under the group) or directly from
// whole topics and explicit partitions (nothing committed).
//
// One poll loop per connection fetches records and hands each to the tracker of its partition,
// which batches by the `batching` policy and offers each batch on an unbuffered queue that
// ReadBatch takes from. Without a batching policy each record is a batch of its own: the poll
// loop offers a fetch's records in one hand-over, whose batches ReadBatch then gives out one by
// one, tracking each as it goes and leaving out those of partitions closed since. A partition whose
// handed-on and unacknowledged messages reach `checkpoint_limit` is paused until they fall below
// it. Acknowledgements release batches in any order; the newest record of the longest acknowledged
// prefix is marked for the client's periodic commit, and the revoke handler commits the marks
// before partitions move on.
//
// No lock is held while a batch waits to be taken: the hand-off of a batched partition waits
// under that partition's own asynchronous lock only, and ends when the partition is revoked; the
// hand-over of a fetch's records holds none, and a revoke does not wait for it. So a revoke never
// waits for the stream to read.

#include <memory>

#include "morva/internal/component/input/interface.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/result.h"
#include "zolvane/pkg/zir/logger.h"

namespace morva::impl::kafka {

pub::service::ConfigSpec zolvaKafkaInputSpec();

// The reader of a parsed `kafka_zolva` block, not yet wrapped for replaying rejected batches.
vt::core::Result<component::input::AsyncPtr> newZolvaKafkaReaderFromConfig(
    const pub::service::ParsedConfig& conf, pub::service::Resources res);

}  // namespace morva::impl::kafka
