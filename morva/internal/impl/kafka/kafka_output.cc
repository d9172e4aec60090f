/*
 * Writes message batches to Kafka through librdkafka, from the config schema down to the retry
 * loop. The registered factory parses the config into a writerConfig, checks it, and builds a
 * kafkaWriter together with a thread pool and an admin client. Connect must install a producer
 * before WriteBatch can send. WriteBatch then turns the batch into records, sends them and repeats
 * with a back-off until the send succeeds, the back-off ends or the context stops the wait. Close
 * takes the producer and the admin client away, so a write that is still retrying ends as not
 * connected. The producer pointer and the topic cache are shared between concurrent writes, each
 * behind its own mutex.
 */
#include "morva/internal/impl/kafka/kafka_output.h"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/kafka/client_options.h"
#include "morva/internal/impl/kafka/rdkafka.h"
#include "morva/internal/impl/kafka/rdkafka_conf.h"
#include "morva/internal/value/numbers.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/metadata.h"
#include "morva/public/service/tracing.h"
#include "pkg/core/sprintf.h"
#include "pkg/xretry/exponential.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// librdkafka's calls of one output: produce hand-overs, flushes and the admin requests.
constexpr int kPoolThreads = 2;

// Turns the config name into a number that codecProperty turns back into the librdkafka name. The
// two must stay in step: a codec added here but not there would fall to the default case and
// silently send uncompressed data.
Result<int> strToCompressionCodec(const std::string& name) {
  if (name == "none") return 0;
  if (name == "gzip") return 1;
  if (name == "snappy") return 2;
  if (name == "lz4") return 3;
  if (name == "zstd") return 4;
  return Errorf("compression codec not recognised: %v", name);
}

// The default case covers 0 as well as any number without a case, so the result is never null.
const char* codecProperty(int codec) {
  switch (codec) {
    case 1:
      return "gzip";
    case 2:
      return "snappy";
    case 3:
      return "lz4";
    case 4:
      return "zstd";
    default:
      return "none";
  }
}

// The librdkafka function ignores the key and both opaque pointers, hence the two nulls. The
// signature matches what PartitionFn takes, so this serves as the random partitioner itself and as
// the fallback of the hashing ones.
int32_t randomPartition(const void* key, size_t keylen, int32_t n, const rd_kafka_topic_t* rkt) {
  return rd_kafka_msg_partitioner_random(rkt, key, keylen, n, nullptr, nullptr);
}

// The partitioner of a name; manual needs none, since each record names its partition.
Result<rdk::PartitionFn> strToPartitioner(const std::string& name) {
  if (name == "fnv1a_hash") {
    return rdk::PartitionFn(
        [](const void* key, size_t keylen, int32_t n, const rd_kafka_topic_t* rkt) -> int32_t {
          // Without this, records with no key would have nothing to hash. Picking at random
          // spreads them over the partitions instead of piling them onto one. A key that is
          // present but has length zero still goes to the hash.
          if (!key) return randomPartition(key, keylen, n, rkt);
          return rdk::Fnv1aPartition(std::string_view(static_cast<const char*>(key), keylen), n);
        });
  }
  if (name == "murmur2_hash") {
    return rdk::PartitionFn(
        [](const void* key, size_t keylen, int32_t n, const rd_kafka_topic_t* rkt) -> int32_t {
          // Same fallback as for fnv1a_hash: a null key must not reach the string_view below.
          if (!key) return randomPartition(key, keylen, n, rkt);
          return rdk::Murmur2Partition(std::string_view(static_cast<const char*>(key), keylen), n);
        });
  }
  if (name == "random") return rdk::PartitionFn(randomPartition);
  if (name == "round_robin") {
    // An atomic can't be copied, so the counter sits behind a shared_ptr, which lets the lambda be
    // copied while the copies go on sharing one count. The count belongs to this partitioner and
    // not to a topic, so records of different topics advance it together.
    auto next = std::make_shared<std::atomic<uint32_t>>(0);
    return rdk::PartitionFn(
        [next](const void*, size_t, int32_t n, const rd_kafka_topic_t*) -> int32_t {
          // With n = 3 the calls give 0, 1, 2, 0 and so on. The arithmetic is unsigned, so the
          // result stays within 0 to n - 1 even when the counter wraps; at the wrap the sequence
          // may repeat a partition, as 4294967295 % 3 and 0 % 3 are both 0.
          return static_cast<int32_t>(next->fetch_add(1) % static_cast<uint32_t>(n));
        });
  }
  // An empty function is a valid result here, unlike the error below for an unknown name.
  if (name == "manual") return rdk::PartitionFn();
  return Errorf("partitioner not recognised: %v", name);
}

