/*
 * Checks that each option, applied to a default configuration, can be read back through OptValues.
 * A table pairs every option with a value and a check of what is reported; one loop applies the
 * option to a fresh configuration and runs the check twice, on the lookup by name and on the
 * lookup by function. The loop also collects the names it handled and compares them with
 * OptionNames, so an option without a row fails the test. A second test covers values that are not
 * set, names and functions that belong to no option, and the order in which BuildCfg applies
 * options.
 */
#include "zolvane/pkg/zir/options.h"

#include <gtest/gtest.h>

#include <set>

#include "zolvane/pkg/sasl/plain/plain.h"
#include "zolvane/pkg/zir/balancer.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using std::any;
using std::any_cast;
using std::vector;

// A hook that does nothing. The WithHooks row only compares its address with the object the
// configuration reports.
struct BrokerRead final : HookBrokerRead {
  void OnBrokerRead(const BrokerMetadata&, int16_t, int64_t, Duration, Duration,
                    const Error&) override {}
};
// Only the address of this partitioner matters to the test. Nothing here asks it for a topic, so
// the null result of ForTopic is not used.
struct ConstantPartitioner final : Partitioner {
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view) const override { return nullptr; }
};
// Drops what is logged. The WithLogger row needs a logger object it can recognise by its pointer,
// not one with output.
struct Recording final : Logger {
  LogLevel Level() const override { return LogLevelDebug; }
  void Log(LogLevel, std::string_view, const KeyVals&) override {}
};

// One option under test. The check runs once for each way of looking the option up, so it must
// hold on a second run over the same configuration.
struct Row {
  // Used for the lookup by name, for the trace in failure messages and for the coverage set, so it
  // must match the entry in OptionNames exactly.
  const char* name;
  // A plain function pointer is enough because the lambda made by BY_FN captures nothing.
  std::vector<any> (*by_function)(const cfg&);
  // Producer, consumer and group options are sliced to Opt here. Nothing is lost, since those
  // classes add only constructors to Opt.
  Opt opt;
  // Checks what the option reports after opt was applied to a default configuration.
  std::function<void(const vector<any>&)> check;
};

// Wraps the lookup in a lambda because option functions differ in signature and could not share
// one field type. The OptValues template deduces the signature from &fn and turns the address into
// a name.
#define BY_FN(fn) [](const cfg& c) { return OptValues(c, &fn); }

