#include "morva/internal/impl/kafka/output.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/kafka/client_options.h"
#include "morva/internal/impl/kafka/sasl.h"
#include "morva/internal/message/part.h"
#include "morva/internal/value/bytes.h"
#include "morva/internal/value/numbers.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/metadata.h"
#include "pkg/core/byte_size.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/admin/admin.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/pkg/zir/partitioner.h"
#include "zolvane/pkg/zir/record.h"
#include "zolvane/pkg/zir/records.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
namespace zir = zolvane::zir;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

constexpr int64_t kMaxMessageBytes = std::numeric_limits<int32_t>::max();
// Topics whose existence is checked before their first write, until the first creation is
// logged; past this many names the check stops.
constexpr size_t kCheckedTopicsLimit = 1024;
// Values of at least this many bytes are shared with the message rather than copied into the
// record: below it, the copy costs less than the handle that shares them.
constexpr size_t kSharedValueBytes = 128;
// The brokers' answer for a topic they do not have.
constexpr int16_t kUnknownTopicOrPartition = 3;

constexpr const char* kManualNeedsPartition =
    "a partition must be specified when the partitioner is set to manual";
constexpr const char* kPartitionNeedsManual =
    "a partition cannot be specified unless the partitioner is set to manual";

// The text of a string field of a lint value, empty when absent or not text.
std::string LintText(const value::Value& conf, std::string_view key) {
  if (!conf.is(value::Kind::kObject)) return "";
  const value::Object& o = conf.object();
  auto it = o.find(key);
  if (it == o.end() || !it->second.is(value::Kind::kString)) return "";
  return it->second.str().str();
}

std::vector<docs::Lint> LintOutput(docs::LintContext&, int line, int, const value::Value& conf) {
  std::vector<docs::Lint> out;
  const bool manual = LintText(conf, "partitioner") == "manual";
  const bool partition = !LintText(conf, "partition").empty();
  if (manual && !partition) {
    out.push_back(docs::NewLintError(line, docs::LintCustom, Error(kManualNeedsPartition)));
  } else if (!manual && partition) {
    out.push_back(docs::NewLintError(line, docs::LintCustom, Error(kPartitionNeedsManual)));
  }
  return out;
}

Result<zir::CompressionCodec> CodecNamed(const std::string& name) {
  if (name == "gzip") return zir::GzipCompression().WithLevel(-1);
  if (name == "lz4") return zir::Lz4Compression();
  if (name == "snappy") return zir::SnappyCompression();
  if (name == "zstd") return zir::ZstdCompression();
  if (name == "none") return zir::NoCompression();
  return Errorf("compression codec %v not recognised", name);
}

Result<std::shared_ptr<const zir::Partitioner>> PartitionerNamed(const std::string& name) {
  if (name == "murmur2_hash") return zir::StickyKeyPartitioner(zir::KafkaHasher(zir::murmur2));
  if (name == "round_robin") return zir::RoundRobinPartitioner();
  if (name == "least_backup") return zir::LeastBackupPartitioner();
  if (name == "manual") return zir::ManualPartitioner();
  return Errorf("unknown partitioner: %v", name);
}

// A partition as text: a decimal number that fits 32 bits.
Result<int32_t> ParsePartition(const std::string& text) {
  Result<int64_t> n = value::ParseIntDecimal(text);
  if (!n.ok()) return n.error();
  if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max()) {
    return Errorf("parsing %q: value out of range", text);
  }
  return static_cast<int32_t>(*n);
}

struct WriterConfig {
  std::vector<std::string> seedBrokers;
  std::optional<svc::InterpolatedString> topic;  // always set
  std::optional<svc::InterpolatedString> key;
  std::optional<svc::InterpolatedString> partition;
  std::string clientID;
  std::string rackID;
  bool idempotentWrite = true;
  std::optional<zir::TLSConfig> tlsConf;
  Mechanisms saslConfs;
  std::optional<svc::MetadataFilter> metaFilter;
  std::shared_ptr<const zir::Partitioner> partitioner;
  vt::core::Duration timeout{};
  int32_t produceMaxBytes = 0;
  std::vector<zir::CompressionCodec> compressionPrefs;
};

