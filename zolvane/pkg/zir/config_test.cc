/*
 * Checks the configuration record, mostly through BuildCfg, which applies options to the defaults
 * and validates the result. The defaults and the back-off are compared with fixed values, while
 * one table ties sets of options to the exact error text they must produce. Rewording a message in
 * validate therefore breaks a row here. A separate test looks at what validation changes in a
 * record, also when it fails. The last two cover the accepted form of version strings and the hash
 * that picks partitions.
 */
#include "zolvane/pkg/zir/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>

#include "pkg/build/build_info.h"
#include "zolvane/pkg/sasl/plain/plain.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/options.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using std::any;
using std::any_cast;

// Gives an empty string when the options are accepted, so a row states success and failure through
// the same comparison.
std::string ValidationError(const std::vector<Opt>& opts) {
  auto c = BuildCfg(opts);
  return c.ok() ? "" : c.error().message();
}

// Implements one hook interface with an empty body; the tests care about which object comes back,
// not about calls.
struct BrokerWrite final : HookBrokerWrite {
  void OnBrokerWrite(const BrokerMetadata&, int16_t, int64_t, Duration, Duration,
                     const Error&) override {}
};
// Derives from the base alone, so it can be wrapped in a Hook but implements no interface, which
// is the case validation refuses.
struct NotAHook final : HookBase {};

TEST(Config, Defaults) {
  auto c = BuildCfg({});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->seedBrokers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(*c->id, "zir");
  EXPECT_EQ(c->softwareName, "zir");
  EXPECT_EQ(c->softwareVersion, softwareVersion());
  EXPECT_EQ(c->logger->Level(), LogLevelNone);
  EXPECT_TRUE(c->maxVersions->Equal(kversion::Stable()));
  EXPECT_FALSE(c->minVersions.has_value());
  EXPECT_EQ(c->retries, 20);
  EXPECT_EQ(c->maxBrokerWriteBytes, 104857600);
  EXPECT_EQ(c->maxRecordBatchBytes, 1000012);
  EXPECT_EQ(c->compression, (std::vector<CompressionCodec>{SnappyCompression(), NoCompression()}));
  EXPECT_EQ(c->maxBytes.load(), 52428800);
  EXPECT_EQ(c->maxPartBytes.load(), 1048576);
  // The whole offset is compared, so this covers the -2 set by AtStart and the epoch of -1 set
  // after it.
  EXPECT_EQ(c->resetOffset, (Offset{-2, 0, -1, 0, false, false}));
  EXPECT_EQ(c->recordRetries, std::numeric_limits<int64_t>::max());
  ASSERT_EQ(c->balancers.size(), 1u);
  EXPECT_EQ(c->balancers[0]->ProtocolName(), "cooperative-sticky");
  EXPECT_TRUE(c->balancers[0]->IsCooperative());
  auto* part = dynamic_cast<const uniformBytesPartitioner*>(c->partitioner.get());
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->bytes, 65536);
  EXPECT_TRUE(part->adaptive && part->keys);
  // murmur2("21") is -973932308 as a signed number. Clearing the sign bit gives 1173551340, which
  // leaves 99809516 modulo 2^30. With so large a modulus a different hash would hardly give the
  // same result.
  EXPECT_EQ(part->hasher("21", 1 << 30), static_cast<int>(murmur2("21") & 0x7FFFFFFF) % (1 << 30));
  // Two configurations share nothing that changes.
  cfg a = defaultCfg(), b = defaultCfg();
  a.seedBrokers.push_back("x");
  EXPECT_EQ(b.seedBrokers.size(), 1u);
}

