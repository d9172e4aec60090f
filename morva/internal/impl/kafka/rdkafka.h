#pragma once

// A thin layer over librdkafka for the `kafka` components. librdkafka runs threads of its own;
// they never call into our code beyond setting a wake-up (QueueWaker) or starting a task, and
// every call into librdkafka that may block runs on the component's own bounded pool, so no
// executor thread waits on the library.
//
// A client configuration is kept as ordered key/value properties plus the callbacks that are not
// properties (token provider, partitioner); it is turned into librdkafka's configuration each
// time a handle is made, and checked once by MakeConf when the component is built.

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/value/bytes.h"
#include "morva/public/service/component.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::impl::kafka::rdk {

// Reads an OAUTHBEARER token at each authentication.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual vt::core::Task<vt::core::Result<std::string>> Token() = 0;
};

// Chooses the partition of a record that has none set: (key or none, partition count) -> index.
using PartitionFn =
    std::function<int32_t(const void* key, size_t keylen, int32_t n, const rd_kafka_topic_t* rkt)>;

struct ClientConfig {
  std::vector<std::pair<std::string, std::string>> props;
  std::shared_ptr<TokenProvider> tokenProvider;
  PartitionFn partitioner;

  // Sets or replaces a property.
  void Set(const std::string& key, std::string value);
  std::optional<std::string> Get(const std::string& key) const;
};

// librdkafka's configuration of c; the first property it refuses fails with its text.
vt::core::Result<rd_kafka_conf_t*> MakeConf(const ClientConfig& c);

// The pool librdkafka's blocking calls of one component run on.
using Pool = pub::service::BlockingPool;

// An error of librdkafka as ours, with the code's text.
vt::core::Error RdError(rd_kafka_resp_err_t code, std::string_view detail = {});

// Wakes a waiting coroutine when a librdkafka queue turns from empty to non-empty. The library
// calls OnEvent from its own threads; it only records the wake-up.
class QueueWaker {
 public:
  explicit QueueWaker(rd_kafka_queue_t* q);
  ~QueueWaker();
  QueueWaker(const QueueWaker&) = delete;
  QueueWaker& operator=(const QueueWaker&) = delete;

  // Returns once the queue was signalled since the last wait, at most `max` later, or with the
  // context's error when it ends first.
  vt::core::Task<vt::core::Error> Wait(vt::core::Context ctx, vt::core::Duration max);
  void Wake();

 private:
  static void OnEvent(rd_kafka_t*, void* opaque);
  rd_kafka_queue_t* q_;
  std::mutex mu_;
  bool pending_ = true;  // the queue may hold events from before the waker existed
  vt::core::Event ev_;
};

// One librdkafka client (consumer or producer) with its logger and pool. The handle is destroyed
// on the pool, since destroying waits for the library's threads.
class Handle {
 public:
  static vt::core::Result<std::shared_ptr<Handle>> New(rd_kafka_type_t type, const ClientConfig& c,
                                                       pub::service::Logger log,
                                                       std::shared_ptr<Pool> pool);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  rd_kafka_t* rk() const { return rk_; }
  Pool& pool() const { return *pool_; }
  const pub::service::Logger& log() const { return log_; }

  // Destroys the client on the pool; nothing may use it afterwards.
  vt::core::Task<void> Destroy();

 private:
  Handle() = default;
  static void OnLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf);
  static void OnTokenRefresh(rd_kafka_t* rk, const char* config, void* opaque);

  rd_kafka_t* rk_ = nullptr;
  pub::service::Logger log_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<TokenProvider> tokens_;
};

// A consumed record, copied out of librdkafka's message once: key and value are the counted
// byte strings messages are made of, so turning the record into a message copies nothing.
struct ConsumedRecord {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::string errText;
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  std::optional<morva::value::Bytes> key;
  std::optional<morva::value::Bytes> value;
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t timestampMs = -1;
  int64_t highWater = 0;  // the partition's high-water mark when the record was taken
};

// The records of one partition, read from its own queue (detached from the consumer's).
class PartitionQueue {
 public:
  PartitionQueue(rd_kafka_t* rk, std::string topic, int32_t partition);
  ~PartitionQueue();
  PartitionQueue(const PartitionQueue&) = delete;
  PartitionQueue& operator=(const PartitionQueue&) = delete;

  // False when librdkafka refused the partition (a topic name longer than it takes): such a
  // queue holds nothing and is never read.
  bool ok() const { return q_ != nullptr; }
  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }
  QueueWaker& waker() { return *waker_; }
  // What the queue holds now, at most max records, without waiting. Runs on the pool.
  std::vector<ConsumedRecord> Take(size_t max);

 private:
  rd_kafka_t* rk_;
  std::string topic_;
  int32_t partition_;
  rd_kafka_queue_t* q_;
  std::unique_ptr<QueueWaker> waker_;
  std::vector<rd_kafka_message_t*> buf_;  // Take's, kept between calls (one Take at a time)
};

