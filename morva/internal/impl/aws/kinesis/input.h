#pragma once

// The `aws_kinesis` input: reads one or more Kinesis streams. In balanced mode every input
// naming the same checkpoint table takes a share of a stream's open shards through leases in
// that table, and one holding at least two more shards than another gives one up to it; in
// explicit mode ("stream:shard") the configuration names the shards. Each held shard is read by
// a consumer task of its own (consumer.h); all hand their batches to one queue that ReadBatch
// takes from.

#include <memory>
#include <string>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws::kinesis {

pub::service::ConfigSpec kinesisInputSpec();

// The input as the registered constructor builds it (wrapped for `auto_replay_nacks`), with
// lease timing, batch periods and commit deadlines on `clock`.
vt::core::Result<std::shared_ptr<pub::service::BatchInput>> newKinesisInput(
    const pub::service::ParsedConfig& conf, pub::service::Resources res, vt::core::Clock& clock);

vt::core::Error RegisterKinesisInput(pub::service::Environment& env,
                                     vt::core::Clock& clock = vt::core::SystemClock());

// One stream identifier: "foo", "foo:0", "arn:aws:kinesis:...:stream/foo:0".
struct ParsedStreamID {
  std::string stream, shard;
};
vt::core::Result<ParsedStreamID> parseStreamID(const std::string& id);

}  // namespace morva::impl::aws::kinesis