// Every validation step and bound row with its exact text; "" passes.
TEST(Config, ValidationTable) {
  // Lengths just above and at the limit of 256, to show that the limit itself is allowed.
  const std::string id257(257, 'i'), id256(256, 'i');
  auto hook_a = std::make_shared<BrokerWrite>();
  // Of the three maps, one overlaps the topic "t", one names another topic and one is present but
  // empty. The empty one is accepted even with a group.
  auto partitions = std::make_shared<PartitionOffsets>();
  (*partitions)["t"][0] = Offset{};
  auto other_partitions = std::make_shared<PartitionOffsets>();
  (*other_partitions)["u"][0] = Offset{};
  auto empty_partitions = std::make_shared<PartitionOffsets>();
  struct Case {
    const char* name;
    std::vector<Opt> opts;
    std::string want;
  };
  // A row can break more than one rule: with no seeds and write bytes of 1, the seed message has
  // to win. Other rows hit a rule between two fields alone: a batch of 200 MiB is under its own
  // maximum of 256 MiB but over the default write limit of 100 MiB. The fetch wait of 9.9 ms is
  // kept in whole milliseconds, so its message says 9ms.
  const Case cases[] = {
      {"no seeds before anything else",
       {SeedBrokers({}), BrokerMaxWriteBytes(1)},
       "config erroneously has no seed brokers"},
      {"no idempotency with a transactional id",
       {DisableIdempotentWrite(), TransactionalID("t")},
       "cannot both disable idempotent writes and use transactional IDs"},
      {"acks 1 with idempotency", {RequiredAcks(Acks{1})}, "idempotency requires acks=all"},
      {"inflight 5 with idempotency",
       {MaxProduceRequestsInflightPerBroker(5)},
       "invalid usage of MaxProduceRequestsInflightPerBroker with idempotency enabled"},
      {"inflight 5 without idempotency",
       {MaxProduceRequestsInflightPerBroker(5), DisableIdempotentWrite(), RequiredAcks(Acks{1})},
       ""},
      {"inflight 0 without idempotency",
       {MaxProduceRequestsInflightPerBroker(0), DisableIdempotentWrite()},
       "invalid max produce inflight 0 with idempotency disabled"},
      {"client id 257", {ClientID(id257)}, "client id length 257 is larger than max allowed 256"},
      {"client id 256", {ClientID(id256)}, ""},
      {"software name",
       {SoftwareNameAndVersion(id257, "v1")},
       "software name length 257 is larger than max allowed 256"},
      {"software version",
       {SoftwareNameAndVersion("n", id257)},
       "software version length 257 is larger than max allowed 256"},
      {"transactional id 16383",
       {TransactionalID(std::string(16383, 't'))},
       "transactional id length 16383 is larger than max allowed 16382"},
      {"transactional id 16382", {TransactionalID(std::string(16382, 't'))}, ""},
      {"rack 513", {Rack(std::string(513, 'r'))}, "rack length 513 is larger than max allowed 512"},
      {"write bytes 512",
       {BrokerMaxWriteBytes(512)},
       "max broker write bytes 512 is less than allowed 1024"},
      {"write bytes 1 GiB + 1",
       {BrokerMaxWriteBytes(1073741825)},
       "max broker write bytes 1073741825 is larger than allowed 1073741824"},
      {"read bytes 512",
       {BrokerMaxReadBytes(512)},
       "max broker read bytes 512 is less than allowed 1024"},
      {"read bytes 1 GiB + 1",
       {BrokerMaxReadBytes(1073741825)},
       "max broker read bytes 1073741825 is larger than allowed 1073741824"},
      {"batch bytes 511",
       {ProducerBatchMaxBytes(511)},
       "max record batch bytes 511 is less than allowed 512"},
      {"batch bytes 256 MiB + 1",
       {ProducerBatchMaxBytes(268435457), BrokerMaxWriteBytes(1 << 30)},
       "max record batch bytes 268435457 is larger than allowed 268435456"},
      {"batch above write limit",
       {ProducerBatchMaxBytes(200 << 20)},
       "max broker write bytes 104857600 is erroneously less than max record batch bytes "
       "209715200"},
      {"read limit below fetch bytes",
       {FetchMaxBytes(200 << 20)},
       "max broker read bytes 104857600 is erroneously less than max fetch bytes 209715200"},
      {"negative concurrent fetches",
       {MaxConcurrentFetches(-1)},
       "max concurrent fetches -1 is less than allowed 0"},
      {"overhead 16 min",
       {RequestTimeoutOverhead(16min)},
       "request timeout max overhead 16m0s is larger than allowed 15m0s"},
      {"overhead 500 ms",
       {RequestTimeoutOverhead(500ms)},
       "request timeout min overhead 500ms is less than allowed 1s"},
      {"idle 500 ms",
       {ConnIdleTimeout(500ms)},
       "conn min idle timeout 500ms is less than allowed 1s"},
      {"idle 16 min",
       {ConnIdleTimeout(16min)},
       "conn max idle timeout 16m0s is larger than allowed 15m0s"},
      {"max age 2 h",
       {MetadataMaxAge(2h)},
       "metadata max age 2h0m0s is larger than allowed 1h0m0s"},
      {"min age 9 ms", {MetadataMinAge(9ms)}, "metadata min age 9ms is less than allowed 10ms"},
      {"max age below min age",
       {MetadataMaxAge(1s), MetadataMinAge(2s)},
       "metadata max age 1s is erroneously less than metadata min age 2s"},
      {"buffered records 0",
       {MaxBufferedRecords(0)},
       "max buffered records 0 is less than allowed 1"},
      {"buffered bytes -1", {MaxBufferedBytes(-1)}, "max buffered bytes -1 is less than allowed 0"},
      {"linger 61 s", {ProducerLinger(61s)}, "linger 1m1s is larger than allowed 1m0s"},
      {"produce timeout 99 ms",
       {ProduceRequestTimeout(99ms)},
       "produce timeout 99ms is less than allowed 100ms"},
      {"record timeout 0", {RecordDeliveryTimeout(0s)}, ""},
      {"record timeout 500 ms",
       {RecordDeliveryTimeout(500ms)},
       "record timeout 500ms is less than allowed 1s"},
      {"fetch wait 9.9 ms", {FetchMaxWait(9900us)}, "max fetch wait 9ms is less than allowed 10ms"},
      {"no balancers", {Balancers({})}, "number of balancers 0 is less than allowed 1"},
      {"empty protocol", {GroupProtocol("")}, "consumer protocol length 0 is less than allowed 1"},
      {"session 99 ms",
       {SessionTimeout(99ms), HeartbeatInterval(10ms)},
       "session timeout 99ms is less than allowed 100ms"},
      {"rebalance 99 ms",
       {RebalanceTimeout(99ms)},
       "rebalance timeout 99ms is less than allowed 100ms"},
      {"autocommit 99 ms",
       {AutoCommitInterval(99ms)},
       "autocommit interval 99ms is less than allowed 100ms"},
      {"heartbeat 50 s",
       {HeartbeatInterval(50s)},
       "heartbeat interval 50s is erroneously larger than the session timeout 45s"},
      {"heartbeat 45 s", {HeartbeatInterval(45s)}, ""},
      {"dialer and TLS",
       {Dialer([](vt::core::Context, std::string,
                  std::string) -> vt::core::Task<vt::core::Result<ConnPtr>> {
          // The body does not run here, since validation only asks whether a dialer is set;
          // co_return makes the lambda a coroutine that matches the Task it declares.
          co_return vt::core::Error("unused");
        }),
        DialTLS()},
       "cannot set both Dialer and DialTLSConfig"},
      {"group with partitions",
       {ConsumerGroup("g"), ConsumePartitions(partitions)},
       "invalid direct-partition consuming option when consuming as a group"},
      {"group with an empty partition map",
       {ConsumerGroup("g"), ConsumePartitions(empty_partitions)},
       ""},
      {"regex with partitions",
       {ConsumeRegex(), ConsumePartitions(partitions)},
       "invalid direct-partition consuming option when consuming as regex"},
      {"bad expression",
       {ConsumeRegex(), ConsumeTopics({"ok.*", "[unclosed"})},
       "invalid regular expression \"[unclosed\""},
      {"topic twice",
       {ConsumeTopics({"t"}), ConsumePartitions(partitions)},
       "topic \"t\" seen in both ConsumePartitions and ConsumeTopics; these options are a union, "
       "it is invalid to specify specific partitions for a topic while also consuming the entire "
       "topic"},
      {"other topics", {ConsumeTopics({"t"}), ConsumePartitions(other_partitions)}, ""},
      {"disable and greedy",
       {ConsumerGroup("g"), DisableAutoCommit(), GreedyAutoCommit()},
       "cannot both disable autocommitting and enable greedy autocommitting"},
      {"disable and marks",
       {ConsumerGroup("g"), DisableAutoCommit(), AutoCommitMarks()},
       "cannot both disable autocommitting and enable marked autocommitting"},
      {"greedy and marks",
       {ConsumerGroup("g"), GreedyAutoCommit(), AutoCommitMarks()},
       "cannot enable both greedy autocommitting and marked autocommitting"},
      {"marks without group",
       {AutoCommitMarks()},
       "invalid autocommit options specified when a group was not specified"},
      {"absent callback without group", {AutoCommitCallback(nullptr)}, ""},
      {"callback without group",
       {AutoCommitCallback([](Client*, auto, auto, Error) {})},
       "invalid autocommit options specified when a group was not specified"},
      {"lost without group, even absent",
       {OnPartitionsLost(nullptr)},
       "invalid group partition assigned/revoked/lost functions set when a group was not "
       "specified"},
      {"assigned with group", {ConsumerGroup("g"), OnPartitionsAssigned(nullptr)}, ""},
      {"not a hook",
       {WithHooks({Hook(hook_a), Hook(std::make_shared<NotAHook>())})},
       "found an argument that implements no hook interfaces"},
      {"nested number",
       {WithHooks({Hook(std::vector<Hook>{Hook::Other()})})},
       "found an argument that implements no hook interfaces"},
  };
  // An expectation rather than an assertion, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(ValidationError(c.opts), c.want) << c.name;
}

