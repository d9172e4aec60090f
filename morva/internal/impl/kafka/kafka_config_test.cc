// The `kafka` input and output as their blocks build them: construction errors, the client
// properties they consume or produce with, the `sasl` object, record conversion and the
// partitioners.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "morva/internal/impl/kafka/kafka_input.h"
#include "morva/internal/impl/kafka/kafka_output.h"
#include "morva/internal/impl/kafka/rdkafka.h"
#include "morva/internal/impl/kafka/rdkafka_conf.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/internal/value/value.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/executor.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
using vt::core::Error;
using vt::core::Result;

// Shares the helpers that parse a JSON config against the real specs, so defaults and field checks
// are those of the running blocks. Each call makes a mock manager of its own, and no state passes
// from one test to the next.
class KafkaConfigTest : public ::testing::Test {
 protected:
  // A failed start of the mapping language is reported here, once for the suite, instead of
  // showing up as parse errors in the tests.
  static void SetUpTestSuite() { ASSERT_FALSE(svc::StartMappingOnce()); }

  // Returns the config and the resources over the same mock manager, which holds no caches; the
  // "nope" token cache in InputConstruction is therefore reported as not found.
  static std::pair<svc::ParsedConfig, svc::Resources> Parse(const svc::ConfigSpec& spec,
                                                            const std::string& json) {
    auto mgr = std::make_shared<manager::mock::Manager>();
    svc::ParsedConfig pc = svc::ParsedJSON(spec, json);
    return {svc::WrapParsed(pc.impl()->pc, mgr), svc::WrapResources(mgr)};
  }

  // Goes through the plain constructor and not through the registered one, so neither the retrying
  // of rejected batches nor the tracing wrapper is around the input.
  static Result<std::shared_ptr<svc::BatchInput>> BuildInput(const std::string& json) {
    auto p = Parse(kafkaInputSpec(), json);
    return newKafkaReaderFromParsed(p.first, p.second);
  }
  static Result<std::shared_ptr<svc::BatchOutput>> BuildOutput(const std::string& json) {
    auto p = Parse(kafkaOutputSpec(), json);
    return NewKafkaWriterFromParsed(p.first, p.second);
  }
  // Yields the client properties alone. Checks that belong to the reader, such as the one on
  // commit_period or the mix of topics, do not run on this path.
  static Result<rdk::ClientConfig> InputConf(const std::string& json) {
    auto p = Parse(kafkaInputSpec(), json);
    return kafkaInputClientConfig(p.first, p.second);
  }
};

TEST_F(KafkaConfigTest, InputConstruction) {
  struct Case {
    std::string json;
    std::string error;  // empty: builds
  };
  // Topics without a partition need a group and explicit partitions do not, and the two cannot be
  // mixed. A backward range such as "foo:3-1" is accepted here, while a space around the colon or
  // a second colon is not. A millisecond is the shortest commit period that builds.
  const Case cases[] = {
      {R"({"addresses":["a:1"],"topics":["foo","bar:0"]})",
       "it is not currently possible to include balanced and explicit partition topics in the "
       "same kafka input"},
      {R"({"addresses":["a:1"],"topics":["foo"]})",
       "a consumer group must be specified when consuming balanced topics"},
      {R"({"addresses":["a:1"],"topics":["foo,bar"],"consumer_group":"g"})", ""},
      {R"({"addresses":["a:1"],"topics":["foo:0-1"]})", ""},
      {R"({"addresses":["a:1"],"topics":["foo:3-1"]})", ""},
      {R"({"addresses":["a:1"],"topics":["foo : 1"]})", "failed to parse partition number"},
      {R"({"addresses":["a:1"],"topics":["foo:0:5"]})",
       "topic 'foo:0:5' is invalid, explicit offsets are not supported by this input"},
      {R"({"addresses":["a:1"],"topics":[]})",
       "must specify at least one topic in the topics "
       "field"},
      {R"({"addresses":["a:1"],"topics":["foo:0"],"target_version":"two"})", "invalid version"},
      {R"({"addresses":["a:1"],"topics":["foo:0"],"sasl":{"mechanism":"AWS_MSK_IAM"}})",
       "unsupported SASL mechanism"},
      {R"({"addresses":["a:1"],"topics":["foo:0"],"sasl":{"mechanism":"OAUTHBEARER",
          "token_cache":"nope","token_key":"k"}})",
       "cache resource 'nope' was not found"},
      // Commits are timed in whole milliseconds: a shorter period would commit in a loop that
      // never waits (explicit partitions) or never commit until a rebalance (a group member).
      {R"({"addresses":["a:1"],"topics":["foo:0"],"commit_period":"0s"})",
       "commit_period must be at least 1ms, got 0s"},
      {R"({"addresses":["a:1"],"topics":["foo"],"consumer_group":"g","commit_period":"500us"})",
       "commit_period must be at least 1ms, got 500"},
      {R"({"addresses":["a:1"],"topics":["foo:0"],"commit_period":"1ms"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<std::shared_ptr<svc::BatchInput>> in = BuildInput(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(in.ok()) << in.error().message();
    } else {
      ASSERT_FALSE(in.ok());
      // The messages are compared by prefix, which lets "got 500" match whatever unit text follows
      // the number.
      EXPECT_EQ(in.error().message().substr(0, c.error.size()), c.error) << in.error().message();
    }
  }
}