// The parsed settings of one output. They are filled in by NewKafkaWriterFromParsed and
// clientConfigFromParsed, then moved into the writer, which keeps them const.
struct writerConfig {
  rdk::ClientConfig clientConf;
  std::vector<std::string> addresses;
  // The factory sets key and topic on every path that yields a writer, and buildRecords
  // dereferences both without a check. They are optional so that the struct can exist before
  // parsing.
  std::optional<svc::InterpolatedString> key;
  std::optional<svc::InterpolatedString> topic;
  // Set exactly when the partitioner is manual; clientConfigFromParsed refuses the other
  // combinations.
  std::optional<svc::InterpolatedString> partition;
  std::map<std::string, std::string> staticHeaders;
  svc::MetadataExcludeFilter metaFilter;
  bool retryAsBatch = false;
  bool customTopicCreation = false;
  // -1 leaves the choice to the broker's default, for the partitions here and the replicas below.
  int64_t customTopicParts = -1;
  int64_t customTopicRepls = -1;
  vt::xretry::ExponentialSettings backoff;
  // Zero means no limit on the number of retries, which leaves the back-off settings to decide
  // when to stop.
  int64_t maxRetries = 0;
  bool headers = true;  // protocol 0.11.0.0 or later
};

// One Kafka output. Writes may overlap with each other and with Close: each write works on its own
// copy of the producer pointer, and neither mutex is held across a co_await, since a coroutine may
// resume on another thread and a mutex has to be unlocked by the thread that locked it.
class kafkaWriter final : public svc::BatchOutput {
 public:
  kafkaWriter(writerConfig c, svc::Resources mgr, vt::core::Clock& clock,
              std::shared_ptr<rdk::Pool> pool, std::shared_ptr<rdk::Admin> admin)
      : c_(std::move(c)),
        mgr_(std::move(mgr)),
        log_(mgr_.GetLogger()),
        clock_(clock),
        pool_(std::move(pool)),
        admin_(std::move(admin)) {}

  // Matters when Close was never called, for example when the factory drops a finished writer
  // because a later field fails to parse. A destructor can't await, so the close is spawned as a
  // detached task. The pointer is moved into that task, which therefore doesn't touch the writer
  // being destroyed.
  ~kafkaWriter() override {
    if (admin_) {
      std::shared_ptr<rdk::Admin> a = std::move(admin_);
      vt::core::Spawn(closeAdmin(std::move(a)));
    }
  }

  // Calling this again while a producer is in place does nothing and succeeds. The producer is
  // built without the lock, so that writers aren't held up; two calls can thus both build one, and
  // the second check under the exclusive lock decides which is kept.
  Task<Error> Connect(Context) override {
    {
      std::shared_lock lock(connMut_);
      if (producer_) co_return Error();
    }
    Result<std::shared_ptr<rdk::Producer>> p = rdk::Producer::New(c_.clientConf, log_, pool_);
    if (!p.ok()) co_return p.error();
    std::shared_ptr<rdk::Producer> spare;
    {
      std::unique_lock lock(connMut_);
      if (producer_) {
        // Another Connect won in the meantime. The surplus producer is kept aside and closed after
        // the lock is released, because closing it is awaited.
        spare = std::move(*p);
      } else {
        producer_ = std::move(*p);
      }
    }
    if (spare) (void)co_await spare->Close();
    co_return Error();
  }

