#pragma once

// The shard consumer of the Kinesis input: one task per held shard pulls records, batches them
// with the input's policy and hands each batch to the input's queue. A capped in-order tracker
// follows the dispatched batches, so the shard's acknowledged sequence only covers records
// every batch up to which has been acknowledged; it is written to the checkpoint table once per
// commit period, which also renews the lease. The consumer ends when another client takes the
// shard (yielding its sequence into the thief's row), when the shard is closed and read to its
// end (deleting the row once everything is acknowledged), or when the input closes (a final
// checkpoint releases the row).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/impl/aws/kinesis/api.h"
#include "morva/internal/impl/aws/kinesis/checkpointer.h"
#include "morva/internal/impl/kafka/checkpoint.h"
#include "morva/public/service/component.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/xretry/exponential.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::aws::kinesis {

struct streamInfo {
  std::vector<std::string> explicitShards;  // empty for a balanced stream
  std::string id;   // as configured: the stream's key in the checkpoint table
  std::string arn;  // learnt on connecting; every Kinesis call names the stream by it
};

struct asyncMessage {
  pub::service::MessageBatch msg;
  pub::service::AckFunc ackFn;
};
using MessageQueue = vt::xsync::Channel<asyncMessage>;

// Pull back-offs shared by the consumers of one input. A back-off is reset when it is taken, so
// a consumer that takes one after an idle spell starts from the first interval.
class BackOffPool {
 public:
  explicit BackOffPool(vt::core::Clock& clock) : clock_(clock) {}
  std::unique_ptr<vt::xretry::ExponentialBackOff> Take();
  void Return(std::unique_ptr<vt::xretry::ExponentialBackOff> b);

 private:
  vt::core::Clock& clock_;
  std::mutex mu_;
  std::vector<std::unique_ptr<vt::xretry::ExponentialBackOff>> free_;
};

// Groups one shard's records into batches and tracks their acknowledgement.
class RecordBatcher : public std::enable_shared_from_this<RecordBatcher> {
 public:
  static vt::core::Result<std::shared_ptr<RecordBatcher>> New(
      const pub::service::BatchPolicy& policy, const pub::service::Resources& res,
      std::string streamID, std::string shardID, std::string startingSequence,
      int64_t checkpointLimit);

  // True when the batch should be flushed now.
  bool AddRecord(const Record& r);
  bool HoldsFlushed() const { return flushed_.has_value(); }
  // The next batch once the tracker admits it; none when nothing is batched or the context
  // ended while the tracker was full (the batch is then kept for the next call).
  vt::core::Task<vt::core::Result<std::optional<asyncMessage>>> FlushMessage(vt::core::Context ctx);
  // The time until the policy's period asks for a flush; none without a period.
  std::optional<vt::core::Duration> UntilNext() const;
  std::string GetSequence() const;
  // With wait, returns once every dispatched batch has been acknowledged.
  vt::core::Task<void> Close(vt::core::Context ctx, bool wait);

  RecordBatcher(pub::service::Batcher b, std::string streamID, std::string shardID,
                std::string startingSequence, int64_t checkpointLimit);

 private:
  const std::string streamID_, shardID_;
  pub::service::Batcher batchPolicy_;
  kafka::checkpoint::Capped<std::string> checkpointer_;
  std::optional<pub::service::MessageBatch> flushed_;
  std::string batchedSequence_;
  mutable std::mutex ackedMut_;
  std::string ackedSequence_;
  vt::xsync::WaitGroup ackedWG_;
};

// What every consumer of one input shares.
struct ConsumerEnv {
  std::shared_ptr<API> svc;
  std::shared_ptr<Checkpointer> checkpointer;
  vt::core::Context ctx;  // the reader's; ends when the input closes
  vt::core::Duration commitPeriod{};
  bool startFromOldest = true;
  int64_t checkpointLimit = 1024;
  pub::service::BatchPolicy policy;
  std::optional<pub::service::Resources> mgr;  // always set
  std::shared_ptr<BackOffPool> boffPool;
  std::shared_ptr<MessageQueue> msgChan;
  pub::service::Logger log;
  vt::core::Clock* clock = &vt::core::SystemClock();
};

// Starts the consumer of a claimed shard. The caller has added one to wg; when the consumer
// does not start, the count is given back, the lease released and the reason returned.
vt::core::Task<vt::core::Error> runConsumer(std::shared_ptr<const ConsumerEnv> env,
                                            std::shared_ptr<vt::xsync::WaitGroup> wg,
                                            streamInfo info, std::string shard,
                                            std::string startingSequence);

// Whether an error is or wraps the end of a context.
bool awsErrIsTimeout(const vt::core::Error& err);

}  // namespace morva::impl::aws::kinesis