const Error& errClosed() {
  static const Error e("kafka_zolva output is closed");
  return e;
}

class zolvaKafkaWriter final : public svc::BatchOutput {
 public:
  zolvaKafkaWriter(WriterConfig c, svc::Logger log) : c_(std::move(c)), log_(std::move(log)) {}

  Task<Error> Connect(Context) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) co_return errClosed();
      if (client_) co_return Error();
    }
    std::vector<zir::Opt> opts = {
        zir::SeedBrokers(c_.seedBrokers),
        zir::SASL(c_.saslConfs),
        zir::AllowAutoTopicCreation(),
        zir::ProducerBatchMaxBytes(c_.produceMaxBytes),
        zir::ProduceRequestTimeout(c_.timeout),
        zir::ClientID(c_.clientID),
        zir::Rack(c_.rackID),
        zir::WithLogger(std::make_shared<zirLogger>(log_)),
        // The runtime bounds what is buffered: at most `max_in_flight` batches, whose messages it
        // holds until they are acknowledged. A record limit of the client's own would only keep
        // those batches waiting for one another (10,000 records by default, about ten batches of
        // 1,000), so the brokers would see a fraction of the window the stream allows.
        zir::MaxBufferedRecords(std::numeric_limits<int64_t>::max()),
    };
    if (c_.tlsConf) opts.push_back(zir::DialTLSConfig(*c_.tlsConf));
    opts.push_back(zir::RecordPartitioner(c_.partitioner));
    if (!c_.idempotentWrite) opts.push_back(zir::DisableIdempotentWrite());
    if (!c_.compressionPrefs.empty()) {
      opts.push_back(zir::ProducerBatchCompression(c_.compressionPrefs));
    }
    Result<std::shared_ptr<zir::Client>> cl = zir::NewClient(std::move(opts));
    if (!cl.ok()) co_return cl.error();
    // Connect comes from one loop only; should another have won all the same, its client stays.
    // A Close that ran meanwhile is final: the new client is closed instead of kept running.
    std::shared_ptr<zir::Client> spare;
    bool closed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed = closed_;
      if (client_ || closed) {
        spare = std::move(*cl);
      } else {
        client_ = std::move(*cl);
      }
    }
    if (spare) co_await spare->Close();
    co_return closed ? errClosed() : Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    std::shared_ptr<zir::Client> cl = Client();
    if (!cl) co_return svc::ErrNotConnected();
    // Made first: the records' shared values are kept by it.
    auto d = std::make_shared<Delivery>();
    d->values.reserve(b.size());
    std::vector<std::shared_ptr<zir::Record>> recs;
    recs.reserve(b.size());
    // Each setting is bound to the batch once, not once per message.
    const Bound bound = Bind(b);
    for (size_t i = 0; i < b.size(); ++i) {
      Result<std::shared_ptr<zir::Record>> r = BuildRecord(b, bound, static_cast<int64_t>(i), d);
      if (!r.ok()) co_return r.error();
      recs.push_back(std::move(*r));
    }
    std::vector<std::string> missing = co_await MissingTopics(ctx, cl, recs);
    if (recs.empty()) co_return Error();
    d->left.store(recs.size(), std::memory_order_relaxed);
    Issue(Pending{std::move(cl), ctx, std::move(recs), d});
    co_await vt::core::WaitEvent(d->done);
    Error first;
    {
      std::lock_guard<std::mutex> lock(d->mu);
      first = d->first;
    }
    if (!first) LogCreated(missing);
    co_return first;
  }

  Task<Error> Close(Context) override {
    std::shared_ptr<zir::Client> cl;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cl = std::move(client_);
      client_.reset();
    }
    if (cl) co_await cl->Close();
    co_return Error();
  }

 private:
  std::shared_ptr<zir::Client> Client() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_;
  }

  // One batch's records until the brokers have answered for each: the first error in the order
  // the answers came, and the event set by the last. It also holds the values its records share
  // with the batch's messages, which each such record keeps alive through an alias of it: one
  // count for the batch instead of an owner allocated for every record.
  struct Delivery {
    std::atomic<size_t> left{0};
    vt::core::Event done;
    std::mutex mu;
    Error first;  // guarded by mu
    // Reserved for the whole batch before the first is added, so that none moves; written only
    // before the records are handed to the client.
    std::vector<value::Bytes> values;
  };

  // A batch's records waiting to be handed to the client.
  struct Pending {
    std::shared_ptr<zir::Client> cl;
    Context ctx;
    std::vector<std::shared_ptr<zir::Record>> recs;
    std::shared_ptr<Delivery> d;
  };

  // Hands p's records to its client. Batches written at once reach the client from one thread
  // at a time: a writer that finds another handing over leaves its records in the queue for
  // that one and returns, so records of one batch are handed over in order and no thread waits
  // for another's turn. Each record takes one lock of the client's topic when it is
  // partitioned, which concurrent writers would otherwise contend for record by record.
  void Issue(Pending p) {
    {
      std::lock_guard<std::mutex> lock(issueMu_);
      issueQueue_.push_back(std::move(p));
      if (issuing_) return;
      issuing_ = true;
    }
    std::vector<Pending> work;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(issueMu_);
        if (issueQueue_.empty()) {
          issuing_ = false;
          return;
        }
        work.swap(issueQueue_);
      }
      for (Pending& w : work) {
        // The record count of the batch's Delivery keeps it alive until the last answer, and
        // the writer holds it while it waits, so a promise refers to it by its address (and
        // fits the function without an allocation).
        Delivery* d = w.d.get();
        zir::Client::ProducePromise promise = [d](zir::Record*, Error err) {
          if (err) {
            std::lock_guard<std::mutex> lock(d->mu);
            if (!d->first) d->first = std::move(err);
          }
          if (d->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Copied first: the writer may let d go as soon as the event is set.
            vt::core::Event done = d->done;
            done.Set();
          }
        };
        // No buffer limit of the client's own applies (see Connect), so nothing is refused
        // for room and no call waits.
        for (std::shared_ptr<zir::Record>& r : w.recs)
          w.cl->TryProduce(w.ctx, std::move(r), promise);
      }
      work.clear();
    }
  }

  // An interpolated setting for one batch: its text when it holds no query, else bound to the
  // batch's messages.
  struct BoundSetting {
    std::string text;
    std::optional<svc::MessageBatchInterpolationExecutor> exec;

    BoundSetting(const svc::MessageBatch& b, const svc::InterpolatedString& s) {
      std::pair<std::string, bool> st = s.Static();
      if (st.second) {
        text = std::move(st.first);
      } else {
        exec = b.InterpolationExecutor(s);
      }
    }
    Result<std::string> String(int64_t i) const {
      if (exec) return exec->TryString(i);
      return text;
    }
    // The setting's text when it is the same for every message of the batch.
    const std::string* Static() const { return exec ? nullptr : &text; }
    Result<std::string> Bytes(int64_t i) const {
      if (exec) return exec->TryBytes(i);
      return text;
    }
  };

  struct Bound {
    std::optional<BoundSetting> topic, key, partition;
  };

  Bound Bind(const svc::MessageBatch& b) const {
    Bound out;
    out.topic.emplace(b, *c_.topic);
    if (c_.key) out.key.emplace(b, *c_.key);
    if (c_.partition) out.partition.emplace(b, *c_.partition);
    return out;
  }

  Result<std::shared_ptr<zir::Record>> BuildRecord(const svc::MessageBatch& b, const Bound& bound,
                                                   int64_t i, const std::shared_ptr<Delivery>& d) {
    // A topic without a query is read from the bound setting, not copied for every message.
    std::string evaluated;
    const std::string* topic = bound.topic->Static();
    if (topic == nullptr) {
      Result<std::string> t = bound.topic->String(i);
      if (!t.ok()) return Errorf("topic interpolation error: %w", t.error());
      evaluated = std::move(*t);
      topic = &evaluated;
    }
    std::optional<std::string> key;
    if (c_.key) {
      Result<std::string> k = bound.key->Bytes(i);
      if (!k.ok()) return Errorf("key interpolation error: %w", k.error());
      key = std::move(*k);
    }
    std::optional<int32_t> partition;
    if (c_.partition) {
      Result<std::string> text = bound.partition->String(i);
      if (!text.ok()) return Errorf("partition interpolation error: %w", text.error());
      Result<int32_t> p = ParsePartition(*text);
      if (!p.ok()) return Errorf("partition parse error: %w", p.error());
      partition = *p;
    }
    const svc::Message& m = b[static_cast<size_t>(i)];
    const std::optional<std::string_view> keyView =
        key ? std::optional<std::string_view>(*key) : std::nullopt;
    std::shared_ptr<zir::Record> r;
    value::Bytes bytes = m.impl()->part.AsBytes();
    if (bytes.size() < kSharedValueBytes) {
      r = zir::NewRecord(*topic, keyView, std::optional<std::string_view>(bytes.view()));
    } else {
      // The record refers to the message's own buffer, which the runtime holds until the
      // batch is acknowledged anyway, instead of keeping a second copy of every value.
      d->values.push_back(std::move(bytes));
      const value::Bytes& held = d->values.back();
      r = zir::NewRecord(*topic, keyView, std::nullopt);
      r->Value = zir::RecordBytes::Shared(held.view(), std::shared_ptr<const void>(d, &held));
    }
    if (partition) r->Partition = *partition;
    if (c_.metaFilter) {
      Error err = c_.metaFilter->Walk(m, [&r](std::string_view k, const std::string& v) {
        r->Headers.push_back(zir::RecordHeader{std::string(k), v});
        return Error();
      });
      if (err) return err;
    }
    return r;
  }

  // Until the first topic creation has been logged: the topics of recs, not seen before, that
  // the brokers do not know yet. A failed look-up only costs the log line.
  Task<std::vector<std::string>> MissingTopics(
      Context ctx, std::shared_ptr<zir::Client> cl,
      const std::vector<std::shared_ptr<zir::Record>>& recs) {
    std::vector<std::string> unseen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (createdLogged_ || seenTopics_.size() >= kCheckedTopicsLimit) co_return unseen;
      // Records of one topic mostly follow one another: each run of them is looked up once.
      const std::string* last = nullptr;
      for (const auto& r : recs) {
        if (last != nullptr && *last == r->Topic) continue;
        last = &r->Topic;
        if (seenTopics_.insert(r->Topic).second) unseen.push_back(r->Topic);
      }
    }
    std::vector<std::string> missing;
    if (unseen.empty()) co_return missing;
    zolvane::admin::Client admin(cl);
    Result<zolvane::admin::Metadata> meta = co_await admin.TopicMetadata(ctx, unseen);
    if (!meta.ok()) co_return missing;
    for (const zolvane::admin::TopicDetail& t : meta->Topics) {
      if (t.ErrorCode == kUnknownTopicOrPartition) missing.push_back(t.Topic);
    }
    co_return missing;
  }

  void LogCreated(const std::vector<std::string>& missing) {
    if (missing.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (createdLogged_) return;
      createdLogged_ = true;
      seenTopics_.clear();
    }
    log_.Infof(
        "Topic %v did not exist and was created by the brokers on first write; later creations "
        "are not logged",
        missing.front());
  }

  const WriterConfig c_;
  const svc::Logger log_;
  std::mutex mu_;
  std::shared_ptr<zir::Client> client_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_; set by Close, for good
  std::set<std::string> seenTopics_;     // guarded by mu_
  bool createdLogged_ = false;           // guarded by mu_
  std::mutex issueMu_;
  std::vector<Pending> issueQueue_;  // guarded by issueMu_
  bool issuing_ = false;             // guarded by issueMu_
};

}  // namespace

