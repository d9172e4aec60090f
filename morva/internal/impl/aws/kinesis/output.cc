#include "morva/internal/impl/aws/kinesis/output.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/batch_output.h"
#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/kinesis/api.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::aws::kinesis {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

constexpr size_t kMaxRecords = 500;
constexpr size_t kMaxRecordBytes = 1048576;
// PutRecords refuses a call whose data and partition keys pass 5 MiB.
constexpr size_t kMaxRequestBytes = size_t{5} << 20;

struct koConfig {
  std::string Stream;
  std::optional<svc::InterpolatedString> HashKey;
  std::optional<svc::InterpolatedString> PartitionKey;  // always set
  Session aconf;
  int64_t maxRetries = 0;
  std::optional<svc::ParsedConfig> conf;  // for a fresh back-off per write
};

struct Pending {
  PutEntry entry;
  size_t index = 0;  // in the batch
  size_t Bytes() const { return entry.data.size() + entry.partitionKey.size(); }
};

class kinesisWriter final : public svc::BatchOutput {
 public:
  kinesisWriter(koConfig c, svc::Logger log) : conf_(std::move(c)), log_(std::move(log)) {}

  Task<Error> Connect(Context ctx) override {
    {
      std::lock_guard l(mu_);
      if (kinesis_) co_return Error();
    }
    auto api = std::make_shared<API>(conf_.aconf);
    Result<API::Description> d = co_await api->DescribeStream(ctx, conf_.Stream);
    if (!d.ok()) co_return d.error();
    std::lock_guard l(mu_);
    streamARN_ = d->arn;
    kinesis_ = std::move(api);
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    std::shared_ptr<API> api;
    std::string arn;
    {
      std::lock_guard l(mu_);
      api = kinesis_;
      arn = streamARN_;
    }
    if (!api) co_return svc::ErrNotConnected();
    Result<svc::BackOff> boff = svc::FieldBackOff(*conf_.conf, {"backoff"});
    if (!boff.ok()) co_return boff.error();
    Result<std::deque<Pending>> records = toRecords(b);
    if (!records.ok()) co_return records.error();
    std::deque<Pending>& waiting = *records;
    std::vector<Pending> request;
    topUp(request, waiting);
    boff->Reset();
    int64_t drawn = 0;
    while (!request.empty()) {
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      ++drawn;
      const bool givesUp = !wait || (conf_.maxRetries > 0 && drawn > conf_.maxRetries);
      std::vector<const PutEntry*> entries;
      entries.reserve(request.size());
      for (const Pending& p : request) entries.push_back(&p.entry);
      Result<std::vector<PutResult>> resp = co_await api->PutRecords(ctx, arn, entries);
      if (!resp.ok()) {
        log_.Warnf("kinesis error: %v\n", resp.error());
        if (givesUp) co_return resp.error();
        if (Error err = co_await vt::core::Sleep(ctx, *wait)) co_return err;
        continue;
      }
      std::vector<Pending> failed;
      size_t unconfirmed = 0;
      for (size_t i = 0; i < resp->size() && i < request.size(); ++i) {
        const PutResult& r = (*resp)[i];
        if (r.unconfirmed) {
          // Sent again like a throttled record: written twice at worst, never lost.
          ++unconfirmed;
        } else if (r.errorCode.empty()) {
          continue;
        } else if (r.errorCode == "ProvisionedThroughputExceededException") {
          log_.Error(
              "Kinesis record write request rate too high, either the frequency or the size of "
              "the data exceeds your available throughput.");
        } else if (r.errorCode == "KMSThrottlingException") {
          log_.Error(
              "Kinesis record write request throttling exception, the send traffic exceeds your "
              "request quota.");
        } else {
          // The record's data stays out of the error: it may be anything the pipeline carries.
          Error err = Errorf("record failed with code [%s] %s: message %d of %d bytes", r.errorCode,
                             r.errorMessage, request[i].index, request[i].entry.data.size());
          log_.Errorf("kinesis record write error: %v\n", err);
          co_return err;
        }
        failed.push_back(std::move(request[i]));
      }
      if (unconfirmed > 0) {
        log_.Warnf("Kinesis answer counted failed records without a result for %d of them\n",
                   unconfirmed);
      }
      request = std::move(failed);
      if (!request.empty()) {
        log_.Warnf("scheduling retry of throttled records (%d)\n", request.size());
        if (givesUp) {
          co_return Errorf("%v records failed to be delivered within backoff policy",
                           request.size());
        }
        if (Error err = co_await vt::core::Sleep(ctx, *wait)) co_return err;
      }
      topUp(request, waiting);
    }
    co_return Error();
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  Result<std::deque<Pending>> toRecords(const svc::MessageBatch& b) const {
    std::deque<Pending> out;
    const svc::MessageBatchInterpolationExecutor partitionKey =
        b.InterpolationExecutor(*conf_.PartitionKey);
    std::optional<svc::MessageBatchInterpolationExecutor> hashKey;
    if (conf_.HashKey) hashKey.emplace(b.InterpolationExecutor(*conf_.HashKey));
    Error err = svc::WalkWithBatchedErrors(b, [&](int64_t i, const svc::Message& m) -> Error {
      Result<std::string> pk = partitionKey.TryString(i);
      if (!pk.ok()) return Errorf("partition key interpolation error: %w", pk.error());
      std::string_view data = m.AsBytes();
      if (data.size() > kMaxRecordBytes) {
        Error e = Errorf("batch message %d exceeds the maximum Kinesis payload limit of 1 MiB", i);
        log_.With({"error", e.message()}).Error("Failed to prepare record");
        return e;
      }
      Pending p;
      p.index = static_cast<size_t>(i);
      p.entry.partitionKey = std::move(*pk);
      p.entry.data = std::string(data);
      if (hashKey) {
        Result<std::string> hk = hashKey->TryString(i);
        if (!hk.ok()) return Errorf("hash key interpolation error: %w", hk.error());
        p.entry.hashKey = std::move(*hk);
      }
      out.push_back(std::move(p));
      return Error();
    });
    // Nothing of the batch is sent, so every message of it has failed: the error goes back as
    // a plain one, not as a batch error that would report the other messages delivered.
    if (err) return Error(err.message());
    return out;
  }

  // Fills the request, in order, up to the call's record and byte limits. A request always takes
  // at least one record, which alone stays within the limits.
  static void topUp(std::vector<Pending>& request, std::deque<Pending>& waiting) {
    size_t bytes = 0;
    for (const Pending& p : request) bytes += p.Bytes();
    while (request.size() < kMaxRecords && !waiting.empty()) {
      if (!request.empty() && bytes + waiting.front().Bytes() > kMaxRequestBytes) break;
      bytes += waiting.front().Bytes();
      request.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
  }

  const koConfig conf_;
  const svc::Logger log_;
  std::mutex mu_;
  std::shared_ptr<API> kinesis_;
  std::string streamARN_;
};

}  // namespace

svc::ConfigSpec kinesisOutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Services", "AWS"})
      .Summary("Sends messages to a Kinesis stream.")
      .Description(
          "Both the `partition_key` (required) and `hash_key` (optional) fields can be set "
          "per message by interpolation. Credentials come from the `credentials` fields or the "
          "default chain. Up to `max_in_flight` batches are written in parallel; each batch goes "
          "out with PutRecords, at most 500 records and 5 MiB per call, and records Kinesis "
          "throttles are sent again after a back-off.")
      .Field(svc::NewStringField("stream").Description(
          "The stream to publish messages to, by name (`foo`) or full ARN "
          "(`arn:aws:kinesis:*:111122223333:stream/my-stream`)."))
      .Field(svc::NewInterpolatedStringField("partition_key")
                 .Description("A required key for partitioning messages."))
      .Field(svc::NewInterpolatedStringField("hash_key")
                 .Description("A optional hash key for partitioning messages.")
                 .Optional()
                 .Advanced())
      .Fields(BatchOutputFields(0));
}

Error RegisterKinesisOutput(svc::Environment& env) {
  return env.RegisterBatchOutput(
      "aws_kinesis", kinesisOutputSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(BatchOutputBase base, BatchOutputBaseFromParsed(conf));
        koConfig c;
        VT_ASSIGN_OR_RETURN(c.Stream, conf.FieldString({"stream"}));
        VT_ASSIGN_OR_RETURN(c.PartitionKey, svc::FieldInterpolatedString(conf, {"partition_key"}));
        VT_ASSIGN_OR_RETURN(c.HashKey, OptionalInterpolated(conf, "hash_key"));
        c.aconf = std::move(base.session);
        c.maxRetries = base.maxRetries;
        c.conf = conf;
        return std::move(base).Batched(
            std::make_shared<kinesisWriter>(std::move(c), res.GetLogger()));
      });
}

}  // namespace morva::impl::aws::kinesis