TEST_F(KafkaConfigTest, InputClientProperties) {
  // The blank item is dropped and the item with a comma counts as two brokers, giving three
  // addresses in their original order.
  Result<rdk::ClientConfig> c = InputConf(
      R"({"addresses":["a:9092,b:9092"," ","c:9092"],"topics":["foo"],"consumer_group":"g"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Get("bootstrap.servers"), "a:9092,b:9092,c:9092");
  // Session 10 s and rebalance 60 s: the read time-out of 30 s is raised to twice 60 s.
  EXPECT_EQ(c->Get("socket.timeout.ms"), "120000");
  EXPECT_EQ(c->Get("socket.connection.setup.timeout.ms"), "1000");
  // This is the default commit_period of 1s in milliseconds.
  EXPECT_EQ(c->Get("auto.commit.interval.ms"), "1000");
  // With automatic storing off, a commit covers the offsets the input has marked as delivered and
  // not those it has merely read.
  EXPECT_EQ(c->Get("enable.auto.offset.store"), "false");
  EXPECT_EQ(c->Get("auto.offset.reset"), "earliest");
  EXPECT_EQ(c->Get("security.protocol"), "plaintext");
  EXPECT_EQ(c->Get("client.id"), "morva");
  // Without a mechanism the property is absent and not set to an empty string.
  EXPECT_FALSE(c->Get("sasl.mechanisms"));

  // The session of 40 s passes the 30 s default, which raises the time-out to 80 s. The rebalance
  // of 20 s is then compared with 80 s and changes nothing, so 80000 is expected.
  c = InputConf(
      R"({"addresses":["a:1"],"topics":["foo:0"],"start_from_oldest":false,
          "target_version":"0.10.2.0","group":{"session_timeout":"40s","rebalance_timeout":"20s"}})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Get("socket.timeout.ms"), "80000");
  EXPECT_EQ(c->Get("auto.offset.reset"), "latest");
  EXPECT_EQ(c->Get("broker.version.fallback"), "0.10.2.0");
}

// An `addresses` list that names no broker (blank items, an unset variable) can never connect:
// the output is refused when it is built and the input's Connect fails, rather than both
// reporting success and waiting for ever.
TEST_F(KafkaConfigTest, NoBrokerAddressesFail) {
  // An empty item, blank items with a lone comma among them, and an item of commas alone each come
  // down to an empty list.
  for (const char* addresses : {R"([""])", R"([" , "," "])", R"([",,"])"}) {
    SCOPED_TRACE(addresses);
    const std::string list = std::string(R"("addresses":)") + addresses;
    Result<std::shared_ptr<svc::BatchOutput>> out = BuildOutput("{" + list + R"(,"topic":"t"})");
    // The conditional keeps the test from asking a successful Result for its error; if the output
    // were built, the failure would read "built".
    EXPECT_EQ(out.ok() ? "built" : out.error().message(), "no broker addresses given in addresses");

    for (const char* topics :
         {R"("topics":["foo:0"])", R"("topics":["foo"],"consumer_group":"g")"}) {
      SCOPED_TRACE(topics);
      Result<std::shared_ptr<svc::BatchInput>> in = BuildInput("{" + list + "," + topics + "}");
      ASSERT_TRUE(in.ok()) << in.error().message();
      Error err = vt::core::RunSync((*in)->Connect(vt::core::Context::Background()));
      EXPECT_EQ(err.message(), "no broker addresses given in addresses");
      // A failed Connect leaves no consumers behind, so Close has nothing to wait for and must
      // succeed.
      EXPECT_FALSE(vt::core::RunSync((*in)->Close(vt::core::Context::Background())));
    }
  }
}

