#pragma once

// What the handler needs of the control plane, and the batching of forwarded requests.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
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

// Groups forwarded requests of one API key from every connection into one batched call. A request
// that arrives while no call of its key is in flight leaves at once, so a lone client is never
// held for a tick; those that arrive while one is in flight gather and leave together when it
// ends, when they reach 64 requests or 256 KiB of encoded messages, or at the 50 ms tick after
// the first of them, whichever comes first.
class KafkaBatcher {
 public:
  static constexpr size_t kMaxItems = 64;
  static constexpr size_t kMaxCost = 262144;
  static constexpr core::Duration kInterval = std::chrono::milliseconds(50);

  KafkaBatcher(std::shared_ptr<ForwardingClient> client, core::Clock& clock = core::SystemClock());
  ~KafkaBatcher();

  // The answer to req. The context must have a deadline ("cannot submit request to batcher
  // without context deadline"); after Close, "batcher is closed".
  core::Task<core::Result<streampb::KafkaResponse>> Submit(core::Context ctx,
                                                           streampb::KafkaRequest req);
  // Sends what is queued and refuses later submissions.
  void Close();
  // Requests of the key waiting to be sent (for tests).
  size_t Queued(int32_t key);

  struct Item;
  struct Key;

 private:
  std::shared_ptr<Key> KeyBatcher(int32_t key);

  std::shared_ptr<ForwardingClient> client_;
  core::Clock& clock_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<int32_t, std::shared_ptr<Key>> keys_;
};

}  // namespace vt::kafka::agent