// Each option set to a value other than its default reads back, by name and by function.
TEST(Options, EveryOptionReadsBack) {
  // The shared objects are created once, before the table, because shared_ptr equality compares
  // addresses: an option and its check have to name the same object.
  auto logger = std::make_shared<Recording>();
  auto mech = sasl::plain::Auth{"", "u", "p"}.AsMechanism();
  auto hook = std::make_shared<BrokerRead>();
  auto partitioner = std::make_shared<ConstantPartitioner>();
  // Holds topic "t", partition 3, starting at the end. ConsumePartitions takes the shared pointer,
  // so its row expects this same map back.
  auto partitions = std::make_shared<PartitionOffsets>();
  (*partitions)["t"][3] = Offset{}.AtEnd();
  auto balancer = std::make_shared<stickyBalancer>();
  // Counts calls of the data loss callback. The callback and its check both capture it by
  // reference, so it has to outlive the table.
  int called = 0;
  // Expects exactly one value, equal to want. The cast takes its type from want and any_cast
  // throws on any other type, so rows must spell out the stored type: Duration(7s) rather than 7s,
  // int32_t{2048} for a byte limit, but static_cast<int64_t>(3) for a retry count.
  auto one = [](const vector<any>& v, auto want) {
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(any_cast<decltype(want)>(v[0]), want);
  };
  // Expects one callable that is not empty. Two std::function objects cannot be compared with each
  // other, so type and presence are all it checks. The value of type_tag is ignored; it only
  // carries the type.
  auto fn_set = [](const vector<any>& v, auto type_tag) {
    ASSERT_EQ(v.size(), 1u);
    using F = decltype(type_tag);
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, which lets
    // the next assertion report it.
    const F* f = any_cast<F>(&v[0]);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(static_cast<bool>(*f));
  };
  // The rows follow the order of the declarations in options.h. The reported type need not be the
  // argument's type: FetchIsolationLevel takes an IsolationLevel and reports an int8_t, and
  // options without an argument report true once applied.
  const Row rows[] = {
      {"ClientID", BY_FN(ClientID), ClientID("me"),
       [](const vector<any>& v) {
         // ClientID reports two values: the text, and whether an ID is set at all.
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(any_cast<std::string>(v[0]), "me");
         EXPECT_TRUE(any_cast<bool>(v[1]));
       }},
      {"SoftwareNameAndVersion", BY_FN(SoftwareNameAndVersion), SoftwareNameAndVersion("n", "v9"),
       [](const vector<any>& v) {
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(any_cast<std::string>(v[0]), "n");
         EXPECT_EQ(any_cast<std::string>(v[1]), "v9");
       }},
      {"WithLogger", BY_FN(WithLogger), WithLogger(logger),
       [&](const vector<any>& v) { one(v, std::shared_ptr<Logger>(logger)); }},
      {"RequestTimeoutOverhead", BY_FN(RequestTimeoutOverhead), RequestTimeoutOverhead(7s),
       [&](const vector<any>& v) { one(v, Duration(7s)); }},
      {"ConnIdleTimeout", BY_FN(ConnIdleTimeout), ConnIdleTimeout(9s),
       [&](const vector<any>& v) { one(v, Duration(9s)); }},
      {"Dialer", BY_FN(Dialer),
       Dialer([](vt::core::Context, std::string, std::string)
                  -> vt::core::Task<vt::core::Result<ConnPtr>> { co_return vt::core::Error("x"); }),
       [&](const vector<any>& v) { fn_set(v, DialFn()); }},
      {"DialTLSConfig", BY_FN(DialTLSConfig), DialTLSConfig(TLSConfig{.server_name = "kafka.example"}),
       [](const vector<any>& v) {
         ASSERT_EQ(v.size(), 1u);
         // The configuration is reported behind a shared pointer to const, so the row compares a
         // field of it rather than the whole value.
         EXPECT_EQ(any_cast<std::shared_ptr<const TLSConfig>>(v[0])->server_name, "kafka.example");
       }},
      {"DialTLS", BY_FN(DialTLS), DialTLS(), [&](const vector<any>& v) { one(v, true); }},
      {"SeedBrokers", BY_FN(SeedBrokers), SeedBrokers({"a:1", "b:2"}),
       [&](const vector<any>& v) { one(v, vector<std::string>{"a:1", "b:2"}); }},
      {"MaxVersions", BY_FN(MaxVersions), MaxVersions(kversion::Versions({3})),
       [](const vector<any>& v) {
         // Reported as an optional, because a version limit may be absent. Using at(0) makes an
         // empty result throw instead of reading past the end.
         EXPECT_TRUE(any_cast<std::optional<kversion::Versions>>(v.at(0))->Equal(
             kversion::Versions({3})));
       }},
      {"MinVersions", BY_FN(MinVersions), MinVersions(kversion::Versions({1})),
       [](const vector<any>& v) {
         EXPECT_TRUE(any_cast<std::optional<kversion::Versions>>(v.at(0))->Equal(
             kversion::Versions({1})));
       }},
      {"RetryBackoffFn", BY_FN(RetryBackoffFn), RetryBackoffFn([](int64_t) { return Duration(1s); }),
       [](const vector<any>& v) { EXPECT_EQ(any_cast<BackoffFunc>(v.at(0))(3), Duration(1s)); }},
      {"RequestRetries", BY_FN(RequestRetries), RequestRetries(3),
       [&](const vector<any>& v) { one(v, static_cast<int64_t>(3)); }},
      {"RetryTimeout", BY_FN(RetryTimeout), RetryTimeout(12s),
       [&](const vector<any>& v) { one(v, Duration(12s)); }},
      {"RetryTimeoutFn", BY_FN(RetryTimeoutFn),
       RetryTimeoutFn([](int16_t k) { return Duration(std::chrono::seconds(k)); }),
       [](const vector<any>& v) {
         // Calling the function shows that it is the one passed in: it turns its argument into
         // seconds, so 4 gives 4s.
         EXPECT_EQ(any_cast<RetryTimeoutFunc>(v.at(0))(4), Duration(4s));
       }},
      {"AllowAutoTopicCreation", BY_FN(AllowAutoTopicCreation), AllowAutoTopicCreation(),
       [&](const vector<any>& v) { one(v, true); }},
      {"BrokerMaxWriteBytes", BY_FN(BrokerMaxWriteBytes), BrokerMaxWriteBytes(2048),
       [&](const vector<any>& v) { one(v, int32_t{2048}); }},
      {"BrokerMaxReadBytes", BY_FN(BrokerMaxReadBytes), BrokerMaxReadBytes(4096),
       [&](const vector<any>& v) { one(v, int32_t{4096}); }},
      {"MetadataMaxAge", BY_FN(MetadataMaxAge), MetadataMaxAge(1min),
       [&](const vector<any>& v) { one(v, Duration(1min)); }},
      {"MetadataMinAge", BY_FN(MetadataMinAge), MetadataMinAge(1s),
       [&](const vector<any>& v) { one(v, Duration(1s)); }},
      {"SASL", BY_FN(SASL), SASL({mech}),
       [&](const vector<any>& v) {
         one(v, vector<std::shared_ptr<const sasl::Mechanism>>{mech});
       }},
      {"WithHooks", BY_FN(WithHooks), WithHooks({Hook(hook)}),
       [&](const vector<any>& v) {
         ASSERT_EQ(v.size(), 1u);
         // The hook comes back wrapped in the hooks list, so the raw object pointers are compared
         // to show that the same hook is inside.
         EXPECT_EQ(any_cast<hooks>(v[0]).list().at(0).object().get(), hook.get());
       }},
      {"ConcurrentTransactionsBackoff", BY_FN(ConcurrentTransactionsBackoff),
       ConcurrentTransactionsBackoff(50ms), [&](const vector<any>& v) { one(v, Duration(50ms)); }},
      {"ConsiderMissingTopicDeletedAfter", BY_FN(ConsiderMissingTopicDeletedAfter),
       ConsiderMissingTopicDeletedAfter(30s), [&](const vector<any>& v) { one(v, Duration(30s)); }},
      {"DefaultProduceTopic", BY_FN(DefaultProduceTopic), DefaultProduceTopic("dt"),
       [&](const vector<any>& v) { one(v, std::string("dt")); }},
      {"RequiredAcks", BY_FN(RequiredAcks), RequiredAcks(Acks{1}),
       [&](const vector<any>& v) { one(v, Acks{1}); }},
      {"DisableIdempotentWrite", BY_FN(DisableIdempotentWrite), DisableIdempotentWrite(),
       [&](const vector<any>& v) { one(v, true); }},
      {"MaxProduceRequestsInflightPerBroker", BY_FN(MaxProduceRequestsInflightPerBroker),
       MaxProduceRequestsInflightPerBroker(5), [&](const vector<any>& v) { one(v, static_cast<int64_t>(5)); }},
      {"ProducerBatchCompression", BY_FN(ProducerBatchCompression),
       ProducerBatchCompression({ZstdCompression().WithLevel(3)}),
       [&](const vector<any>& v) {
         one(v, vector<CompressionCodec>{ZstdCompression().WithLevel(3)});
       }},
      {"ProducerBatchMaxBytes", BY_FN(ProducerBatchMaxBytes), ProducerBatchMaxBytes(9999),
       [&](const vector<any>& v) { one(v, int32_t{9999}); }},
      {"MaxBufferedRecords", BY_FN(MaxBufferedRecords), MaxBufferedRecords(77),
       [&](const vector<any>& v) { one(v, static_cast<int64_t>(77)); }},
      {"MaxBufferedBytes", BY_FN(MaxBufferedBytes), MaxBufferedBytes(1 << 20),
       [&](const vector<any>& v) { one(v, static_cast<int64_t>(1 << 20)); }},
      {"RecordPartitioner", BY_FN(RecordPartitioner), RecordPartitioner(partitioner),
       [&](const vector<any>& v) { one(v, std::shared_ptr<const Partitioner>(partitioner)); }},
      {"ProduceRequestTimeout", BY_FN(ProduceRequestTimeout), ProduceRequestTimeout(3s),
       [&](const vector<any>& v) { one(v, Duration(3s)); }},
      {"RecordRetries", BY_FN(RecordRetries), RecordRetries(6),
       [&](const vector<any>& v) { one(v, static_cast<int64_t>(6)); }},
      {"UnknownTopicRetries", BY_FN(UnknownTopicRetries), UnknownTopicRetries(-1),
       [&](const vector<any>& v) { one(v, static_cast<int64_t>(-1)); }},
      {"StopProducerOnDataLossDetected", BY_FN(StopProducerOnDataLossDetected),
       StopProducerOnDataLossDetected(), [&](const vector<any>& v) { one(v, true); }},
      {"ProducerOnDataLossDetected", BY_FN(ProducerOnDataLossDetected),
       ProducerOnDataLossDetected([&](std::string_view, int32_t) { ++called; }),
       [&](const vector<any>& v) {
         // The check runs twice against one counter, so it compares with the count just before the
         // call: 0 to 1 on the first run, 1 to 2 on the second.
         int before = called;
         any_cast<DataLossFn>(v.at(0))("t", 1);
         EXPECT_EQ(called, before + 1);
       }},
      {"ProducerLinger", BY_FN(ProducerLinger), ProducerLinger(5ms),
       [&](const vector<any>& v) { one(v, Duration(5ms)); }},
      {"ManualFlushing", BY_FN(ManualFlushing), ManualFlushing(),
       [&](const vector<any>& v) { one(v, true); }},
      {"RecordDeliveryTimeout", BY_FN(RecordDeliveryTimeout), RecordDeliveryTimeout(2s),
       [&](const vector<any>& v) { one(v, Duration(2s)); }},
      {"TransactionalID", BY_FN(TransactionalID), TransactionalID("tx"),
       [](const vector<any>& v) {
         ASSERT_EQ(v.size(), 2u);
         // A transactional ID that is set is reported as a pointer into the configuration, which
         // is still alive while the check runs.
         EXPECT_EQ(*any_cast<const std::string*>(v[0]), "tx");
         EXPECT_TRUE(any_cast<bool>(v[1]));
       }},
      {"TransactionTimeout", BY_FN(TransactionTimeout), TransactionTimeout(1min),
       [&](const vector<any>& v) { one(v, Duration(1min)); }},
      {"FetchMaxWait", BY_FN(FetchMaxWait), FetchMaxWait(1500ms),
       [&](const vector<any>& v) { one(v, Duration(1500ms)); }},
      {"FetchMaxBytes", BY_FN(FetchMaxBytes), FetchMaxBytes(1 << 20),
       [&](const vector<any>& v) { one(v, int32_t{1 << 20}); }},
      {"FetchMinBytes", BY_FN(FetchMinBytes), FetchMinBytes(100),
       [&](const vector<any>& v) { one(v, int32_t{100}); }},
      {"FetchMaxPartitionBytes", BY_FN(FetchMaxPartitionBytes), FetchMaxPartitionBytes(512),
       [&](const vector<any>& v) { one(v, int32_t{512}); }},
      {"MaxConcurrentFetches", BY_FN(MaxConcurrentFetches), MaxConcurrentFetches(4),
       [&](const vector<any>& v) { one(v, static_cast<int64_t>(4)); }},
      {"ConsumeResetOffset", BY_FN(ConsumeResetOffset), ConsumeResetOffset(Offset{}.AtEnd()),
       [&](const vector<any>& v) { one(v, Offset{}.AtEnd()); }},
      {"Rack", BY_FN(Rack), Rack("r1"), [&](const vector<any>& v) { one(v, std::string("r1")); }},
      {"FetchIsolationLevel", BY_FN(FetchIsolationLevel), FetchIsolationLevel(IsolationLevel{1}),
       [&](const vector<any>& v) { one(v, int8_t{1}); }},
      {"KeepControlRecords", BY_FN(KeepControlRecords), KeepControlRecords(),
       [&](const vector<any>& v) { one(v, true); }},
      {"ConsumeTopics", BY_FN(ConsumeTopics), ConsumeTopics({"a", "b"}),
       [](const vector<any>& v) {
         // The list of names comes back as a map keyed by topic, inside an optional, so the row
         // checks size and membership instead of comparing with the list.
         auto m = any_cast<std::optional<TopicsMap>>(v.at(0));
         ASSERT_TRUE(m.has_value());
         EXPECT_EQ(m->size(), 2u);
         EXPECT_EQ(m->count("a"), 1u);
       }},
      {"ConsumePartitions", BY_FN(ConsumePartitions), ConsumePartitions(partitions),
       [&](const vector<any>& v) { one(v, partitions); }},  // the map itself, not a copy
      {"ConsumeRegex", BY_FN(ConsumeRegex), ConsumeRegex(),
       [&](const vector<any>& v) { one(v, true); }},
      {"DisableFetchSessions", BY_FN(DisableFetchSessions), DisableFetchSessions(),
       [&](const vector<any>& v) { one(v, true); }},
      {"ConsumePreferringLagFn", BY_FN(ConsumePreferringLagFn),
       ConsumePreferringLagFn([](const auto&, auto t, auto p) { return std::make_pair(t, p); }),
       [&](const vector<any>& v) { fn_set(v, PreferLagFn()); }},
      {"KeepRetryableFetchErrors", BY_FN(KeepRetryableFetchErrors), KeepRetryableFetchErrors(),
       [&](const vector<any>& v) { one(v, true); }},
      {"ConsumerGroup", BY_FN(ConsumerGroup), ConsumerGroup("g"),
       [&](const vector<any>& v) { one(v, std::string("g")); }},
      {"Balancers", BY_FN(Balancers), Balancers({balancer}),
       [&](const vector<any>& v) {
         one(v, vector<std::shared_ptr<const GroupBalancer>>{balancer});
       }},
      {"SessionTimeout", BY_FN(SessionTimeout), SessionTimeout(30s),
       [&](const vector<any>& v) { one(v, Duration(30s)); }},
      {"RebalanceTimeout", BY_FN(RebalanceTimeout), RebalanceTimeout(30s),
       [&](const vector<any>& v) { one(v, Duration(30s)); }},
      {"HeartbeatInterval", BY_FN(HeartbeatInterval), HeartbeatInterval(1s),
       [&](const vector<any>& v) { one(v, Duration(1s)); }},
      {"RequireStableFetchOffsets", BY_FN(RequireStableFetchOffsets), RequireStableFetchOffsets(),
       [&](const vector<any>& v) { one(v, true); }},
      {"BlockRebalanceOnPoll", BY_FN(BlockRebalanceOnPoll), BlockRebalanceOnPoll(),
       [&](const vector<any>& v) { one(v, true); }},
      {"AdjustFetchOffsetsFn", BY_FN(AdjustFetchOffsetsFn),
       AdjustFetchOffsetsFn([](vt::core::Context, PartitionOffsets p)
                                -> vt::core::Result<PartitionOffsets> { return p; }),
       [&](const vector<any>& v) { fn_set(v, AdjustOffsetsFn()); }},
      {"OnPartitionsAssigned", BY_FN(OnPartitionsAssigned),
       OnPartitionsAssigned([](vt::core::Context, Client*, auto) {}),
       [&](const vector<any>& v) { fn_set(v, PartitionsFn()); }},
      {"OnPartitionsRevoked", BY_FN(OnPartitionsRevoked),
       OnPartitionsRevoked([](vt::core::Context, Client*, auto) {}),
       [&](const vector<any>& v) { fn_set(v, PartitionsFn()); }},
      {"OnPartitionsLost", BY_FN(OnPartitionsLost),
       OnPartitionsLost([](vt::core::Context, Client*, auto) {}),
       [&](const vector<any>& v) { fn_set(v, PartitionsFn()); }},
      {"OnOffsetsFetched", BY_FN(OnOffsetsFetched),
       OnOffsetsFetched([](vt::core::Context, Client*, const auto&) { return Error(); }),
       [&](const vector<any>& v) { fn_set(v, OffsetsFetchedFn()); }},
      {"DisableAutoCommit", BY_FN(DisableAutoCommit), DisableAutoCommit(),
       [&](const vector<any>& v) { one(v, true); }},
      {"GreedyAutoCommit", BY_FN(GreedyAutoCommit), GreedyAutoCommit(),
       [&](const vector<any>& v) { one(v, true); }},
      {"AutoCommitInterval", BY_FN(AutoCommitInterval), AutoCommitInterval(1s),
       [&](const vector<any>& v) { one(v, Duration(1s)); }},
      {"AutoCommitMarks", BY_FN(AutoCommitMarks), AutoCommitMarks(),
       [&](const vector<any>& v) { one(v, true); }},
      {"InstanceID", BY_FN(InstanceID), InstanceID("i-1"),
       [](const vector<any>& v) {
         // Two values as for ClientID: the text and whether it is set.
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(any_cast<std::string>(v[0]), "i-1");
         EXPECT_TRUE(any_cast<bool>(v[1]));
       }},
      {"GroupProtocol", BY_FN(GroupProtocol), GroupProtocol("other"),
       [&](const vector<any>& v) { one(v, std::string("other")); }},
      {"AutoCommitCallback", BY_FN(AutoCommitCallback),
       AutoCommitCallback([](Client*, auto, auto, Error) {}),
       [&](const vector<any>& v) { fn_set(v, CommitCallbackFn()); }},
  };
  std::set<std::string> covered;
  for (const Row& r : rows) {
    // Most rows share the same helper lambdas, so a failing line alone would not tell which option
    // broke; the trace adds its name.
    SCOPED_TRACE(r.name);
    // A fresh configuration for each row keeps one option's effect from hiding a fault in another.
    cfg c = defaultCfg();
    r.opt.apply(c);
    r.check(OptValues(c, r.name));
    r.check(r.by_function(c));
    covered.insert(r.name);
  }
  // Compares in both directions: an option without a row and a row whose name is not in
  // OptionNames both fail. A name listed twice would go unnoticed, since sets drop duplicates.
  EXPECT_EQ(covered, std::set<std::string>(OptionNames().begin(), OptionNames().end()))
      << "every option is read back";
}

