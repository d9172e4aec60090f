// The `kafka_zolva` output through its public construction, against loopback brokers that keep
// what is produced: codecs, partitions, topics, SASL and the errors of construction and writing.

#include "morva/internal/impl/kafka/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "morva/internal/impl/kafka/scram_server_test_util.h"
#include "morva/public/service/message.h"
#include "morva/public/service/message_test_util.h"
#include "morva/public/service/test_util.h"
#include "morva/public/service/value.h"
#include "pkg/core/context.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/pkg/zir/scripted_produce_testing.h"
#include "zolvane/testing/fake_broker.h"

namespace morva::impl::kafka {
namespace {

namespace kp = kafkaproto;
namespace svc = pub::service;
using ::testing::HasSubstr;
using testing::ScramServer;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;
using zolvane::testing::FakeBroker;

// Fixture whose helpers are static and which holds no state: a test makes its own loopback broker,
// builds an output with Writer, drives it through Connect, WriteBatch and Close, and then asks the
// broker what it stored.
class KafkaOutputTest : public ::testing::Test {
 protected:
  // gtest calls this once, ahead of the fixture's first test, so the start precedes every
  // configuration the tests parse.
  static void SetUpTestSuite() { svc::StartMappingLanguageOnce(); }

  // A writer of the JSON block, the brokers' address put in front.
  static Result<std::shared_ptr<svc::BatchOutput>> Writer(const FakeBroker& fb,
                                                          const std::string& fields) {
    // `fields` is the inside of a JSON object without its braces and must hold at least one field,
    // since a comma follows the broker list: `"topic":"t"` becomes
    // `{"seed_brokers":["<address>"],"topic":"t"}`. A construction error is returned rather than
    // asserted, so a test can look at its text.
    return newZolvaKafkaWriterFromConfig(
        svc::ParsedJSON(zolvaKafkaOutputConfig(),
                        R"({"seed_brokers":[")" + fb.Address(1) + R"("],)" + fields + "}"),
        svc::Logger());
  }

  // Makes one message per metadata map, so an empty map still counts: `{{}, {}}` gives "value 0"
  // and "value 1" without metadata.
  static svc::MessageBatch Batch(const std::vector<std::map<std::string, std::string>>& metas) {
    svc::MessageBatch b;
    for (size_t i = 0; i < metas.size(); ++i) {
      svc::Message m = svc::NewMessage("value " + std::to_string(i));
      for (const auto& kv : metas[i]) m.MetaSet(kv.first, kv.second);
      b.push_back(std::move(m));
    }
    return b;
  }

  // Connects, writes the batch, closes; the write's error.
  static Error WriteOnce(svc::BatchOutput& out, svc::MessageBatch b) {
    // A failed Connect returns at once. After a failed write the output is still closed, and a
    // close error fails the test without hiding the write's own error. The output cannot be used
    // again afterwards, because a closed one refuses to connect.
    Error err = RunSync(out.Connect(Context::Background()));
    if (err) return err;
    Error wrote = RunSync(out.WriteBatch(Context::Background(), std::move(b)));
    Error closed = RunSync(out.Close(Context::Background()));
    EXPECT_FALSE(closed);
    return wrote;
  }