// The default fetch limit is 50 MiB, so a partition limit of 100 MiB is accepted but comes back as
// 52428800 bytes.
TEST(Config, NormalisesWhileValidating) {
  auto c = BuildCfg({FetchMaxPartitionBytes(100 << 20)});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->maxPartBytes.load(), 52428800);

  // The options are applied by hand because BuildCfg gives an error, not the record, when
  // validation fails. The partition limit is lowered in an early step, before the write limit of 1
  // fails its lower bound of 1024.
  cfg failed = defaultCfg();
  FetchMaxPartitionBytes(100 << 20).apply(failed);
  BrokerMaxWriteBytes(1).apply(failed);
  EXPECT_TRUE(failed.validate());
  EXPECT_EQ(failed.maxPartBytes.load(), 52428800);  // the clamp stays in the failed record

  auto re = BuildCfg({ConsumeRegex(), ConsumeTopics({"^logs-.*$"})});
  ASSERT_TRUE(re.ok());
  // The map is still keyed by the text of the expression; the compiled form is its value.
  ASSERT_NE(re->topics->at("^logs-.*$"), nullptr);
  EXPECT_TRUE(re2::RE2::FullMatch("logs-a", *re->topics->at("^logs-.*$")));
  auto plain = BuildCfg({ConsumeTopics({"t"})});
  EXPECT_EQ(plain->topics->at("t"), nullptr);

  // Four separate objects at three depths of nesting over two WithHooks calls. The flat list has
  // to keep the order in which they were written, and the second call adds to the first.
  auto a = std::make_shared<BrokerWrite>(), b = std::make_shared<BrokerWrite>(),
       cc = std::make_shared<BrokerWrite>(), d = std::make_shared<BrokerWrite>();
  auto h = BuildCfg(
      {WithHooks({Hook(a), Hook(std::vector<Hook>{Hook(b), Hook(std::vector<Hook>{Hook(cc)})})}),
       WithHooks({Hook(d)})});
  ASSERT_TRUE(h.ok()) << h.error().message();
  std::vector<HookBase*> flat;
  h->hooks.each([&](HookBase* x) { flat.push_back(x); });
  EXPECT_EQ(flat, (std::vector<HookBase*>{a.get(), b.get(), cc.get(), d.get()}));
}