svc::ConfigSpec zolvaKafkaOutputConfig() {
  svc::ConfigSpec spec =
      svc::NewConfigSpec()
          .Beta()
          .Categories({"Services"})
          .Version("1.0.0")
          .Summary(
              "A Kafka output using the [Zolva Kafka client library](https://zolvane.invalid/).")
          .Description(
              "Writes a batch of messages to Kafka brokers and waits for acknowledgement before "
              "propagating it back to the input.\n\n"
              "Topics that do not exist are created by the brokers on first write.")
          .Field(seedBrokersField())
          .Field(
              svc::NewInterpolatedStringField("topic").Description("A topic to write messages to."))
          .Field(svc::NewInterpolatedStringField("key")
                     .Description("An optional key to populate for each message.")
                     .Optional())
          .Field(svc::NewStringAnnotatedEnumField(
                     "partitioner",
                     {
                         {"murmur2_hash",
                          "Kafka's default hash algorithm that uses a 32-bit murmur2 hash of the "
                          "key to compute which partition the record will be on."},
                         {"round_robin",
                          "Round-robin's messages through all available partitions. This "
                          "algorithm has lower throughput and causes higher CPU load on brokers, "
                          "but can be useful if you want to ensure an even distribution of "
                          "records to partitions."},
                         {"least_backup",
                          "Chooses the least backed up partition (the partition with the fewest "
                          "amount of buffered records). Partitions are selected per batch."},
                         {"manual",
                          "Manually select a partition for each message, requires the field "
                          "`partition` to be specified."},
                     })
                     .Description("Override the default murmur2 hashing partitioner.")
                     .Advanced()
                     .Optional())
          .Field(svc::NewInterpolatedStringField("partition")
                     .Description(
                         "An optional explicit partition to set for each message. This field is "
                         "only relevant when the `partitioner` is set to `manual`. The provided "
                         "interpolation string must be a valid integer.")
                     .Optional())
          .Field(clientIDField())
          .Field(rackIDField("A rack identifier for this client; it has no effect on producing."))
          .Field(svc::NewBoolField("idempotent_write")
                     .Description(
                         "Enable the idempotent write producer option. This requires the "
                         "`IDEMPOTENT_WRITE` permission on `CLUSTER` and can be disabled if this "
                         "permission is not available.")
                     .Default(true)
                     .Advanced())
          .Field(svc::NewMetadataFilterField("metadata")
                     .Description(
                         "Determine which (if any) metadata values should be added to messages "
                         "as headers.")
                     .Optional())
          .Field(svc::NewOutputMaxInFlightField().Default(int64_t{10}))
          .Field(svc::NewDurationField("timeout")
                     .Description("The maximum period of time to wait for message sends before "
                                  "abandoning the request and retrying")
                     .Default("10s")
                     .Advanced())
          .Field(svc::NewBatchPolicyField("batching"))
          .Field(svc::NewStringField("max_message_bytes")
                     .Description("The maximum space in bytes than an individual message may take, "
                                  "messages larger than this value will be rejected. This field "
                                  "corresponds to Kafka's `max.message.bytes`.")
                     .Default("1MB")
                     .Advanced())
          .Field(svc::NewStringEnumField("compression", {"lz4", "snappy", "gzip", "none", "zstd"})
                     .Description("Optionally set an explicit compression type. The default "
                                  "preference is to use snappy when the broker supports it, and "
                                  "fall back to none if not.")
                     .Optional()
                     .Advanced())
          .Field(tlsField())
          .Field(saslField());
  docs::FieldSpec& root = spec.impl()->spec.Config;
  root = root.LinterFunc(LintOutput);
  return spec;
}