TEST_F(KafkaConfigTest, SASLObject) {
  struct Case {
    std::string sasl;
    std::optional<std::string> mechanism, user, password;
    bool tokens = false;
  };
  // With no mechanism the user and password are ignored, even when they are set. SCRAM without
  // credentials still sets both properties, to empty strings. OAUTHBEARER sets neither and
  // supplies its token through a provider.
  const Case cases[] = {
      {R"({"mechanism":"none","user":"u","password":"p"})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"mechanism":"","user":"u"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"mechanism":"PLAIN","user":"u","password":"p"})", "PLAIN", "u", "p"},
      {R"({"mechanism":"SCRAM-SHA-256","user":"u","password":"p"})", "SCRAM-SHA-256", "u", "p"},
      {R"({"mechanism":"SCRAM-SHA-512"})", "SCRAM-SHA-512", "", ""},
      {R"({"mechanism":"OAUTHBEARER","access_token":"t"})", "OAUTHBEARER", std::nullopt,
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sasl);
    Result<rdk::ClientConfig> conf =
        InputConf(R"({"addresses":["a:1"],"topics":["foo:0"],"sasl":)" + c.sasl + "}");
    ASSERT_TRUE(conf.ok()) << conf.error().message();
    // Both sides are optionals, so an expected nullopt demands that the property was never set,
    // which an empty string would not satisfy.
    EXPECT_EQ(conf->Get("sasl.mechanisms"), c.mechanism);
    EXPECT_EQ(conf->Get("sasl.username"), c.user);
    EXPECT_EQ(conf->Get("sasl.password"), c.password);
    EXPECT_EQ(conf->tokenProvider != nullptr, c.tokens);
    // TLS is off in these configs, so the protocol depends on whether a mechanism is in use.
    EXPECT_EQ(conf->Get("security.protocol"), c.mechanism ? "sasl_plaintext" : "plaintext");
  }
  // The secrets carry the scrubber.
  bool password = false, token = false;
  // Walks the spec itself, since the secret flag belongs to the field and not to a parsed value. A
  // renamed field would leave its flag false and fail the test.
  const svc::ConfigSpec spec = kafkaInputSpec();
  for (const auto& f : spec.impl()->spec.Config.Children) {
    if (f.Name != "sasl") continue;
    for (const auto& child : f.Children) {
      if (child.Name == "password") password = child.IsSecret;
      if (child.Name == "access_token") token = child.IsSecret;
    }
  }
  EXPECT_TRUE(password);
  EXPECT_TRUE(token);
}