// Covers what is reported when nothing is set, then lookups that match no option, then the effect
// of order and repetition.
TEST(Options, AbsentValuesAndUnknownNames) {
  cfg c = defaultCfg();
  auto id = OptValues(c, "ClientID");
  ASSERT_EQ(id.size(), 2u);
  EXPECT_EQ(any_cast<std::string>(id[0]), "zir");
  EXPECT_TRUE(any_cast<bool>(id[1]));
  // With the ID removed the text reads as empty, and only the second value tells an absent ID from
  // one set to an empty string.
  c.id.reset();
  id = OptValues(c, &ClientID);
  EXPECT_EQ(any_cast<std::string>(id[0]), "");
  EXPECT_FALSE(any_cast<bool>(id[1]));
  auto tx = OptValues(c, "TransactionalID");
  // An absent transactional ID is reported as a std::string, while one that is set is reported as
  // a const std::string*. A reader has to look at the second value before choosing the cast.
  EXPECT_EQ(any_cast<std::string>(tx[0]), "");
  EXPECT_FALSE(any_cast<bool>(tx[1]));
  // No WithLogger: one absent logger, though the configuration logs to a discarding one.
  auto logger = OptValues(c, "WithLogger");
  // The result still has one element, a null shared_ptr, so an unset logger differs from an
  // unknown option, whose result has no elements.
  ASSERT_EQ(logger.size(), 1u);
  EXPECT_EQ(any_cast<std::shared_ptr<Logger>>(logger[0]), nullptr);
  EXPECT_FALSE(any_cast<bool>(OptValue(c, "DialTLS")));
  EXPECT_TRUE(OptValues(c, "NoSuchOption").empty());
  // OptValue turns the empty vector into an empty any instead of reading its front.
  EXPECT_FALSE(OptValue(c, "NoSuchOption").has_value());
  EXPECT_TRUE(OptValues(c, "").empty());
  // A function that is not an option has no name.
  EXPECT_TRUE(OptValues(c, &BuildCfg).empty());
  // The reported transactional ID is the stored text itself.
  TransactionalID("tx").apply(c);
  // Compares addresses, not text. The pointer is therefore good only as long as the configuration
  // keeps that string.
  EXPECT_EQ(any_cast<const std::string*>(OptValue(c, "TransactionalID")), &*c.txnID);
  // Later options win; SASL and WithHooks append.
  auto m1 = sasl::plain::Auth{"", "a", "b"}.AsMechanism();
  auto m2 = sasl::plain::Auth{"", "c", "d"}.AsMechanism();
  auto built = BuildCfg({SASL({m1}), SASL({m2}), ClientID("a"), ClientID("b")});
  // Asserted rather than expected, because the lines below reach into the result and need it to
  // hold a configuration.
  ASSERT_TRUE(built.ok());
  // One mechanism from each SASL call gives 2; if the later call replaced the earlier one, this
  // would be 1.
  EXPECT_EQ(built->sasls.size(), 2u);
  EXPECT_EQ(*built->id, "b");
}

}  // namespace
}  // namespace zolvane::zir