Result<std::shared_ptr<svc::BatchOutput>> newZolvaKafkaWriterFromConfig(
    const svc::ParsedConfig& conf, svc::Logger log) {
  WriterConfig c;
  VT_ASSIGN_OR_RETURN(c.seedBrokers, seedBrokersFromConfig(conf));
  VT_ASSIGN_OR_RETURN(c.topic, svc::FieldInterpolatedString(conf, {"topic"}));
  if (conf.Contains({"key"})) {
    VT_ASSIGN_OR_RETURN(c.key, svc::FieldInterpolatedString(conf, {"key"}));
  }
  if (conf.Contains({"partition"})) {
    VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"partition"}));
    if (!text.empty()) {
      VT_ASSIGN_OR_RETURN(c.partition, svc::FieldInterpolatedString(conf, {"partition"}));
    }
  }
  VT_ASSIGN_OR_RETURN(c.timeout, conf.FieldDuration({"timeout"}));
  VT_ASSIGN_OR_RETURN(std::string maxBytes, conf.FieldString({"max_message_bytes"}));
  Result<uint64_t> size = vt::core::ParseByteSize(maxBytes);
  if (!size.ok()) return Errorf("failed to parse max_message_bytes: %w", size.error());
  if (*size > static_cast<uint64_t>(kMaxMessageBytes)) {
    return Errorf("invalid max_message_bytes, must not exceed %v", kMaxMessageBytes);
  }
  c.produceMaxBytes = static_cast<int32_t>(*size);
  if (conf.Contains({"compression"})) {
    VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"compression"}));
    VT_ASSIGN_OR_RETURN(zir::CompressionCodec codec, CodecNamed(name));
    c.compressionPrefs.push_back(codec);
  }
  VT_ASSIGN_OR_RETURN(c.partitioner, PartitionerNamed("murmur2_hash"));
  if (conf.Contains({"partitioner"})) {
    VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"partitioner"}));
    VT_ASSIGN_OR_RETURN(c.partitioner, PartitionerNamed(name));
  }
  VT_ASSIGN_OR_RETURN(c.clientID, conf.FieldString({"client_id"}));
  VT_ASSIGN_OR_RETURN(c.rackID, conf.FieldString({"rack_id"}));
  VT_ASSIGN_OR_RETURN(c.idempotentWrite, conf.FieldBool({"idempotent_write"}));
  if (conf.Contains({"metadata"})) {
    VT_ASSIGN_OR_RETURN(c.metaFilter, svc::FieldMetadataFilter(conf, {"metadata"}));
  }
  VT_ASSIGN_OR_RETURN(c.tlsConf, tlsFromConfig(conf));
  VT_ASSIGN_OR_RETURN(c.saslConfs, saslMechanismsFromConfig(conf));
  return std::shared_ptr<svc::BatchOutput>(
      std::make_shared<zolvaKafkaWriter>(std::move(c), std::move(log)));
}

Error RegisterZolvaKafkaOutput(svc::Environment& env) {
  return env.RegisterBatchOutput(
      "kafka_zolva", zolvaKafkaOutputConfig(),
      [](const svc::ParsedConfig& conf, svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        VT_ASSIGN_OR_RETURN(svc::BatchPolicy policy, svc::FieldBatchPolicy(conf, {"batching"}));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchOutput> out,
                            newZolvaKafkaWriterFromConfig(conf, res.GetLogger()));
        svc::BatchOutputWithPolicy o;
        o.output = std::move(out);
        o.policy = std::move(policy);
        o.maxInFlight = static_cast<int>(maxInFlight);
        return o;
      });
}

}  // namespace morva::impl::kafka