TEST_F(KafkaConfigTest, OutputConstruction) {
  // The address is never contacted: building the output creates and checks the client without
  // needing a broker.
  const std::string base = R"("addresses":["127.0.0.1:1"],"topic":"t")";
  struct Case {
    std::string fields;
    std::string error;  // empty: builds
  };
  // The partition and replication limits apply only while custom topic creation is enabled, and -1
  // is accepted for both. A manual partition may be an interpolated expression, whose value is
  // known only per message.
  const Case cases[] = {
      {R"("partition":"3","partitioner":"fnv1a_hash")",
       "partition field can only be specified for 'manual' partitioner"},
      {R"("partitioner":"manual")", "partition field required for 'manual' partitioner"},
      {R"("partitioner":"manual","partition":"${! meta(\"p\") }")", ""},
      {R"("custom_topic_creation":{"enabled":true,"partitions":1})",
       "topic_partitions must be greater than one, got 1"},
      {R"("custom_topic_creation":{"enabled":true,"partitions":0})",
       "topic_partitions must be greater than one, got 0"},
      {R"("custom_topic_creation":{"enabled":true,"replication_factor":2})",
       "topic_replication_factor must be an odd number, got 2"},
      {R"("custom_topic_creation":{"enabled":true,"partitions":-1,"replication_factor":-1})", ""},
      {R"("custom_topic_creation":{"enabled":false,"partitions":1,"replication_factor":2})", ""},
      {R"("target_version":"1.x")", "invalid version"},
      {R"("sasl":{"mechanism":"AWS_MSK_IAM"})", "unsupported SASL mechanism"},
      {R"("sasl":{"mechanism":"none","user":"u","password":"p"})", ""},
      // librdkafka's own check: idempotence wants acknowledgements from all replicas.
      {R"("idempotent_write":true)", "`acks` must be set to `all`"},
      {R"("idempotent_write":true,"ack_replicas":true)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Result<std::shared_ptr<svc::BatchOutput>> out = BuildOutput("{" + base + "," + c.fields + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error().message();
    } else {
      ASSERT_FALSE(out.ok());
      // The text is searched for anywhere in the message, since librdkafka's own wording may come
      // with more text around it.
      EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
    }
  }
}

TEST_F(KafkaConfigTest, RecordToMessage) {
  // The value is left unset at first, which makes the record a tombstone.
  rdk::ConsumedRecord rec;
  rec.topic = "orders";
  rec.partition = 3;
  rec.offset = 9;
  rec.key = value::Bytes("k");
  // The 999 milliseconds show that the seconds are cut off and not rounded: 1,700,000,000 is
  // expected.
  rec.timestampMs = 1'700'000'000'999;
  // The repeated "h" tests which value wins. The last two headers carry names the input sets
  // itself, and the record's real topic and key must replace them.
  rec.headers = {{"h", "1"}, {"h", "2"}, {"kafka_topic", "spoofed"}, {"kafka_key", "spoofed"}};

  // With a high water mark of 10 the record at offset 9 is the newest one, so the lag is 10 - 9 -
  // 1 = 0.
  message::Part p = dataToPart(10, rec, false);
  EXPECT_EQ(p.AsBytes().size(), 0u);
  EXPECT_EQ(p.MetaGetStr("h"), "2");
  EXPECT_EQ(p.MetaGetStr("kafka_topic"), "orders");
  EXPECT_EQ(p.MetaGetStr("kafka_key"), "k");
  EXPECT_EQ(p.MetaGet("kafka_partition")->int_value(), 3);
  EXPECT_EQ(p.MetaGet("kafka_offset")->int_value(), 9);
  EXPECT_EQ(p.MetaGet("kafka_lag")->int_value(), 0);
  EXPECT_EQ(p.MetaGet("kafka_timestamp_unix")->int_value(), 1'700'000'000);
  EXPECT_TRUE(p.MetaGet("kafka_tombstone_message")->bool_value());

  rec.offset = 5;
  // An empty value is still a value: the payload has no bytes in either case, but this record is
  // not a tombstone.
  rec.value = value::Bytes("");
  p = dataToPart(10, rec, true);
  // From offset 5 the records 6 to 9 are still ahead, which gives 10 - 5 - 1 = 4.
  EXPECT_EQ(p.MetaGet("kafka_lag")->int_value(), 4);
  EXPECT_FALSE(p.MetaGet("kafka_tombstone_message")->bool_value());
  // With multi_header set the metadata is an array that keeps the values in the order of the
  // headers.
  const value::Value& list = *p.MetaGet("h");
  ASSERT_TRUE(list.is(value::Kind::kArray));
  ASSERT_EQ(list.array().size(), 2u);
  EXPECT_EQ(list.array()[0].str().view(), "1");
  EXPECT_EQ(list.array()[1].str().view(), "2");
}

TEST(KafkaPartitioners, Fnv1aTakesTheSignedModulo) {
  // FNV-1a of "a" is 0xe40c292c, negative as a signed 32-bit number: -468965076 % 7 is -6
  // (the unsigned modulo would give 5).
  EXPECT_EQ(rdk::Fnv1aPartition("a", 7), 6);
  // Of "" the offset basis 0x811c9dc5, also negative: -2128831035 % 10 is -5 (unsigned: 1).
  EXPECT_EQ(rdk::Fnv1aPartition("", 10), 5);
  // Whatever the sign of the hash, the result must be a valid partition index. The last key has
  // bytes above 0x7f, which would give another hash if they were sign-extended; the range is
  // checked here, not the exact value.
  for (int n : {1, 2, 3, 16, 100}) {
    for (const char* k : {"a", "ab", "key-1", "\xff\xfe"}) {
      int32_t p = rdk::Fnv1aPartition(k, n);
      EXPECT_GE(p, 0);
      EXPECT_LT(p, n);
    }
  }
}

TEST(KafkaVersions, ParseAndCompare) {
  Result<std::vector<int>> v = rdk::ParseKafkaVersion("0.10.2.0");
  ASSERT_TRUE(v.ok());
  // The parts are compared as numbers from the left: the first are equal, then 10 is below 11.
  EXPECT_FALSE(rdk::VersionAtLeast(*v, {0, 11, 0, 0}));
  v = rdk::ParseKafkaVersion("2.1.0");
  ASSERT_TRUE(v.ok());
  // A version of three parts is compared with one of four; the first part, 2 against 0, already
  // decides.
  EXPECT_TRUE(rdk::VersionAtLeast(*v, {0, 11, 0, 0}));
  // Too few or too many parts, an empty part, a letter and a negative number are each refused.
  for (const char* bad : {"", "2", "2.1", "2..1", "2.1.x", "1.2.3.4.5", "-1.0.0"}) {
    EXPECT_FALSE(rdk::ParseKafkaVersion(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace morva::impl::kafka