TEST(Config, DefaultBackoff) {
  auto backoff = defaultRetryBackoff();
  EXPECT_EQ(backoff(0), 250ms);
  EXPECT_EQ(backoff(-3), 250ms);
  // Exact even with jitter: the base is 4 s, and the smallest jitter of 0.8 still gives 3.2 s,
  // above the cap.
  EXPECT_EQ(backoff(5), 2500ms);
  EXPECT_EQ(backoff(11), 2500ms);
  // The bounds are 0.8 and 1.2 times the base, which is 250 ms doubled for each further failure: 1
  // s for three, so 800 ms to 1200 ms. Four failures are the last count whose upper bound, 2400
  // ms, stays under the cap.
  struct {
    int64_t fails;
    Duration lo, hi;
  } ranges[] = {{1, 200ms, 300ms}, {2, 400ms, 600ms}, {3, 800ms, 1200ms}, {4, 1600ms, 2400ms}};
  for (const auto& r : ranges) {
    Duration min = Duration::max(), max = Duration::min();
    // The generator is seeded from the clock, so values differ between runs. With 2000 draws, the
    // chance that none falls in a given tenth of the range is about 0.9 to the power 2000, which
    // is close to nothing.
    for (int i = 0; i < 2000; ++i) {
      Duration d = backoff(r.fails);
      min = std::min(min, d);
      max = std::max(max, d);
    }
    EXPECT_GE(min, r.lo) << r.fails;
    EXPECT_LT(max, r.hi) << r.fails;
    // For one failure this asks for a wait below 210 ms and, on the next line, one above 290 ms,
    // so a jitter stuck near the middle fails.
    EXPECT_LT(min, r.lo + (r.hi - r.lo) / 10) << "the jitter spans its range";
    EXPECT_GT(max, r.hi - (r.hi - r.lo) / 10);
  }
}