  // Sends the batch and returns success only after a Send that reports no failures. The batch is
  // taken by value and so lives in the coroutine frame, which buildRecords relies on when it
  // borrows it by reference.
  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    std::shared_ptr<rdk::Producer> producer = currentProducer();
    if (!producer) co_return svc::ErrNotConnected();
    // Each write starts a back-off of its own, so the elapsed-time limit counts from this write.
    std::unique_ptr<vt::xretry::BackOff> boff =
        std::make_unique<vt::xretry::ExponentialBackOff>(c_.backoff, clock_);
    // Zero skips the wrapper, so only the exponential back-off can end the retries. The test also
    // keeps a negative setting away from the cast, which would turn it into a huge count.
    if (c_.maxRetries > 0) {
      boff = std::make_unique<vt::xretry::LimitedBackOff>(std::move(boff),
                                                          static_cast<uint64_t>(c_.maxRetries));
    }
    auto built = std::make_shared<std::vector<rdk::ProduceRecord>>();
    // A failure here is returned at once and not retried, since no record has been handed to the
    // producer yet.
    if (Error err = co_await buildRecords(b, built.get())) co_return err;
    // The full record list stays unchanged for the whole call. Record i belongs to message i of
    // the batch, so an index reported by a failure can be looked up in this list after any number
    // of retries.
    const rdk::ProduceRecords all = std::move(built);
    rdk::ProduceRecords toSend = all;
    for (;;) {
      Result<std::vector<rdk::ProduceFailure>> sent = co_await producer->Send(ctx, toSend);
      Error current;
      // The whole batch is the default for the next attempt; it is narrowed below only when single
      // failures are known and retry_as_batch is off.
      rdk::ProduceRecords next = all;
      if (sent.ok()) {
        if (sent->empty()) co_return Error();
        // Resending just the failed records avoids sending the delivered ones twice, but a failed
        // record may then land behind later ones. With retry_as_batch on, the whole batch goes out
        // again in its order, at the price of possible duplicates.
        if (!c_.retryAsBatch) {
          svc::BatchError be(b, sent->front().err);
          for (const rdk::ProduceFailure& f : *sent) be.Failed(f.index, f.err);
          // Each failure should have marked a message of its own. If the counts differ, the
          // per-message error can't be relied on, and the first failure's error stands for the
          // whole batch.
          if (be.IndexedErrors() == sent->size()) {
            current = be.ToError();
          } else {
            log_.Warn("Unable to determine batch index of errors");
            current = sent->front().err;
          }
          log_.Errorf("Failed to send '%v' messages: %v", sent->size(), current.message());
          auto failed = std::make_shared<std::vector<rdk::ProduceRecord>>();
          failed->reserve(sent->size());
          for (const rdk::ProduceFailure& f : *sent) {
            // The index is looked up in the full list, not in the last list sent. Say a batch of
            // five fails at 1 and 4: the retry holds two records that still carry the indexes 1
            // and 4. If the second of them fails again it is reported as 4, and all[4] is the
            // right record, whereas position 4 doesn't exist in the shorter list.
            failed->push_back((*all)[static_cast<size_t>(f.index)]);
          }
          next = std::move(failed);
        } else {
          current = sent->front().err;
          log_.Errorf("Failed to send messages: %v", current.message());
        }
      } else {
        current = sent.error();
        log_.Errorf("Failed to send messages: %v", current.message());
      }
      // No value means that the back-off has given up. The caller then gets the error of the last
      // send, and likewise when the sleep is cut short, because that error says why the batch
      // wasn't delivered.
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      if (!wait) co_return current;
      if (Error slept = co_await vt::core::Sleep(ctx, *wait, clock_)) co_return current;
      // Close may have run during the sleep, or Connect may have installed a new producer, so the
      // pointer is fetched again. Keeping the old one would go on sending through a closed
      // producer.
      producer = currentProducer();
      if (!producer) co_return svc::ErrNotConnected();
      toSend = std::move(next);
    }
  }

  // Takes the producer out under the lock and closes it after the lock is released, so new writes
  // see no producer while the close is awaited. A second call finds both pointers empty and
  // returns success. The returned error is that of the producer; the admin client is closed
  // whether or not the producer's close failed.
  Task<Error> Close(Context) override {
    std::shared_ptr<rdk::Producer> p;
    {
      std::unique_lock lock(connMut_);
      p = std::move(producer_);
      producer_.reset();
    }
    Error err;
    if (p) err = co_await p->Close();
    // The admin client is closed here, not left to the destructor's detached close: its threads
    // (logging in, reconnecting) must be gone once Close returns, before the process may end.
    if (std::shared_ptr<rdk::Admin> a = std::exchange(admin_, nullptr)) co_await a->Close();
    co_return err;
  }

 private:
  // Static, with the pointer as a by-value parameter, so that the coroutine frame owns the admin
  // client and holds no reference to the writer.
  static Task<void> closeAdmin(std::shared_ptr<rdk::Admin> a) { co_await a->Close(); }

  // Hands out a copy of the pointer, which keeps the producer alive for a send in progress even if
  // Close empties the member. The result is null before Connect and after Close.
  std::shared_ptr<rdk::Producer> currentProducer() {
    std::shared_lock lock(connMut_);
    return producer_;
  }

  // Collects the metadata that passes the exclude filter as record headers.
  std::vector<std::pair<std::string, std::string>> buildSystemHeaders(const svc::Message& m) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!c_.headers) return out;
    (void)c_.metaFilter.Walk(m, [&out](std::string_view k, const std::string& v) {
      out.emplace_back(std::string(k), v);
      return Error();
    });
    return out;
  }

  // Builds one record for each message, in batch order. The first error ends the build, and as
  // sending starts after it, one bad key, topic or partition keeps the whole batch from going out.
  // Topics created for earlier messages remain.
  Task<Error> buildRecords(const svc::MessageBatch& b, std::vector<rdk::ProduceRecord>* out) {
    svc::MessageBatchInterpolationExecutor keyExec = b.InterpolationExecutor(*c_.key);
    svc::MessageBatchInterpolationExecutor topicExec = b.InterpolationExecutor(*c_.topic);
    // Stays empty unless the partitioner is manual; r.partition then keeps its default value.
    std::optional<svc::MessageBatchInterpolationExecutor> partExec;
    if (c_.partition) partExec.emplace(b.InterpolationExecutor(*c_.partition));
    out->reserve(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      const int64_t idx = static_cast<int64_t>(i);
      Result<std::string> key = keyExec.TryBytes(idx);
      if (!key.ok()) co_return Errorf("key interpolation error: %w", key.error());
      Result<std::string> topic = topicExec.TryString(idx);
      if (!topic.ok()) co_return Errorf("topic interpolation error: %w", topic.error());
      // Must run before the topic string is moved into the record below, because createTopic
      // borrows it by reference and the error text uses it too.
      if (c_.customTopicCreation) {
        if (Error err = co_await createTopic(*topic)) {
          co_return Errorf("failed to create topic '%v': %w", *topic, err);
        }
      }
      rdk::ProduceRecord r;
      r.topic = std::move(*topic);
      // An empty key isn't assigned, so the record keeps its initial key state. This is also what
      // the default key setting, an empty string, leads to.
      if (!key->empty()) r.key = std::move(*key);
      r.value = svc::PartOf(b[i]).AsBytes();
      r.headers = buildSystemHeaders(b[i]);
      if (c_.headers) {
        // Appended after the metadata without looking for equal names, so a static header and a
        // metadata value of the same name are both sent.
        for (const auto& h : c_.staticHeaders) r.headers.push_back(h);
      }
      // Ties the record to its position in the batch; WriteBatch needs this to map a failure back
      // to its message.
      r.index = idx;
      if (partExec) {
        Result<std::string> text = partExec->TryString(idx);
        if (!text.ok()) co_return Errorf("partition interpolation error: %w", text.error());
        // Checked apart from the parse, to tell an expression that yielded nothing from one that
        // yielded bad text.
        if (text->empty()) co_return Error("partition expression failed to produce a value");
        Result<int64_t> n = value::ParseIntDecimal(*text);
        if (!n.ok()) {
          co_return Errorf("failed to parse valid integer from partition expression: %w",
                           n.error());
        }
        // Negative numbers need their own check because librdkafka uses -1 for "unassigned": such
        // a record would go to the partitioner instead of a named partition.
        if (*n < 0) {
          co_return Errorf("invalid partition parsed from expression, must be >= 0, got %v", *n);
        }
        // Cut to 32 bits it would name another partition than the one asked for.
        if (*n > std::numeric_limits<int32_t>::max()) {
          co_return Errorf("invalid partition parsed from expression, out of range, got %v", *n);
        }
        // The value is within 0 to 2147483647 by now, so the cast keeps it. Without the range
        // check, 4294967299 would have become partition 3.
        r.partition = static_cast<int32_t>(*n);
      }
      out->push_back(std::move(r));
    }
    co_return Error();
  }

  // Looks in the cache first and otherwise lists the broker's topics. The topic is borrowed, so
  // the caller has to keep the string alive until the result has been awaited.
  Task<Result<bool>> checkIfTopicExists(const std::string& topic) {
    {
      std::lock_guard lock(cacheMu_);
      auto it = topicCache_.find(topic);
      // Only a cached "exists" is an answer. A cached "missing" leads to a fresh listing, since
      // the topic may have been created since then.
      if (it != topicCache_.end() && it->second) co_return true;
    }
    Result<std::vector<std::string>> topics = co_await admin_->ListTopics();
    if (!topics.ok()) co_return topics.error();
    bool found = false;
    for (const std::string& t : *topics) found = found || t == topic;
    std::lock_guard lock(cacheMu_);
    topicCache_[topic] = found;
    co_return found;
  }

  // Sends a create request only if the topic is neither cached as existing nor in the broker's
  // list. A failed listing is returned as an error and not taken as "missing".
  Task<Error> createTopic(const std::string& topic) {
    Result<bool> exists = co_await checkIfTopicExists(topic);
    if (!exists.ok()) co_return exists.error();
    if (*exists) co_return Error();
    {
      std::lock_guard lock(cacheMu_);
      topicCache_[topic] = true;
    }
    co_return co_await admin_->CreateTopic(topic, static_cast<int32_t>(c_.customTopicParts),
                                           static_cast<int32_t>(c_.customTopicRepls));
  }

  // Never changes after construction, so concurrent writes read it without a lock.
  const writerConfig c_;
  svc::Resources mgr_;
  svc::Logger log_;
  // Held by reference, so the clock has to outlive the writer and its pending back-off sleeps.
  vt::core::Clock& clock_;
  // Shared by the admin client and by each producer that Connect makes, so a reconnect starts no
  // further pool.
  std::shared_ptr<rdk::Pool> pool_;
  std::shared_ptr<rdk::Admin> admin_;
  // A shared mutex, because each write and each retry reads the pointer, while Connect and Close
  // rarely replace it.
  std::shared_mutex connMut_;
  std::shared_ptr<rdk::Producer> producer_;  // guarded by connMut_
  std::mutex cacheMu_;
  std::map<std::string, bool> topicCache_;  // guarded by cacheMu_
};