  // Which partitions of the topic hold records, as "1 0 ..." (1: some) in partition order. The
  // client may split a write into several record batches, so the records are not counted here.
  static std::string Spread(const FakeBroker& fb, const std::string& topic, int partitions) {
    // The space goes before each entry but the first, so the result compares equal to a literal:
    // four partitions with records in the last alone give "0 0 0 1". The broker must have been
    // told to KeepProduced before the write.
    std::string s;
    for (int p = 0; p < partitions; ++p) {
      s += std::string(p ? " " : "") + (fb.Stored(topic, p).empty() ? "0" : "1");
    }
    return s;
  }
};

// These errors come from construction alone, with no Connect. They are matched as substrings, so
// context added around a message does not break the test.
TEST_F(KafkaOutputTest, ConstructionErrors) {
  FakeBroker fb(1);
  struct Case {
    const char* fields;
    const char* want;
  };
  // 3GB is at least 3000000000 bytes, above the largest signed 32-bit number, 2147483647. The SASL
  // entries are numbered from zero: PLAIN is mechanism 0, so the unknown one after it is reported
  // as mechanism 1.
  const Case cases[] = {
      {R"("topic":"t","max_message_bytes":"3GB")",
       "invalid max_message_bytes, must not exceed 2147483647"},
      {R"("topic":"t","max_message_bytes":"10 furlongs")", "failed to parse max_message_bytes: "},
      {R"("topic":"t","compression":"brotli")", "compression codec brotli not recognised"},
      {R"("topic":"t","partitioner":"sideways")", "unknown partitioner: sideways"},
      {R"("topic":"t","sasl":[{"mechanism":"PLAIN"},{"mechanism":"KERBEROS"}])",
       "mechanism 1: unknown mechanism: KERBEROS"},
      {R"("topic":"t","sasl":[{"mechanism":"AWS_MSK_IAM"}])",
       "unable to configure AWS SASL as this binary does not include the AWS components"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<svc::BatchOutput>> w = Writer(fb, c.fields);
    ASSERT_FALSE(w.ok()) << c.fields;
    EXPECT_THAT(w.error().message(), HasSubstr(c.want)) << c.fields;
  }
  // The limit must not turn away ordinary sizes, and a unit in lower case parses too: 50mib is
  // 52428800 bytes.
  for (const char* ok :
       {R"("topic":"t","max_message_bytes":"1MB")", R"("topic":"t","max_message_bytes":"50mib")"}) {
    EXPECT_TRUE(Writer(fb, ok).ok()) << ok;
  }
}

// Ten batches are written at once unless `max_in_flight` says otherwise.
TEST_F(KafkaOutputTest, MaxInFlightDefaultsToTenBatches) {
  struct Case {
    const char* fields;
    int64_t want;
  };
  // The first block leaves the field out, so its 10 can come only from the default in the output's
  // field specification. The block is parsed but no writer is built, so the broker name is never
  // used.
  for (const Case& c : {Case{R"({"seed_brokers":["b:9092"],"topic":"t"})", 10},
                        Case{R"({"seed_brokers":["b:9092"],"topic":"t","max_in_flight":3})", 3}}) {
    Result<int64_t> n =
        svc::ParsedJSON(zolvaKafkaOutputConfig(), c.fields).FieldInt({"max_in_flight"});
    ASSERT_TRUE(n.ok()) << c.fields;
    EXPECT_EQ(*n, c.want) << c.fields;
  }
}

TEST_F(KafkaOutputTest, EachBatchCarriesTheConfiguredCodec) {
  // Stored codec numbers of the record batch attribute: none 0, gzip 1, snappy 2, lz4 3, zstd 4.
  const std::map<std::string, uint8_t> codecs = {
      {"none", 0}, {"gzip", 1}, {"snappy", 2}, {"lz4", 3}, {"zstd", 4}};
  // Each codec gets a broker of its own, so the stored entries checked below come from this
  // codec's write alone.
  for (const auto& c : codecs) {
    SCOPED_TRACE(c.first);
    FakeBroker fb(1, {{"t", {1}}});
    fb.KeepProduced();
    Result<std::shared_ptr<svc::BatchOutput>> w =
        Writer(fb, R"("topic":"t","idempotent_write":false,"compression":")" + c.first + R"(")");
    ASSERT_TRUE(w.ok()) << w.error().message();
    // Long repetitive values: every codec shrinks them, so none sends them plain.
    svc::MessageBatch b;
    for (int i = 0; i < 20; ++i) b.push_back(svc::NewMessage(std::string(2000, 'a' + i % 3)));
    ASSERT_FALSE(WriteOnce(**w, std::move(b)));
    std::vector<zolvane::testing::StoredEntry> stored = fb.Stored("t", 0);
    // Without this check an empty store would let the loop below pass without comparing anything.
    ASSERT_FALSE(stored.empty());
    // One write may arrive as several record batches, and each must carry the codec. Magic 2 is
    // the record batch format whose attributes hold the codec number.
    for (const auto& e : stored) {
      EXPECT_EQ(e.codec, c.second);
      EXPECT_EQ(e.magic, 2);
    }
  }
}

TEST_F(KafkaOutputTest, InterpolatedTopicsAndManualPartitionsInOneBatch) {
  // Each list has one entry per partition, so both topics have four.
  FakeBroker fb(1, {{"a", {1, 1, 1, 1}}, {"b", {1, 1, 1, 1}}});
  fb.KeepProduced();
  Result<std::shared_ptr<svc::BatchOutput>> w =
      Writer(fb, R"("topic":"${! meta(\"to\") }","partitioner":"manual",
                   "partition":"${! meta(\"partition\") }","idempotent_write":false)");
  ASSERT_TRUE(w.ok()) << w.error().message();
  // Topic and partition are worked out for each message, not once for the batch. If the first
  // message decided for all three, topic b would stay empty and its spread below would read "0 0 0
  // 0".
  ASSERT_FALSE(WriteOnce(**w, Batch({{{"to", "a"}, {"partition", "3"}},
                                     {{"to", "b"}, {"partition", "1"}},
                                     {{"to", "a"}, {"partition", "3"}}})));
  EXPECT_EQ(Spread(fb, "a", 4), "0 0 0 1");
  EXPECT_EQ(Spread(fb, "b", 4), "0 1 0 0");
}

TEST_F(KafkaOutputTest, BadPartitionsFailTheWholeBatchBeforeProducing) {
  FakeBroker fb(1, {{"t", {1, 1}}});
  fb.KeepProduced();
  struct Case {
    const char* partition;
    const char* want;
  };
  // The two numbers lie just outside the signed 32-bit range or beyond. Cut to 32 bits, 4294967297
  // (2^32 + 1) would become 1, a partition this topic has, so the record would quietly land there.
  // -2147483649 is one below the smallest value and would wrap to 2147483647.
  const Case cases[] = {
      {"x", "partition parse error: "},
      {"4294967297", "partition parse error: parsing \"4294967297\": value out of range"},
      {"-2147483649", "partition parse error: parsing \"-2147483649\": value out of range"},
  };
  for (const Case& c : cases) {
    // The partition is an interpolation, so construction succeeds and the bad value shows only
    // when a message is written.
    Result<std::shared_ptr<svc::BatchOutput>> w =
        Writer(fb, R"("topic":"t","partitioner":"manual","idempotent_write":false,
                     "partition":"${! meta(\"partition\") }")");
    ASSERT_TRUE(w.ok()) << w.error().message();
    // The good message comes first on purpose: an output that produced while still parsing would
    // leave partition 0 filled, "1 0", before it met the bad one. All partitions must therefore be
    // resolved before the first record is handed to the client.
    Error err = WriteOnce(**w, Batch({{{"partition", "0"}}, {{"partition", c.partition}}}));
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.partition;
    EXPECT_EQ(Spread(fb, "t", 2), "0 0") << "nothing of the batch is produced";
  }
}

TEST_F(KafkaOutputTest, ManualWithoutPartitionWritesPartitionZero) {
  // The field is first left out and then set to the empty string. `morva lint` refuses both forms
  // with the manual partitioner, but construction accepts them, so writing has to give them a
  // meaning. The second string starts with a comma because it is appended to other fields.
  for (const char* partition : {"", R"(,"partition":"")"}) {
    FakeBroker fb(1, {{"t", {1, 1, 1}}});
    fb.KeepProduced();
    Result<std::shared_ptr<svc::BatchOutput>> w =
        Writer(fb, std::string(R"("topic":"t","partitioner":"manual","idempotent_write":false)") +
                       partition);
    ASSERT_TRUE(w.ok()) << w.error().message();
    // Four messages for three partitions: a partitioner that took turns would fill all three, so
    // "1 0 0" shows that each record went to partition 0.
    ASSERT_FALSE(WriteOnce(**w, Batch({{}, {}, {}, {}})));
    EXPECT_EQ(Spread(fb, "t", 3), "1 0 0") << partition;
  }
}

TEST_F(KafkaOutputTest, NotConnectedBeforeConnectAndAfterClose) {
  FakeBroker fb(1, {{"t", {1}}});
  Result<std::shared_ptr<svc::BatchOutput>> w = Writer(fb, R"("topic":"t")");
  ASSERT_TRUE(w.ok());
  // The broker is already up here, so the error shows that WriteBatch does not connect by itself.
  EXPECT_EQ(RunSync((*w)->WriteBatch(Context::Background(), Batch({{}}))).message(),
            "not connected");
  // Close is final. The same object goes through connect and close, after which a write gives the
  // same error as before the first Connect, while a new Connect gets an error of its own.
  ASSERT_FALSE(RunSync((*w)->Connect(Context::Background())));
  ASSERT_FALSE(RunSync((*w)->Close(Context::Background())));
  EXPECT_EQ(RunSync((*w)->WriteBatch(Context::Background(), Batch({{}}))).message(),
            "not connected");
  // A connection attempt that comes after the close (one racing it) leaves no client running.
  EXPECT_EQ(RunSync((*w)->Connect(Context::Background())).message(),
            "kafka_zolva output is closed");
  EXPECT_EQ(RunSync((*w)->WriteBatch(Context::Background(), Batch({{}}))).message(),
            "not connected");
}

// What the topic's partitions hold, read back from the start: each record's partition and key,
// in offset order within each partition.
std::vector<std::pair<int32_t, std::string>> ReadBack(const FakeBroker& fb,
                                                      const std::string& topic, int partitions,
                                                      size_t want) {
  // Each partition is assigned explicitly from offset 0, so records stored before this client
  // existed are read as well.
  auto parts = std::make_shared<zolvane::zir::PartitionOffsets>();
  for (int p = 0; p < partitions; ++p) (*parts)[topic][p] = zolvane::zir::NewOffset().At(0);
  auto made = zolvane::zir::NewClient({zolvane::zir::SeedBrokers({fb.Address(1)}),
                                       zolvane::zir::ConsumePartitions(parts),
                                       zolvane::zir::FetchMaxWait(std::chrono::milliseconds(10))});
  // ASSERT macros return without a value and cannot be used in a function that returns one, hence
  // the EXPECT followed by an explicit empty result.
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (!made.ok()) return {};
  std::shared_ptr<zolvane::zir::Client> cl = *made;
  // One limit of 20 seconds covers all polls. When records are missing the loop ends with a short
  // result instead of hanging, so the caller must compare the size with what it wanted.
  auto [ctx, cancel] = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
  std::vector<std::pair<int32_t, std::string>> got;
  // The count is checked between polls only, so the result can be longer than `want` if the last
  // poll brings extra records.
  while (got.size() < want && !ctx.IsDone()) {
    zolvane::zir::Fetches fs = cl->PollRecordsBlocking(ctx, 0);
    EXPECT_FALSE(fs.Err()) << fs.Err().message();
    if (fs.Err()) break;
    fs.EachRecord([&](zolvane::zir::Record* r) {
      // The key is copied out because the fetched records belong to `fs`, which is gone at the end
      // of each turn of the loop.
      got.emplace_back(r->Partition, std::string(r->Key.view()));
    });
  }
  cancel();
  RunSync(cl->Close());
  return got;
}

// Writes run side by side on the one client, as up to `max_in_flight` of them do in a stream:
// every record is stored once, and within a partition the records of one write keep its order.
TEST_F(KafkaOutputTest, ConcurrentWritesShareOneClient) {
  // Without idempotence: these brokers give out no producer IDs. Round robin spreads each write
  // over every partition.
  {
    FakeBroker fb(1, {{"t", {1, 1, 1}}});
    fb.KeepProduced();
    Result<std::shared_ptr<svc::BatchOutput>> w =
        Writer(fb, R"("topic":"t","partitioner":"round_robin","idempotent_write":false,)"
                   R"("key":"${! meta(\"k\") }")");
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_FALSE(RunSync((*w)->Connect(Context::Background())));
    // 8 writers times 4 rounds times 50 records make 1600 records in all.
    constexpr int kWriters = 8, kPerWrite = 50, kRounds = 4;
    std::vector<std::thread> writers;
    // Sized before the threads start, so each writer touches only its own element and the vector
    // never moves; no lock is needed.
    std::vector<Error> errs(kWriters);
    for (int t = 0; t < kWriters; ++t) {
      // `t` is captured by value, since the loop changes it while earlier threads are already
      // running.
      writers.emplace_back([&, t] {
        // Each writer writes several batches in turn, the writers all at once.
        for (int round = 0; round < kRounds && !errs[t]; ++round) {
          std::vector<std::map<std::string, std::string>> metas;
          for (int i = 0; i < kPerWrite; ++i) {
            char key[32];
            // The key is the writer, then a running number over its rounds: writer 3, round 2,
            // record 7 gives 2 * 50 + 7, "3-107". The zero padding makes text order equal write
            // order up to 199, which the comparison below needs, and the writer must stay a single
            // digit because it is read back as the first character.
            std::snprintf(key, sizeof key, "%d-%03d", t, round * kPerWrite + i);
            metas.push_back({{"k", key}});
          }
          errs[t] = RunSync((*w)->WriteBatch(Context::Background(), Batch(metas)));
        }
      });
    }
    // All writers are joined before Close, so no write is cut off by it and `errs` can be read
    // without a lock.
    for (std::thread& t : writers) t.join();
    ASSERT_FALSE(RunSync((*w)->Close(Context::Background())));
    for (const Error& e : errs) EXPECT_FALSE(e) << e.message();
    const size_t want = size_t{kWriters} * kRounds * kPerWrite;
    std::vector<std::pair<int32_t, std::string>> got = ReadBack(fb, "t", 3, want);
    ASSERT_EQ(got.size(), want);
    std::set<std::string> keys;
    // Order is promised only within one partition, and records of different writers may interleave
    // there, so the last key is kept for each pair of the two.
    std::map<std::pair<int32_t, char>, std::string> last;  // per partition and writer
    for (const auto& [p, k] : got) {
      EXPECT_TRUE(keys.insert(k).second) << "stored twice: " << k;
      // The first lookup of a pair creates an empty string, which sorts before any key, so a
      // pair's first record passes.
      std::string& prev = last[{p, k[0]}];
      EXPECT_LT(prev, k) << "partition " << p << " holds " << k << " after " << prev;
      prev = k;
    }
    EXPECT_EQ(keys.size(), want);
    EXPECT_EQ(Spread(fb, "t", 3), "1 1 1");
  }
}

// Concurrent writes whose records the brokers refuse in one partition: exactly the writes with a
// record there fail, each with the brokers' error, and the others succeed.
TEST_F(KafkaOutputTest, ARefusedRecordFailsOnlyItsOwnWrite) {
  FakeBroker fb(1, {{"t", {1, 1, 1}}});
  // Atomic because the handler runs while the writers do, outside this test's own thread.
  std::atomic<int> refused{0};
  std::atomic<int64_t> next{0};
  // API key 0 is Produce. The handler starts from a successful answer and changes the result of
  // partition 2 alone, so one response can hold both accepted and refused partitions. The client
  // has to sort these out by write.
  fb.Handle(0, [&refused, &next](int32_t, const kp::DecodedRequest& d) {
    std::unique_ptr<kp::Response> r = zolvane::zir::produceOK(d, next);
    for (auto& t : dynamic_cast<kp::ProduceResponse&>(*r).Responses) {
      for (auto& p : t.PartitionResponses) {
        if (p.Index != 2) continue;
        p.ErrorCode = 87;  // INVALID_RECORD, which no retry can cure
        refused.fetch_add(1);
      }
    }
    return r;
  });
  Result<std::shared_ptr<svc::BatchOutput>> w =
      Writer(fb, R"("topic":"t","partitioner":"manual","partition":"${! meta(\"p\") }",)"
                 R"("idempotent_write":false)");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_FALSE(RunSync((*w)->Connect(Context::Background())));
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::vector<Error> errs(kWriters);
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      // Odd writers put their last record into the refused partition.
      std::vector<std::map<std::string, std::string>> metas;
      // Records alternate between partitions 0 and 1, ten in each, for all writers. Even writers
      // thus share partitions, and perhaps requests, with odd ones; failing a whole request
      // instead of its refused records would show up as an error in an even writer.
      for (int i = 0; i < 20; ++i) metas.push_back({{"p", std::to_string(i % 2)}});
      if (t % 2 == 1) metas.push_back({{"p", "2"}});
      errs[t] = RunSync((*w)->WriteBatch(Context::Background(), Batch(metas)));
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_FALSE(RunSync((*w)->Close(Context::Background())));
  for (int t = 0; t < kWriters; ++t) {
    if (t % 2 == 1) {
      EXPECT_THAT(errs[t].message(), ::testing::HasSubstr("INVALID_RECORD")) << "writer " << t;
    } else {
      EXPECT_FALSE(errs[t]) << "writer " << t << ": " << errs[t].message();
    }
  }
  // Not 4, although four writers send a record there: the client may put records of several writes
  // into one batch, which is refused once.
  EXPECT_GE(refused.load(), 1);
}

// SCRAM-SHA-256 and OAUTHBEARER, which the agent does not offer, against brokers that speak them:
// every connection of the output authenticates before the records are stored.
TEST_F(KafkaOutputTest, ScramSha256AndOauthBearerAuthenticateEveryConnection) {
  struct Case {
    const char* mechanism;
    const char* entry;
  };
  const Case cases[] = {
      {"SCRAM-SHA-256", R"({"mechanism":"SCRAM-SHA-256","username":"bob","password":"pw"})"},
      {"OAUTHBEARER", R"({"mechanism":"OAUTHBEARER","token":"tok","extensions":{"a":"1"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism);
    FakeBroker fb(1, {{"t", {1}}});
    fb.KeepProduced();
    auto scram = std::make_shared<ScramServer>(EVP_sha256(), "pw", "bob");
    // The record of what was seen and its mutex are held by shared pointers that the handlers
    // copy, so they live as long as the handlers do.
    auto seen = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    const std::string mech = c.mechanism;
    // API key 17 is SaslHandshake, in which the client names its mechanism. The name is noted
    // before any judgement, so a wrong mechanism is recorded too.
    fb.Handle(17, [mech, seen, mu](int32_t, const kp::DecodedRequest& d) {
      auto& h = dynamic_cast<kp::SaslHandshakeRequest&>(*d.request);
      std::lock_guard<std::mutex> lock(*mu);
      seen->push_back("handshake " + h.Mechanism);
      auto r = std::make_unique<kp::SaslHandshakeResponse>();
      r->Mechanisms = {mech};
      if (h.Mechanism != mech) r->ErrorCode = 33;  // UNSUPPORTED_SASL_MECHANISM
      return std::unique_ptr<kp::Response>(std::move(r));
    });
    // API key 36 is SaslAuthenticate, which carries the mechanism's own messages. SCRAM needs two
    // of them from the client, so this handler runs more than once in such a login.
    fb.Handle(36, [mech, scram, seen, mu](int32_t, const kp::DecodedRequest& d) {
      auto& a = dynamic_cast<kp::SaslAuthenticateRequest&>(*d.request);
      std::string bytes(a.AuthBytes.view());
      auto r = std::make_unique<kp::SaslAuthenticateResponse>();
      if (mech == "OAUTHBEARER") {
        std::lock_guard<std::mutex> lock(*mu);
        seen->push_back(bytes);
        // The expected OAUTHBEARER message has a header, then the token and each extension as
        // pairs ended by a 0x01 byte, and a further 0x01 at the end. The literal is split because
        // `a` is a hex digit: written in one piece, `\x01auth` would be read as the escape `\x01a`
        // followed by "uth".
        if (bytes !=
            "n,,\x01"
            "auth=Bearer tok\x01"
            "a=1\x01\x01")
          r->ErrorCode = 58;
      } else {
        std::string answer = scram->Answer(bytes);
        if (answer.empty()) r->ErrorCode = 58;  // SASL_AUTHENTICATION_FAILED
        r->AuthBytes = answer;
      }
      return std::unique_ptr<kp::Response>(std::move(r));
    });
    Result<std::shared_ptr<svc::BatchOutput>> w =
        Writer(fb, std::string(R"("topic":"t","idempotent_write":false,"sasl":[)") + c.entry + "]");
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_FALSE(WriteOnce(**w, Batch({{}, {}})));
    EXPECT_EQ(Spread(fb, "t", 1), "1");
    // The broker is still alive here and its handlers share the list, so it is read under their
    // lock.
    std::lock_guard<std::mutex> lock(*mu);
    ASSERT_FALSE(seen->empty());
    EXPECT_EQ(seen->front(), "handshake " + mech);
    if (mech == "SCRAM-SHA-256") {
      // At least one, not exactly one, because each connection the client opens logs in
      // separately.
      EXPECT_GE(scram->Verified(), 1);
    }
  }
}

TEST_F(KafkaOutputTest, WrongScramPasswordFailsTheWrite) {
  FakeBroker fb(1, {{"t", {1}}});
  fb.KeepProduced();
  // The server knows the password "right" while the output is given "wrong", so the client's proof
  // cannot match.
  auto scram = std::make_shared<ScramServer>(EVP_sha256(), "right", "bob");
  fb.Handle(17, [](int32_t, const kp::DecodedRequest&) {
    auto r = std::make_unique<kp::SaslHandshakeResponse>();
    r->Mechanisms = {"SCRAM-SHA-256"};
    return std::unique_ptr<kp::Response>(std::move(r));
  });
  fb.Handle(36, [scram](int32_t, const kp::DecodedRequest& d) {
    auto& a = dynamic_cast<kp::SaslAuthenticateRequest&>(*d.request);
    auto r = std::make_unique<kp::SaslAuthenticateResponse>();
    r->AuthBytes = scram->Answer(std::string(a.AuthBytes.view()));
    // An empty answer means the server refused the message, and it is turned into the
    // authentication error.
    if (r->AuthBytes.empty()) r->ErrorCode = 58;
    return std::unique_ptr<kp::Response>(std::move(r));
  });
  Result<std::shared_ptr<svc::BatchOutput>> w =
      Writer(fb, R"("topic":"t","idempotent_write":false,"timeout":"2s",
                   "sasl":[{"mechanism":"SCRAM-SHA-256","username":"bob","password":"wrong"}])");
  ASSERT_TRUE(w.ok()) << w.error().message();
  // Connect succeeds even though the login cannot: a refused password is not reported here but by
  // the write.
  ASSERT_FALSE(RunSync((*w)->Connect(Context::Background())));
  // The client keeps retrying a refused login; the write is bounded by its context.
  auto [ctx, cancel] = vt::core::WithTimeout(Context::Background(), std::chrono::seconds(2));
  Error err = RunSync((*w)->WriteBatch(ctx, Batch({{}})));
  cancel();
  // Only the presence of an error is checked. The output's own timeout and the context both last
  // two seconds, so which of them ends the write, and with what text, is open.
  EXPECT_TRUE(err) << "a refused login is no success";
  EXPECT_FALSE(RunSync((*w)->Close(Context::Background())));
  EXPECT_EQ(Spread(fb, "t", 1), "0");
  // The login was refused because no proof was ever accepted, and not merely because nothing got
  // stored.
  EXPECT_EQ(scram->Verified(), 0);
}

}  // namespace
}  // namespace morva::impl::kafka

namespace morva::impl::kafka {
namespace {

// Values short enough to be copied into their records and long enough to be shared with their
// messages, raw and structured, arrive byte for byte and in order.
TEST_F(KafkaOutputTest, ValuesOfEverySizeArriveIntact) {
  FakeBroker fb(1, {{"t", {1}}});
  fb.KeepProduced();
  std::vector<std::string> want;
  svc::MessageBatch b;
  for (size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{4000}}) {
    std::string v;
    // The step of 7 shares no factor with 26, so the pattern runs through the whole alphabet, and
    // the start depends on the length: 127 begins with 'x', 128 with 'y' and 4000 with 'w'.
    // Shifted, cut or swapped bytes therefore change the text.
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    want.push_back(v);
    b.push_back(svc::NewMessage(v));
  }
  svc::Message structured = svc::NewMessage("");
  structured.SetStructured(svc::Value::String(std::string(300, 's')));
  // A structured string is written as JSON, so its quotes are part of the record: 302 bytes for
  // 300 characters.
  want.push_back("\"" + std::string(300, 's') + "\"");
  b.push_back(std::move(structured));
  // Everything goes to one partition, where offset order is batch order, so the values can be
  // compared as a plain list.
  Result<std::shared_ptr<svc::BatchOutput>> w =
      Writer(fb, R"("topic":"t","partitioner":"manual","partition":"0","idempotent_write":false)");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_FALSE(WriteOnce(**w, std::move(b)));

  // ReadBack returns keys, and these messages have none, so this reads the values with a client of
  // its own.
  auto parts = std::make_shared<zolvane::zir::PartitionOffsets>();
  (*parts)["t"][0] = zolvane::zir::NewOffset().At(0);
  auto made = zolvane::zir::NewClient({zolvane::zir::SeedBrokers({fb.Address(1)}),
                                       zolvane::zir::ConsumePartitions(parts),
                                       zolvane::zir::FetchMaxWait(std::chrono::milliseconds(10))});
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zolvane::zir::Client> cl = *made;
  auto [ctx, cancel] = vt::core::WithTimeout(Context(), std::chrono::seconds(20));
  std::vector<std::string> got;
  // The time limit ends the loop if a record is missing; the comparison at the end then fails on
  // the shorter list.
  while (got.size() < want.size() && !ctx.IsDone()) {
    zolvane::zir::Fetches fs = cl->PollRecordsBlocking(ctx, 0);
    ASSERT_FALSE(fs.Err()) << fs.Err().message();
    fs.EachRecord([&](zolvane::zir::Record* r) { got.emplace_back(r->Value.view()); });
  }
  cancel();
  RunSync(cl->Close());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace morva::impl::kafka