// Replaces each oldest or newest offset of l by its partition's present first or next offset,
// read from the leaders in one request each and waiting at most timeoutMs; partitions it cannot
// read keep their logical offset. A partition assigned at a logical offset looks it up itself
// once the client has joined it to its leader's connection, and before that only at
// librdkafka's next retry, half a second later; one assigned at a resolved offset fetches at
// once. Out-of-range offsets still restart through auto.offset.reset.
void ResolveLogicalOffsets(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* l, int timeoutMs);

// Owns a partition list.
struct PartitionList {
  rd_kafka_topic_partition_list_t* l;
  explicit PartitionList(int size = 0) : l(rd_kafka_topic_partition_list_new(size)) {}
  explicit PartitionList(rd_kafka_topic_partition_list_t* taken) : l(taken) {}
  ~PartitionList() {
    if (l) rd_kafka_topic_partition_list_destroy(l);
  }
  PartitionList(const PartitionList&) = delete;
  PartitionList& operator=(const PartitionList&) = delete;
};

// A record to produce; `index` is its position in the batch being written. librdkafka refers to
// key and value without copying them: a send keeps its records until their last report, after
// Send has returned too.
struct ProduceRecord {
  std::string topic;
  std::optional<std::string> key;
  morva::value::Bytes value;
  std::vector<std::pair<std::string, std::string>> headers;
  int32_t partition = RD_KAFKA_PARTITION_UA;
  int64_t index = 0;
};
using ProduceRecords = std::shared_ptr<const std::vector<ProduceRecord>>;

struct ProduceFailure {
  int64_t index = 0;
  vt::core::Error err;
};

// A synchronous producer over delivery reports: Send returns once every record was acknowledged
// or failed. Delivery reports are served by a task of the producer, woken by its queue.
class Producer : public std::enable_shared_from_this<Producer> {
 public:
  static vt::core::Result<std::shared_ptr<Producer>> New(const ClientConfig& c,
                                                         pub::service::Logger log,
                                                         std::shared_ptr<Pool> pool);
  ~Producer();

  // The failed records (none: all delivered), or the error that ended the wait.
  vt::core::Task<vt::core::Result<std::vector<ProduceFailure>>> Send(vt::core::Context ctx,
                                                                     ProduceRecords recs);
  // Waits (bounded) for what is in flight and destroys the client.
  vt::core::Task<vt::core::Error> Close();

  struct SendState;

 private:
  Producer() = default;
  static vt::core::Task<void> ServeReports(std::shared_ptr<Producer> p);
  // Hands reports to their senders; false once the queue is empty.
  bool DrainReports();
  void HandleEvent(rd_kafka_event_t* ev);

  std::shared_ptr<Handle> h_;
  // The last refused login since the last delivered record; only the report path touches it.
  vt::core::Error authErr_;
  rd_kafka_queue_t* mainq_ = nullptr;
  std::unique_ptr<QueueWaker> waker_;
  std::pair<vt::core::Context, vt::core::CancelFunc> stop_;
  vt::core::Event served_;  // set when the report task has ended
  // Sends still handing records over; Close waits for them before it flushes, and a Send after
  // Close is refused, so no call reaches a destroyed client.
  std::mutex mu_;
  bool closed_ = false;
  int handing_ = 0;
  vt::core::Event handed_;
};

// Cluster-admin calls over a client of its own: topic listing and creation.
class Admin {
 public:
  static vt::core::Result<std::shared_ptr<Admin>> New(const ClientConfig& c,
                                                      pub::service::Logger log,
                                                      std::shared_ptr<Pool> pool);
  vt::core::Task<vt::core::Result<std::vector<std::string>>> ListTopics();
  // partitions and replication -1 leave them to the broker.
  vt::core::Task<vt::core::Error> CreateTopic(std::string topic, int32_t partitions,
                                              int32_t replication);
  vt::core::Task<void> Close();

 private:
  std::shared_ptr<Handle> h_;
};

// Protocol versions as "X.Y.Z" or "X.Y.Z.W", compared part by part.
vt::core::Result<std::vector<int>> ParseKafkaVersion(const std::string& v);
bool VersionAtLeast(const std::vector<int>& v, const std::vector<int>& min);

// The partitioners of the `kafka` output.
int32_t Fnv1aPartition(std::string_view key, int32_t n);
int32_t Murmur2Partition(std::string_view key, int32_t n);

}  // namespace morva::impl::kafka::rdk