// Fills the librdkafka properties from the config. c.partition must already be set, because it is
// checked against the partitioner here.
Error clientConfigFromParsed(const svc::ParsedConfig& conf, const svc::Resources& res,
                             writerConfig& c) {
  rdk::ClientConfig& cc = c.clientConf;
  if (Error err = applyClientFields(conf, cc, &c.headers)) return err;
  VT_ASSIGN_OR_RETURN(std::string compression, conf.FieldString({"compression"}));
  VT_ASSIGN_OR_RETURN(int codec, strToCompressionCodec(compression));
  cc.Set("compression.codec", codecProperty(codec));
  VT_ASSIGN_OR_RETURN(std::string partitioner, conf.FieldString({"partitioner"}));
  // Together with the next check, this makes a partition expression and the manual partitioner
  // require each other. A partition given with, say, fnv1a_hash is refused rather than ignored.
  if (c.partition && partitioner != "manual") {
    return Error("partition field can only be specified for 'manual' partitioner");
  }
  if (!c.partition && partitioner == "manual") {
    return Error("partition field required for 'manual' partitioner");
  }
  VT_ASSIGN_OR_RETURN(cc.partitioner, strToPartitioner(partitioner));
  VT_ASSIGN_OR_RETURN(int64_t maxMsgBytes, conf.FieldInt({"max_msg_bytes"}));
  cc.Set("message.max.bytes", std::to_string(maxMsgBytes));
  VT_ASSIGN_OR_RETURN(vt::core::Duration timeout, conf.FieldDuration({"timeout"}));
  // The property takes whole milliseconds, so the default of 5s becomes "5000" and any fraction of
  // a millisecond is dropped.
  cc.Set("request.timeout.ms",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  VT_ASSIGN_OR_RETURN(bool idempotent, conf.FieldBool({"idempotent_write"}));
  cc.Set("enable.idempotence", idempotent ? "true" : "false");
  VT_ASSIGN_OR_RETURN(bool ackReplicas, conf.FieldBool({"ack_replicas"}));
  // In Kafka, -1 waits for all in-sync replicas, while 1 waits for the partition leader alone.
  cc.Set("acks", ackReplicas ? "-1" : "1");
  if (Error err = ApplyKafkaSASLFromParsed(conf, res, cc)) return err;
  return applyTLSAndProtocol(conf, cc);
}

}  // namespace