TEST(Config, SoftwareVersion) {
  EXPECT_EQ(softwareVersion(), softwareVersionFrom(vt::build::StampedVersion()));
  // Holds only when the test binary carries a version stamp that matches the expression; a stamp
  // such as "(devel)" would give "unknown".
  EXPECT_EQ(softwareVersion(), vt::build::StampedVersion()) << "the build stamps a release";
  // "-v1" and "v1." fail on their first and last character, while dots and dashes inside, as in
  // "1.0-rc.1", pass.
  struct {
    const char* recorded;
    const char* want;
  } cases[] = {{"v1.2.3", "v1.2.3"},    {"(devel)", "unknown"}, {"", "unknown"},
               {"-v1", "unknown"},      {"v1.", "unknown"},     {"a", "a"},
               {"1.0-rc.1", "1.0-rc.1"}};
  for (const auto& c : cases) EXPECT_EQ(softwareVersionFrom(c.recorded), c.want) << c.recorded;
}

TEST(Config, Murmur2) {
  // Kafka's default partitioner's hash of these keys, as signed 32-bit numbers.
  struct {
    // MurmurHash2 reads four bytes at a time and treats a remainder apart. The key lengths here
    // leave remainders of 0, 2 and 3.
    std::string key;
    int32_t want;
  } cases[] = {{"21", -973932308},
               {"foobar", -790332482},
               {"a-little-bit-long-string", -985981536},
               {"a-little-bit-longer-string", -1486304829},
               {"lkjh234lh9fiuh90y23oiuhsafujhadof229phr9h19h89h8", -58897971},
               {"abc", 479470107}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<int32_t>(murmur2(c.key)), c.want) << c.key;
  PartitionerHasher h = KafkaHasher(murmur2);
  // Masking the sign bit keeps the partition from being negative: 1173551340 modulo 7 is 3.
  EXPECT_EQ(h("21", 7), static_cast<int>((static_cast<uint32_t>(-973932308) & 0x7FFFFFFF) % 7));
  // With one partition the remainder is 0 whatever the key hashes to.
  EXPECT_EQ(h("anything", 1), 0);
}

}  // namespace
}  // namespace zolvane::zir
