#pragma once

// Client options. An option changes one or two fields of the configuration when applied; none
// checks its argument (validate does). Options are applied in the order given, so a later one
// wins; SASL and WithHooks append. Producer, consumer and group options are options like any
// other: a client accepts every kind.
//
// OptValues reads back the current value of an option by its name ("ClientID") or by the option
// function itself (&ClientID).

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zolvane/pkg/zir/config.h"

namespace zolvane::zir {

class Opt {
 public:
  explicit Opt(std::function<void(cfg&)> fn) : fn_(std::move(fn)) {}
  void apply(cfg& c) const { fn_(c); }

 private:
  std::function<void(cfg&)> fn_;
};
// Options of one kind, so that an interface can ask for producer, consumer or group options.
class ProducerOpt : public Opt {
 public:
  using Opt::Opt;
};
class ConsumerOpt : public Opt {
 public:
  using Opt::Opt;
};
class GroupOpt : public Opt {
 public:
  using Opt::Opt;
};

// Client options.
Opt ClientID(std::string id);
Opt SoftwareNameAndVersion(std::string name, std::string version);
Opt WithLogger(std::shared_ptr<Logger> logger);
Opt RequestTimeoutOverhead(Duration overhead);
Opt ConnIdleTimeout(Duration timeout);
Opt Dialer(DialFn fn);
Opt DialTLSConfig(TLSConfig tls);
// TLS with every setting at its default: the broker's certificate checked against the system
// roots and the host name.
Opt DialTLS();
Opt SeedBrokers(std::vector<std::string> seeds);
Opt MaxVersions(kversion::Versions versions);
Opt MinVersions(kversion::Versions versions);
Opt RetryBackoffFn(BackoffFunc fn);
// How often a request that failed in a way worth retrying is sent again. That includes
// failures after the request was written to a broker (the connection died before the answer, a
// mismatched answer), so a request that is not idempotent (CreateTopics, OffsetCommit, a
// produce request without an idempotent producer, ...) may be applied twice. Produce requests
// of the producer are retried by RecordRetries, not by this.
Opt RequestRetries(int64_t n);
Opt RetryTimeout(Duration timeout);
Opt RetryTimeoutFn(RetryTimeoutFunc fn);
Opt AllowAutoTopicCreation();
Opt BrokerMaxWriteBytes(int32_t v);
Opt BrokerMaxReadBytes(int32_t v);
Opt MetadataMaxAge(Duration age);
Opt MetadataMinAge(Duration age);
Opt SASL(std::vector<std::shared_ptr<const sasl::Mechanism>> mechanisms);
Opt WithHooks(std::vector<Hook> hooks);
Opt ConcurrentTransactionsBackoff(Duration backoff);
Opt ConsiderMissingTopicDeletedAfter(Duration after);

// Producer options.
ProducerOpt DefaultProduceTopic(std::string topic);
ProducerOpt RequiredAcks(Acks acks);
ProducerOpt DisableIdempotentWrite();
ProducerOpt MaxProduceRequestsInflightPerBroker(int64_t n);
ProducerOpt ProducerBatchCompression(std::vector<CompressionCodec> preference);
ProducerOpt ProducerBatchMaxBytes(int32_t v);
ProducerOpt MaxBufferedRecords(int64_t n);
ProducerOpt MaxBufferedBytes(int64_t n);
ProducerOpt RecordPartitioner(std::shared_ptr<const Partitioner> p);
ProducerOpt ProduceRequestTimeout(Duration timeout);
// How often a batch is sent again after retriable failures before its partition's records fail.
// With idempotent writes, a request written without an answer counts no try (the broker
// recognises a batch sent again), and a failed partition starts a new producer epoch only when
// the broker may hold some of its records; without idempotency each resend is a try and a batch
// whose answer was lost may be stored twice.
ProducerOpt RecordRetries(int64_t n);
ProducerOpt UnknownTopicRetries(int64_t n);
ProducerOpt StopProducerOnDataLossDetected();
// Called for each partition whose broker shows records lost (an idempotent producer's sequence
// or epoch refused), before the records go again in a new epoch. It runs on a thread of the
// client's own, under no lock of the producer: it may produce, also to the same partition.
ProducerOpt ProducerOnDataLossDetected(DataLossFn fn);
ProducerOpt ProducerLinger(Duration linger);
ProducerOpt ManualFlushing();
ProducerOpt RecordDeliveryTimeout(Duration timeout);
ProducerOpt TransactionalID(std::string id);
ProducerOpt TransactionTimeout(Duration timeout);

// Consumer options.
ConsumerOpt FetchMaxWait(Duration wait);  // kept in whole milliseconds
ConsumerOpt FetchMaxBytes(int32_t v);
ConsumerOpt FetchMinBytes(int32_t v);
ConsumerOpt FetchMaxPartitionBytes(int32_t v);
ConsumerOpt MaxConcurrentFetches(int64_t n);
ConsumerOpt ConsumeResetOffset(Offset offset);
ConsumerOpt Rack(std::string rack);
ConsumerOpt FetchIsolationLevel(IsolationLevel level);
ConsumerOpt KeepControlRecords();
ConsumerOpt ConsumeTopics(std::vector<std::string> topics);
ConsumerOpt ConsumePartitions(std::shared_ptr<PartitionOffsets> partitions);
ConsumerOpt ConsumeRegex();
ConsumerOpt DisableFetchSessions();
ConsumerOpt ConsumePreferringLagFn(PreferLagFn fn);
ConsumerOpt KeepRetryableFetchErrors();

// Group options.
GroupOpt ConsumerGroup(std::string group);
GroupOpt Balancers(std::vector<std::shared_ptr<const GroupBalancer>> balancers);
GroupOpt SessionTimeout(Duration timeout);
GroupOpt RebalanceTimeout(Duration timeout);
GroupOpt HeartbeatInterval(Duration interval);
GroupOpt RequireStableFetchOffsets();
GroupOpt BlockRebalanceOnPoll();
GroupOpt AdjustFetchOffsetsFn(AdjustOffsetsFn fn);
GroupOpt OnPartitionsAssigned(PartitionsFn fn);
GroupOpt OnPartitionsRevoked(PartitionsFn fn);
GroupOpt OnPartitionsLost(PartitionsFn fn);
GroupOpt OnOffsetsFetched(OffsetsFetchedFn fn);
GroupOpt DisableAutoCommit();
GroupOpt GreedyAutoCommit();
GroupOpt AutoCommitInterval(Duration interval);
GroupOpt AutoCommitMarks();
GroupOpt InstanceID(std::string id);
GroupOpt GroupProtocol(std::string protocol);
GroupOpt AutoCommitCallback(CommitCallbackFn fn);

// The names of the 77 option functions, in catalogue order.
const std::vector<std::string>& OptionNames();

// The name of an option function; empty for anything else.
std::string_view OptionName(const void* fn);

// The option's current value in c, as the option reports it; empty for a name no option has.
std::vector<std::any> OptValues(const cfg& c, std::string_view name);
// The same, naming the option by its function.
template <class R, class... A>
std::vector<std::any> OptValues(const cfg& c, R (*option)(A...)) {
  return OptValues(c, OptionName(reinterpret_cast<const void*>(option)));
}
// The first value, or an empty any.
template <class N>
std::any OptValue(const cfg& c, N option) {
  std::vector<std::any> v = OptValues(c, option);
  return v.empty() ? std::any() : v.front();
}
// A configuration from the defaults and the options, validated.
vt::core::Result<cfg> BuildCfg(const std::vector<Opt>& opts);

}  // namespace zolvane::zir
