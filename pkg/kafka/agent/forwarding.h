#pragma once

// What the handler needs of the control plane, and the batching of forwarded requests.

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/batcher/sharded_holder.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::kafka::agent {

// The control-plane calls of the front end: forwarded requests singly and in batches, and SASL
// exchanges. Requests are passed by value: the task may outlive the caller's frame.
class ForwardingClient {
 public:
  virtual ~ForwardingClient() = default;
  virtual core::Task<core::Result<streampb::KafkaResponse>> Kafka(core::Context ctx,
                                                                  streampb::KafkaRequest req) = 0;
  virtual core::Task<core::Result<streampb::KafkaBatchResponse>> KafkaBatch(
      core::Context ctx, streampb::KafkaBatchRequest req) = 0;
  virtual core::Task<core::Result<streampb::SaslAuthResponse>> SaslAuth(
      core::Context ctx, streampb::SaslAuthRequest req) = 0;
  virtual std::string VirtualClusterID() const = 0;
};

// One forwarded request in a key's batcher; its cost is the message's encoded size in bytes.
struct KafkaRequestItem {
  streampb::KafkaRequest Request;
  int64_t Cost = 0;
  int64_t GetCost() const { return Cost; }
};

using KafkaBatcherHolder =
    batcher::ShardedBatchersHolder<int16_t, KafkaRequestItem, streampb::KafkaResponse>;

// Groups forwarded requests of one API key from every connection into one batched call, through
// one request micro-batcher per key ("kafka_batcher": one shard, idle batchers looked for every
// 60 s and removed after 300 s, 64 requests or 256 KiB of encoded messages a batch, a 50 ms
// tick). A request that arrives while no call of its key is in flight leaves at once, so a lone
// client is never held for a tick; those that arrive while one is in flight gather and leave
// together when it ends, at the limits, or at the tick, whichever comes first. A batch is one
// KafkaBatch call listing the requests in batch order, whose n-th answer settles the n-th
// request; an answer of another length fails them all with the invariant violation "unexpected
// batch response: %v batches expected, received %v".
class KafkaBatcher final
    : public batcher::BatcherHolder<int16_t, KafkaRequestItem, streampb::KafkaResponse> {
 public:
  // The batchers run until shutdown ends or Close; scope gets the tag module = "kafka_batcher".
  KafkaBatcher(core::Context shutdown, const instrumentation::Scope& scope,
               std::shared_ptr<ForwardingClient> client, core::Clock& clock = core::SystemClock());
  ~KafkaBatcher() override;

  // The answer to req, through the batcher of its key. The context must have a deadline
  // ("cannot submit request to batcher without context deadline"); once the batchers have
  // stopped, "batcher is closed".
  core::Task<core::Result<streampb::KafkaResponse>> Submit(core::Context ctx,
                                                           streampb::KafkaRequest req);
  // The batcher of an API key.
  std::shared_ptr<batcher::Batcher<KafkaRequestItem, streampb::KafkaResponse>> GetBatcher(
      const int16_t& key) override;
  // Stops every key's batcher: each sends what it holds and then refuses submissions.
  void Close();

 private:
  core::CancelFunc stop_;
  std::unique_ptr<KafkaBatcherHolder> holder_;
};

}  // namespace vt::kafka::agent