// The field names are the paths that the parsing functions below and above look up, so a rename
// has to be made on both sides. The choices for partitioner and compression must likewise match
// strToPartitioner and strToCompressionCodec. Optional fields without a default need a Contains
// check before they are read.
svc::ConfigSpec kafkaOutputSpec() {
  return svc::NewConfigSpec()
      .Categories({"Services"})
      .Summary(
          "The kafka output type writes a batch of messages to Kafka brokers and waits for "
          "acknowledgement before propagating it back to the input.")
      .Description(
          "The config field `ack_replicas` determines whether we wait for acknowledgement from "
          "all replicas or just a single broker.\n\n"
          "Both the `key` and `topic` fields can be dynamically set using function "
          "interpolations.\n\n"
          "Metadata will be added to each message sent as headers (version 0.11+), but can be "
          "restricted using the field `metadata`.\n\n"
          "### Strict Ordering and Retries\n\n"
          "When strict ordering is required for messages written to topic partitions it is "
          "important to ensure that both the field `max_in_flight` is set to `1` and that the "
          "field `retry_as_batch` is set to `true`.\n\n"
          "You must also ensure that failed batches are never rerouted back to the same output. "
          "This can be done by setting the field `max_retries` to `0` and "
          "`backoff.max_elapsed_time` to empty, which will apply back pressure indefinitely "
          "until the batch is sent successfully.\n\n"
          "### Troubleshooting\n\n"
          "If you're seeing issues writing to or reading from Kafka with this component then "
          "it's worth trying out the newer `kafka_zolva` output.\n\n"
          "### Performance\n\n"
          "This output benefits from sending multiple messages in flight in parallel for "
          "improved performance. You can tune the max number of in flight messages (or message "
          "batches) with the field `max_in_flight`.\n\n"
          "This output benefits from sending messages as a batch for improved performance. "
          "Batches can be formed at both the input and output level.")
      .Field(
          svc::NewStringListField("addresses")
              .Description("A list of broker addresses to connect to. If an item of the list "
                           "contains commas it "
                           "will be expanded into multiple addresses, such as `localhost:9092` or "
                           "`localhost:9041,localhost:9042`."))
      .Field(svc::NewTLSToggledField("tls"))
      .Field(KafkaSASLField())
      .Field(
          svc::NewInterpolatedStringField("topic").Description("The topic to publish messages to."))
      .Field(clientIDField())
      .Field(targetVersionField())
      .Field(rackIDField("A rack identifier for this client."))
      .Field(svc::NewInterpolatedStringField("key")
                 .Description("The key to publish messages with.")
                 .Default(""))
      .Field(svc::NewStringEnumField(
                 "partitioner", {"fnv1a_hash", "murmur2_hash", "random", "round_robin", "manual"})
                 .Description("The partitioning algorithm to use.")
                 .Default("fnv1a_hash"))
      .Field(svc::NewInterpolatedStringField("partition")
                 .Description("The manually-specified partition to publish messages to, relevant "
                              "only when the field `partitioner` is set to `manual`. Must be able "
                              "to parse as a 32-bit integer.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewObjectField(
                 "custom_topic_creation",
                 {
                     svc::NewBoolField("enabled")
                         .Description("Whether to enable custom topic creation.")
                         .Default(false),
                     svc::NewIntField("partitions")
                         .Description("The number of partitions to create for new topics. "
                                      "Leave at -1 to use the broker configured default. Must "
                                      "be >= 1.")
                         .Default(-1),
                     svc::NewIntField("replication_factor")
                         .Description("The replication factor to use for new topics. Leave at "
                                      "-1 to use the broker configured default. Must be an odd "
                                      "number.")
                         .Default(-1),
                 })
                 .Description("If enabled, topics will be created with the specified number of "
                              "partitions and replication factor if they do not already exist.")
                 .Optional()
                 .Advanced())
      .Field(svc::NewStringEnumField("compression", {"none", "snappy", "lz4", "gzip", "zstd"})
                 .Description("The compression algorithm to use.")
                 .Default("none"))
      .Field(svc::NewStringMapField("static_headers")
                 .Description("An optional map of static headers that should be added to "
                              "messages in addition to metadata, such as "
                              "`first-static-header: value-1`.")
                 .Optional())
      .Field(svc::NewMetadataExcludeFilterField("metadata")
                 .Description("Specify criteria for which metadata values are sent with "
                              "messages as headers."))
      .Field(svc::NewInjectTracingSpanMappingField())
      .Field(svc::NewOutputMaxInFlightField())
      .Field(svc::NewBoolField("idempotent_write")
                 .Description("Enable the idempotent write producer option. This requires the "
                              "`IDEMPOTENT_WRITE` permission on `CLUSTER` and can be disabled if "
                              "this permission is not available.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewBoolField("ack_replicas")
                 .Description("Ensure that messages have been copied across all replicas before "
                              "acknowledging receipt.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewIntField("max_msg_bytes")
                 .Description("The maximum size in bytes of messages sent to the target topic.")
                 .Default(1000000)
                 .Advanced())
      .Field(svc::NewDurationField("timeout")
                 .Description("The maximum period of time to wait for message sends before "
                              "abandoning the request and retrying.")
                 .Default("5s")
                 .Advanced())
      .Field(svc::NewBoolField("retry_as_batch")
                 .Description("When enabled forces an entire batch of messages to be retried if "
                              "any individual message fails on a send, otherwise only the "
                              "individual messages that failed are retried.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewBatchPolicyField("batching"))
      .Field(svc::NewIntField("max_retries")
                 .Description("The maximum number of retries before giving up on the request. "
                              "If set to zero there is no discrete limit.")
                 .Default(0)
                 .Advanced())
      .Field(svc::NewBackOffField(
                 "backoff", true,
                 svc::BackOffDefaults{std::chrono::seconds(3), std::chrono::seconds(10),
                                      std::chrono::seconds(30)})
                 .Advanced());
}

// Parses and checks everything before the pool is made, so a bad config fails without starting
// threads. It doesn't make a producer; that is left to Connect.
Result<std::shared_ptr<svc::BatchOutput>> NewKafkaWriterFromParsed(const svc::ParsedConfig& conf,
                                                                   svc::Resources res,
                                                                   vt::core::Clock& clock) {
  writerConfig c;
  VT_ASSIGN_OR_RETURN(c.addresses, addressesFromConfig(conf));
  if (conf.Contains({"static_headers"})) {
    VT_ASSIGN_OR_RETURN(c.staticHeaders, conf.FieldStringMap({"static_headers"}));
  }
  VT_ASSIGN_OR_RETURN(c.metaFilter, svc::FieldMetadataExcludeFilter(conf, {"metadata"}));
  VT_ASSIGN_OR_RETURN(c.key, svc::FieldInterpolatedString(conf, {"key"}));
  VT_ASSIGN_OR_RETURN(c.topic, svc::FieldInterpolatedString(conf, {"topic"}));
  VT_ASSIGN_OR_RETURN(std::string partition, conf.FieldString({"partition"}));
  // The default is an empty string, which counts as "no partition given". Parsing it anyway would
  // set c.partition and make each partitioner except manual fail its check.
  if (!partition.empty()) {
    VT_ASSIGN_OR_RETURN(c.partition, svc::FieldInterpolatedString(conf, {"partition"}));
  }
  VT_ASSIGN_OR_RETURN(c.backoff.initial_interval,
                      conf.FieldDuration({"backoff", "initial_interval"}));
  VT_ASSIGN_OR_RETURN(c.backoff.max_interval, conf.FieldDuration({"backoff", "max_interval"}));
  VT_ASSIGN_OR_RETURN(c.backoff.max_elapsed_time,
                      conf.FieldDuration({"backoff", "max_elapsed_time"}));
  VT_ASSIGN_OR_RETURN(c.maxRetries, conf.FieldInt({"max_retries"}));
  VT_ASSIGN_OR_RETURN(c.retryAsBatch, conf.FieldBool({"retry_as_batch"}));
  if (conf.Contains({"custom_topic_creation"})) {
    VT_ASSIGN_OR_RETURN(c.customTopicCreation,
                        conf.FieldBool({"custom_topic_creation", "enabled"}));
    VT_ASSIGN_OR_RETURN(c.customTopicParts, conf.FieldInt({"custom_topic_creation", "partitions"}));
    VT_ASSIGN_OR_RETURN(c.customTopicRepls,
                        conf.FieldInt({"custom_topic_creation", "replication_factor"}));
  }
  // The limits apply only when topic creation is enabled; otherwise the two numbers are never
  // used.
  if (c.customTopicCreation) {
    if (c.customTopicParts != -1 && c.customTopicParts < 2) {
      return Errorf("topic_partitions must be greater than one, got %v", c.customTopicParts);
    }
    // A factor of 3 passes, while 2 and 0 are refused as even; -1 stands for the broker's default.
    if (c.customTopicRepls != -1 && c.customTopicRepls % 2 == 0) {
      return Errorf("topic_replication_factor must be an odd number, got %v", c.customTopicRepls);
    }
  }
  if (Error err = clientConfigFromParsed(conf, res, c)) return err;
  if (Error err = checkAddresses(c.addresses)) return err;
  auto pool = std::make_shared<rdk::Pool>(kPoolThreads);
  // Has to come before the return below, which moves c, res and pool into the writer.
  VT_ASSIGN_OR_RETURN(std::shared_ptr<rdk::Admin> admin,
                      rdk::Admin::New(c.clientConf, res.GetLogger(), pool));
  return std::shared_ptr<svc::BatchOutput>(std::make_shared<kafkaWriter>(
      std::move(c), std::move(res), clock, std::move(pool), std::move(admin)));
}

// Adds the output under the name "kafka". The factory lambda runs once for each configured output
// and returns the first error it meets.
Error RegisterKafkaOutput(svc::Environment& env) {
  return env.RegisterBatchOutput(
      "kafka", kafkaOutputSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchOutput> out,
                            NewKafkaWriterFromParsed(conf, res));
        VT_ASSIGN_OR_RETURN(svc::BatchPolicy policy, svc::FieldBatchPolicy(conf, {"batching"}));
        VT_ASSIGN_OR_RETURN(int maxInFlight, svc::FieldMaxInFlight(conf));
        // The writer is moved into a wrapper that takes its place in out, so the pipeline gets the
        // wrapper, with the writer inside it.
        VT_ASSIGN_OR_RETURN(
            out, svc::WrapBatchOutputExtractTracingSpanMapping(conf, "kafka", std::move(out)));
        svc::BatchOutputWithPolicy o;
        o.output = std::move(out);
        o.policy = std::move(policy);
        o.maxInFlight = maxInFlight;
        return o;
      });
}

}  // namespace morva::impl::kafka
