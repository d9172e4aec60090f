/*
 * Builds a client configuration from a list of settings and reads settings back out of it. Each
 * builder captures its argument in a closure, and no configuration changes until BuildCfg runs the
 * closures in list order over defaultCfg() and then validates the result once. The reverse
 * direction hangs on the ZIR_OPTIONS list, whose rows pair a builder's name with an expression
 * reading its value from a cfg. Options() expands that list into lookup tables shared by
 * OptionNames, OptionName and OptValues. A new setting therefore needs both a builder and a row,
 * or the lookups will not know it.
 */
#include "zolvane/pkg/zir/options.h"

#include <map>
#include <unordered_map>

namespace zolvane::zir {

using std::any;
using std::vector;

// The closure is not mutable, so the captured id is const and gets copied into the configuration;
// the same Opt can thus be applied to several cfg objects. An empty id still counts as set:
// OptValues then reports an empty string with true, whereas an unset id gives an empty string with
// false.
Opt ClientID(std::string id) {
  return Opt([id = std::move(id)](cfg& c) { c.id = id; });
}
Opt SoftwareNameAndVersion(std::string name, std::string version) {
  return Opt([name = std::move(name), version = std::move(version)](cfg& c) {
    c.softwareName = name;
    c.softwareVersion = version;
  });
}
// Stores the logger inside a fresh wrappedLogger at each application, so c.logger is non-null
// afterwards even if the given logger is null. LoggerGiven undoes the wrapping when the option is
// reported.
Opt WithLogger(std::shared_ptr<Logger> logger) {
  return Opt(
      [logger = std::move(logger)](cfg& c) { c.logger = std::make_shared<wrappedLogger>(logger); });
}
Opt RequestTimeoutOverhead(Duration d) {
  return Opt([d](cfg& c) { c.requestTimeoutOverhead = d; });
}
Opt ConnIdleTimeout(Duration d) {
  return Opt([d](cfg& c) { c.connIdleTimeout = d; });
}
Opt Dialer(DialFn fn) {
  return Opt([fn = std::move(fn)](cfg& c) { c.dialFn = fn; });
}
// The TLS settings are moved into one shared const object here, outside the closure. Every cfg
// this Opt is applied to points at that same object, so the settings are never copied again.
Opt DialTLSConfig(TLSConfig tls) {
  auto shared = std::make_shared<const TLSConfig>(std::move(tls));
  return Opt([shared](cfg& c) { c.dialTLS = shared; });
}
// Writes the same field as DialTLSConfig, so the later of the two wins: DialTLS after
// DialTLSConfig replaces the given settings with default-constructed ones. Its report only tests
// the pointer for null, and so is also true when DialTLSConfig alone was used.
Opt DialTLS() {
  return Opt([](cfg& c) { c.dialTLS = std::make_shared<const TLSConfig>(); });
}
// Replaces the whole list, defaults included; giving the option twice keeps only the second list.
Opt SeedBrokers(vector<std::string> seeds) {
  return Opt([seeds = std::move(seeds)](cfg& c) { c.seedBrokers = seeds; });
}
Opt MaxVersions(kversion::Versions v) {
  return Opt([v = std::move(v)](cfg& c) { c.maxVersions = v; });
}
Opt MinVersions(kversion::Versions v) {
  return Opt([v = std::move(v)](cfg& c) { c.minVersions = v; });
}
Opt RetryBackoffFn(BackoffFunc fn) {
  return Opt([fn = std::move(fn)](cfg& c) { c.retryBackoff = fn; });
}
Opt RequestRetries(int64_t n) {
  return Opt([n](cfg& c) { c.retries = n; });
}
// Stored as a function that ignores its int16_t argument, because the configuration has a single
// retryTimeout field shared with RetryTimeoutFn. OptValues gets the duration back by calling that
// function with 0: after RetryTimeout(30s) it reports 30s.
Opt RetryTimeout(Duration d) {
  return Opt([d](cfg& c) { c.retryTimeout = [d](int16_t) { return d; }; });
}
// Overrides an earlier RetryTimeout and is overridden by a later one. With a function set here,
// the value reported under RetryTimeout is whatever the function returns for 0, not necessarily
// what it returns for other arguments.
Opt RetryTimeoutFn(RetryTimeoutFunc fn) {
  return Opt([fn = std::move(fn)](cfg& c) { c.retryTimeout = fn; });
}
// Like the other options without an argument that set a flag, this can only switch it on. No
// builder here switches it back, so the default is kept only by leaving the option out.
Opt AllowAutoTopicCreation() {
  return Opt([](cfg& c) { c.allowAutoTopicCreation = true; });
}
Opt BrokerMaxWriteBytes(int32_t v) {
  return Opt([v](cfg& c) { c.maxBrokerWriteBytes = v; });
}
Opt BrokerMaxReadBytes(int32_t v) {
  return Opt([v](cfg& c) { c.maxBrokerReadBytes = v; });
}
Opt MetadataMaxAge(Duration d) {
  return Opt([d](cfg& c) { c.metadataMaxAge = d; });
}
Opt MetadataMinAge(Duration d) {
  return Opt([d](cfg& c) { c.metadataMinAge = d; });
}
// Adds to the mechanisms already present instead of replacing them: SASL({a, b}) followed by
// SASL({c}) leaves a, b, c in that order. Applying the same Opt twice to one cfg would list its
// mechanisms twice.
Opt SASL(vector<std::shared_ptr<const sasl::Mechanism>> mechanisms) {
  return Opt([mechanisms = std::move(mechanisms)](cfg& c) {
    c.sasls.insert(c.sasls.end(), mechanisms.begin(), mechanisms.end());
  });
}
// Appends as SASL does, so hooks from several WithHooks options accumulate. Changing this to an
// assignment would drop the hooks given earlier.
Opt WithHooks(vector<Hook> more) {
  return Opt([more = std::move(more)](cfg& c) { c.hooks.append(more); });
}
Opt ConcurrentTransactionsBackoff(Duration d) {
  return Opt([d](cfg& c) { c.txnBackoff = d; });
}
Opt ConsiderMissingTopicDeletedAfter(Duration d) {
  return Opt([d](cfg& c) { c.missingTopicDelete = d; });
}

// The return type marks the setting as a producer one, but the closure writes to the same cfg as
// the general options, so ordering and overriding work across all the kinds together.
ProducerOpt DefaultProduceTopic(std::string topic) {
  return ProducerOpt([topic = std::move(topic)](cfg& c) { c.defaultProduceTopic = topic; });
}
ProducerOpt RequiredAcks(Acks acks) {
  return ProducerOpt([acks](cfg& c) { c.acks = acks; });
}
ProducerOpt DisableIdempotentWrite() {
  return ProducerOpt([](cfg& c) { c.disableIdempotency = true; });
}
ProducerOpt MaxProduceRequestsInflightPerBroker(int64_t n) {
  return ProducerOpt([n](cfg& c) { c.maxProduceInflight = n; });
}
// The order of the vector is kept as given, and the whole list replaces the earlier one.
ProducerOpt ProducerBatchCompression(vector<CompressionCodec> preference) {
  return ProducerOpt([preference = std::move(preference)](cfg& c) { c.compression = preference; });
}
ProducerOpt ProducerBatchMaxBytes(int32_t v) {
  return ProducerOpt([v](cfg& c) { c.maxRecordBatchBytes = v; });
}
ProducerOpt MaxBufferedRecords(int64_t n) {
  return ProducerOpt([n](cfg& c) { c.maxBufferedRecords = n; });
}
ProducerOpt MaxBufferedBytes(int64_t n) {
  return ProducerOpt([n](cfg& c) { c.maxBufferedBytes = n; });
}
// Only the pointer is copied, so every configuration built with this option shares one partitioner
// object, reached as const.
ProducerOpt RecordPartitioner(std::shared_ptr<const Partitioner> p) {
  return ProducerOpt([p = std::move(p)](cfg& c) { c.partitioner = p; });
}
ProducerOpt ProduceRequestTimeout(Duration d) {
  return ProducerOpt([d](cfg& c) { c.produceTimeout = d; });
}
// Separate from RequestRetries, which sets c.retries; changing one count leaves the other alone,
// and UnknownTopicRetries has its own field as well.
ProducerOpt RecordRetries(int64_t n) {
  return ProducerOpt([n](cfg& c) { c.recordRetries = n; });
}
ProducerOpt UnknownTopicRetries(int64_t n) {
  return ProducerOpt([n](cfg& c) { c.maxUnknownFailures = n; });
}
ProducerOpt StopProducerOnDataLossDetected() {
  return ProducerOpt([](cfg& c) { c.stopOnDataLoss = true; });
}
ProducerOpt ProducerOnDataLossDetected(DataLossFn fn) {
  return ProducerOpt([fn = std::move(fn)](cfg& c) { c.onDataLoss = fn; });
}
ProducerOpt ProducerLinger(Duration d) {
  return ProducerOpt([d](cfg& c) { c.linger = d; });
}
ProducerOpt ManualFlushing() {
  return ProducerOpt([](cfg& c) { c.manualFlushing = true; });
}
ProducerOpt RecordDeliveryTimeout(Duration d) {
  return ProducerOpt([d](cfg& c) { c.recordTimeout = d; });
}
// Unlike ClientID and InstanceID, a set id is reported by OptValues as a pointer into the cfg, not
// as a copy. That pointer is usable only while the cfg lives and its txnID is left unchanged, and
// the caller must expect a different type in the any than for the unset case, which holds an empty
// string.
ProducerOpt TransactionalID(std::string id) {
  return ProducerOpt([id = std::move(id)](cfg& c) { c.txnID = id; });
}
ProducerOpt TransactionTimeout(Duration d) {
  return ProducerOpt([d](cfg& c) { c.txnTimeout = d; });
}

// The configuration holds whole milliseconds in an int32_t, so any finer part is cut off toward
// zero: 1.9 ms is stored as 1, and OptValues then reports 1 ms. The count has to fit an int32_t,
// which reaches a little under 25 days.
ConsumerOpt FetchMaxWait(Duration d) {
  return ConsumerOpt([d](cfg& c) {
    c.maxWait =
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  });
}
// maxBytes, like maxPartBytes below, is written through store and read through load, unlike the
// neighbouring minBytes, which is assigned directly.
ConsumerOpt FetchMaxBytes(int32_t v) {
  return ConsumerOpt([v](cfg& c) { c.maxBytes.store(v); });
}
ConsumerOpt FetchMinBytes(int32_t v) {
  return ConsumerOpt([v](cfg& c) { c.minBytes = v; });
}
ConsumerOpt FetchMaxPartitionBytes(int32_t v) {
  return ConsumerOpt([v](cfg& c) { c.maxPartBytes.store(v); });
}
ConsumerOpt MaxConcurrentFetches(int64_t n) {
  return ConsumerOpt([n](cfg& c) { c.maxConcurrentFetches = n; });
}
ConsumerOpt ConsumeResetOffset(Offset o) {
  return ConsumerOpt([o](cfg& c) { c.resetOffset = o; });
}
ConsumerOpt Rack(std::string rack) {
  return ConsumerOpt([rack = std::move(rack)](cfg& c) { c.rack = rack; });
}
// Keeps only the inner level value, so OptValues yields that raw value and not an IsolationLevel;
// a caller casting the any must ask for the field's type.
ConsumerOpt FetchIsolationLevel(IsolationLevel level) {
  return ConsumerOpt([level](cfg& c) { c.isolationLevel = level.level; });
}
ConsumerOpt KeepControlRecords() {
  return ConsumerOpt([](cfg& c) { c.keepControl = true; });
}
// Builds a new map at each application and replaces the earlier topics, so two ConsumeTopics
// options do not add up, and an empty list clears the topics.
ConsumerOpt ConsumeTopics(vector<std::string> topics) {
  return ConsumerOpt([topics = std::move(topics)](cfg& c) {
    TopicsMap m;
    // Each topic becomes a key with a null value. Duplicates collapse: the names a, b, a give two
    // keys.
    for (const std::string& t : topics) m[t] = nullptr;
    c.topics = std::move(m);
  });
}
// The offsets are shared, not copied: a change the caller makes to the object after building the
// option shows in every configuration that holds it.
ConsumerOpt ConsumePartitions(std::shared_ptr<PartitionOffsets> partitions) {
  return ConsumerOpt([partitions = std::move(partitions)](cfg& c) { c.partitions = partitions; });
}
ConsumerOpt ConsumeRegex() {
  return ConsumerOpt([](cfg& c) { c.regex = true; });
}
ConsumerOpt DisableFetchSessions() {
  return ConsumerOpt([](cfg& c) { c.disableFetchSessions = true; });
}
ConsumerOpt ConsumePreferringLagFn(PreferLagFn fn) {
  return ConsumerOpt([fn = std::move(fn)](cfg& c) { c.preferLagFn = fn; });
}
ConsumerOpt KeepRetryableFetchErrors() {
  return ConsumerOpt([](cfg& c) { c.keepRetryableFetchErrors = true; });
}

GroupOpt ConsumerGroup(std::string group) {
  return GroupOpt([group = std::move(group)](cfg& c) { c.group = group; });
}
// Replaces the balancers set before, defaults included, and keeps the given order.
GroupOpt Balancers(vector<std::shared_ptr<const GroupBalancer>> balancers) {
  return GroupOpt([balancers = std::move(balancers)](cfg& c) { c.balancers = balancers; });
}
GroupOpt SessionTimeout(Duration d) {
  return GroupOpt([d](cfg& c) { c.sessionTimeout = d; });
}
GroupOpt RebalanceTimeout(Duration d) {
  return GroupOpt([d](cfg& c) { c.rebalanceTimeout = d; });
}
GroupOpt HeartbeatInterval(Duration d) {
  return GroupOpt([d](cfg& c) { c.heartbeatInterval = d; });
}
GroupOpt RequireStableFetchOffsets() {
  return GroupOpt([](cfg& c) { c.requireStable = true; });
}
GroupOpt BlockRebalanceOnPoll() {
  return GroupOpt([](cfg& c) { c.blockRebalanceOnPoll = true; });
}
GroupOpt AdjustFetchOffsetsFn(AdjustOffsetsFn fn) {
  return GroupOpt([fn = std::move(fn)](cfg& c) { c.adjustOffsetsBeforeAssign = fn; });
}
// setAssigned records that the option was given, separately from the function itself, so it
// becomes true even for an empty fn. OnPartitionsRevoked and OnPartitionsLost follow the same
// pattern with their own flags; each pair has to be written together.
GroupOpt OnPartitionsAssigned(PartitionsFn fn) {
  return GroupOpt([fn = std::move(fn)](cfg& c) {
    c.onAssigned = fn;
    c.setAssigned = true;
  });
}
GroupOpt OnPartitionsRevoked(PartitionsFn fn) {
  return GroupOpt([fn = std::move(fn)](cfg& c) {
    c.onRevoked = fn;
    c.setRevoked = true;
  });
}
GroupOpt OnPartitionsLost(PartitionsFn fn) {
  return GroupOpt([fn = std::move(fn)](cfg& c) {
    c.onLost = fn;
    c.setLost = true;
  });
}
GroupOpt OnOffsetsFetched(OffsetsFetchedFn fn) {
  return GroupOpt([fn = std::move(fn)](cfg& c) { c.onFetched = fn; });
}
// Touches only its own flag. Combined with GreedyAutoCommit or AutoCommitMarks it leaves several
// flags true at once, since no builder clears another's.
GroupOpt DisableAutoCommit() {
  return GroupOpt([](cfg& c) { c.autocommitDisable = true; });
}
GroupOpt GreedyAutoCommit() {
  return GroupOpt([](cfg& c) { c.autocommitGreedy = true; });
}
GroupOpt AutoCommitInterval(Duration d) {
  return GroupOpt([d](cfg& c) { c.autocommitInterval = d; });
}
GroupOpt AutoCommitMarks() {
  return GroupOpt([](cfg& c) { c.autocommitMarks = true; });
}
GroupOpt InstanceID(std::string id) {
  return GroupOpt([id = std::move(id)](cfg& c) { c.instanceID = id; });
}
GroupOpt GroupProtocol(std::string protocol) {
  return GroupOpt([protocol = std::move(protocol)](cfg& c) { c.protocol = protocol; });
}
GroupOpt AutoCommitCallback(CommitCallbackFn fn) {
  return GroupOpt([fn = std::move(fn)](cfg& c) {
    // An empty function is ignored altogether, so a callback set by an earlier option stays in
    // place with its flag. This differs from the partition callbacks above, which accept an empty
    // function and set their flags.
    if (!fn) return;
    c.commitCallback = fn;
    c.setCommitCallback = true;
  });
}

namespace {

// Every option in catalogue order, with what OptValues reports for it.
#define ZIR_OPTIONS(X)                                                                             \
  X(ClientID, (c.id ? vector<any>{*c.id, true} : vector<any>{std::string(), false}))               \
  X(SoftwareNameAndVersion, (vector<any>{c.softwareName, c.softwareVersion}))                      \
  X(WithLogger, (vector<any>{LoggerGiven(c)}))                                                     \
  X(RequestTimeoutOverhead, (vector<any>{c.requestTimeoutOverhead}))                               \
  X(ConnIdleTimeout, (vector<any>{c.connIdleTimeout}))                                             \
  X(Dialer, (vector<any>{c.dialFn}))                                                               \
  X(DialTLSConfig, (vector<any>{c.dialTLS}))                                                       \
  X(DialTLS, (vector<any>{c.dialTLS != nullptr}))                                                  \
  X(SeedBrokers, (vector<any>{c.seedBrokers}))                                                     \
  X(MaxVersions, (vector<any>{c.maxVersions}))                                                     \
  X(MinVersions, (vector<any>{c.minVersions}))                                                     \
  X(RetryBackoffFn, (vector<any>{c.retryBackoff}))                                                 \
  X(RequestRetries, (vector<any>{c.retries}))                                                      \
  X(RetryTimeout, (c.retryTimeout ? vector<any>{c.retryTimeout(0)} : vector<any>{}))               \
  X(RetryTimeoutFn, (vector<any>{c.retryTimeout}))                                                 \
  X(AllowAutoTopicCreation, (vector<any>{c.allowAutoTopicCreation}))                               \
  X(BrokerMaxWriteBytes, (vector<any>{c.maxBrokerWriteBytes}))                                     \
  X(BrokerMaxReadBytes, (vector<any>{c.maxBrokerReadBytes}))                                       \
  X(MetadataMaxAge, (vector<any>{c.metadataMaxAge}))                                               \
  X(MetadataMinAge, (vector<any>{c.metadataMinAge}))                                               \
  X(SASL, (vector<any>{c.sasls}))                                                                  \
  X(WithHooks, (vector<any>{c.hooks}))                                                             \
  X(ConcurrentTransactionsBackoff, (vector<any>{c.txnBackoff}))                                    \
  X(ConsiderMissingTopicDeletedAfter, (vector<any>{c.missingTopicDelete}))                         \
  X(DefaultProduceTopic, (vector<any>{c.defaultProduceTopic}))                                     \
  X(RequiredAcks, (vector<any>{c.acks}))                                                           \
  X(DisableIdempotentWrite, (vector<any>{c.disableIdempotency}))                                   \
  X(MaxProduceRequestsInflightPerBroker, (vector<any>{c.maxProduceInflight}))                      \
  X(ProducerBatchCompression, (vector<any>{c.compression}))                                        \
  X(ProducerBatchMaxBytes, (vector<any>{c.maxRecordBatchBytes}))                                   \
  X(MaxBufferedRecords, (vector<any>{c.maxBufferedRecords}))                                       \
  X(MaxBufferedBytes, (vector<any>{c.maxBufferedBytes}))                                           \
  X(RecordPartitioner, (vector<any>{c.partitioner}))                                               \
  X(ProduceRequestTimeout, (vector<any>{c.produceTimeout}))                                        \
  X(RecordRetries, (vector<any>{c.recordRetries}))                                                 \
  X(UnknownTopicRetries, (vector<any>{c.maxUnknownFailures}))                                      \
  X(StopProducerOnDataLossDetected, (vector<any>{c.stopOnDataLoss}))                               \
  X(ProducerOnDataLossDetected, (vector<any>{c.onDataLoss}))                                       \
  X(ProducerLinger, (vector<any>{c.linger}))                                                       \
  X(ManualFlushing, (vector<any>{c.manualFlushing}))                                               \
  X(RecordDeliveryTimeout, (vector<any>{c.recordTimeout}))                                         \
  X(TransactionalID, (c.txnID ? vector<any>{&*c.txnID, true} : vector<any>{std::string(), false})) \
  X(TransactionTimeout, (vector<any>{c.txnTimeout}))                                               \
  X(FetchMaxWait, (vector<any>{Duration(std::chrono::milliseconds(c.maxWait))}))                   \
  X(FetchMaxBytes, (vector<any>{c.maxBytes.load()}))                                               \
  X(FetchMinBytes, (vector<any>{c.minBytes}))                                                      \
  X(FetchMaxPartitionBytes, (vector<any>{c.maxPartBytes.load()}))                                  \
  X(MaxConcurrentFetches, (vector<any>{c.maxConcurrentFetches}))                                   \
  X(ConsumeResetOffset, (vector<any>{c.resetOffset}))                                              \
  X(Rack, (vector<any>{c.rack}))                                                                   \
  X(FetchIsolationLevel, (vector<any>{c.isolationLevel}))                                          \
  X(KeepControlRecords, (vector<any>{c.keepControl}))                                              \
  X(ConsumeTopics, (vector<any>{c.topics}))                                                        \
  X(ConsumePartitions, (vector<any>{c.partitions}))                                                \
  X(ConsumeRegex, (vector<any>{c.regex}))                                                          \
  X(DisableFetchSessions, (vector<any>{c.disableFetchSessions}))                                   \
  X(ConsumePreferringLagFn, (vector<any>{c.preferLagFn}))                                          \
  X(KeepRetryableFetchErrors, (vector<any>{c.keepRetryableFetchErrors}))                           \
  X(ConsumerGroup, (vector<any>{c.group}))                                                         \
  X(Balancers, (vector<any>{c.balancers}))                                                         \
  X(SessionTimeout, (vector<any>{c.sessionTimeout}))                                               \
  X(RebalanceTimeout, (vector<any>{c.rebalanceTimeout}))                                           \
  X(HeartbeatInterval, (vector<any>{c.heartbeatInterval}))                                         \
  X(RequireStableFetchOffsets, (vector<any>{c.requireStable}))                                     \
  X(BlockRebalanceOnPoll, (vector<any>{c.blockRebalanceOnPoll}))                                   \
  X(AdjustFetchOffsetsFn, (vector<any>{c.adjustOffsetsBeforeAssign}))                              \
  X(OnPartitionsAssigned, (vector<any>{c.onAssigned}))                                             \
  X(OnPartitionsRevoked, (vector<any>{c.onRevoked}))                                               \
  X(OnPartitionsLost, (vector<any>{c.onLost}))                                                     \
  X(OnOffsetsFetched, (vector<any>{c.onFetched}))                                                  \
  X(DisableAutoCommit, (vector<any>{c.autocommitDisable}))                                         \
  X(GreedyAutoCommit, (vector<any>{c.autocommitGreedy}))                                           \
  X(AutoCommitInterval, (vector<any>{c.autocommitInterval}))                                       \
  X(AutoCommitMarks, (vector<any>{c.autocommitMarks}))                                             \
  X(InstanceID,                                                                                    \
    (c.instanceID ? vector<any>{*c.instanceID, true} : vector<any>{std::string(), false}))         \
  X(GroupProtocol, (vector<any>{c.protocol}))                                                      \
  X(AutoCommitCallback, (vector<any>{c.commitCallback}))

// The logger given to WithLogger, which the configuration keeps wrapped; absent without one.
std::shared_ptr<Logger> LoggerGiven(const cfg& c) {
  // The cast gives null both when there is no logger and when the logger is of another type, such
  // as one not set through WithLogger; both cases report as no logger given.
  if (auto* w = dynamic_cast<const wrappedLogger*>(c.logger.get())) return w->inner();
  return nullptr;
}

using Reporter = vector<any> (*)(const cfg&);

// Lookup tables for the options. The string views in both maps point into the strings of names, so
// names must be complete before the maps are filled and must not change afterwards.
struct Catalogue {
  std::vector<std::string> names;
  // Maps an option's name to a plain function that reads its value; the key views the matching
  // entry in names.
  std::unordered_map<std::string_view, Reporter> by_name;
  // Maps the address of a builder function to its name, which is how OptionName identifies an
  // option from the function alone.
  std::unordered_map<const void*, std::string_view> by_fn;
};

// The tables are built on the first call, and the language guarantees that concurrent first
// callers wait for that one construction. The object is never deleted, so the references and views
// handed out stay valid until the process ends.
const Catalogue& Options() {
  static const Catalogue* cat = [] {
    auto* out = new Catalogue;
// The first pass only collects names. Adding a string can make the vector reallocate, and short
// names such as Rack may keep their characters inside the string object, so a view taken during
// this pass could be left dangling.
#define ZIR_NAME(name, report) out->names.push_back(#name);
    ZIR_OPTIONS(ZIR_NAME)
#undef ZIR_NAME
    size_t i = 0;
// The second pass walks the same list in the same order, so i always matches the row: ClientID is
// 0, SoftwareNameAndVersion is 1. The report text is pasted into the lambda, which is why its
// parameter must be called c, as the rows spell it. The lambda captures nothing and so converts to
// a Reporter. Taking &name requires that a listed builder not be overloaded.
#define ZIR_ENTRY(name, report)                                                     \
  out->by_name[out->names[i]] = [](const cfg& c) -> vector<any> { return report; }; \
  out->by_fn[reinterpret_cast<const void*>(&name)] = out->names[i];                 \
  ++i;
    ZIR_OPTIONS(ZIR_ENTRY)
#undef ZIR_ENTRY
    return out;
  }();
  return *cat;
}

}  // namespace

// Returns the names in list order, as a reference to the shared table and not a copy.
const std::vector<std::string>& OptionNames() { return Options().names; }

// The argument must be the builder's address converted to const void*, as the table does it. Any
// other address, null included, gives an empty view.
std::string_view OptionName(const void* fn) {
  const auto& m = Options().by_fn;
  auto it = m.find(fn);
  return it == m.end() ? std::string_view() : it->second;
}

// Reports what the cfg holds now, not whether the option was given, so an untouched setting shows
// its default. Most rows yield one value, while SoftwareNameAndVersion and the optional ids yield
// two. An unknown name gives an empty vector, but so does RetryTimeout when no function is set, so
// emptiness alone does not prove that the name is unknown.
std::vector<std::any> OptValues(const cfg& c, std::string_view name) {
  const auto& m = Options().by_name;
  auto it = m.find(name);
  if (it == m.end()) return {};
  return it->second(c);
}

// Returns either a validated configuration or the validation error, never a partly checked cfg.
vt::core::Result<cfg> BuildCfg(const std::vector<Opt>& opts) {
  cfg c = defaultCfg();
  // Order matters where options assign the same field: MaxBufferedRecords(10) followed by
  // MaxBufferedRecords(20) leaves 20. SASL and WithHooks accumulate instead.
  for (const Opt& o : opts) o.apply(c);
  // Validation waits until all options are applied, so settings that depend on each other may be
  // given in either order. Checking inside the loop could reject a combination that a later option
  // completes.
  if (vt::core::Error err = c.validate()) return err;
  return c;
}

}  // namespace zolvane::zir
