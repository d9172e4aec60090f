#include "pkg/kafka/agent/produce/produce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "kafkaproto/generated/produce_response.h"
#include "pkg/chaos/chaos.h"
#include "pkg/core/executor.h"
#include "pkg/core/test_allocation_counter.h"
#include "pkg/kafka/agent/produce/fakes.h"
#include "pkg/kafka/server/kafka_handler.h"
#include "pkg/logging/logger.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent::produce {
namespace {

using kafkaproto::ProduceResponse;
using PartitionResp = kafkaproto::ProduceResponse::PartitionProduceResponse;

constexpr const char* kVCI = "vci_0123abcd_4567_89ab_cdef_0123456789ab";

struct Part {
  int32_t index;
  std::string records;
};
struct Topic {
  std::string name;
  std::vector<Part> parts;
};

// Sums the invariant violations counted while installed.
struct InvariantCounter : xerrors::InvariantMetricsClient {
  void IncCounterRaw(std::string_view name, const instrumentation::types::TagSet&,
                     int64_t value) const override {
    if (name == "invariant_count") counted += value;
  }
  mutable std::atomic<int64_t> counted{0};
};

class ProduceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    topics->Add("orders", 11, 3);
    topics->Add("users", 12, 2);
    Rebuild();
  }

  void Rebuild() {
    ProduceHandler::Deps d;
    d.Batcher = batcher;
    d.Topics = topics;
    d.Authorizer = auth;
    d.Schemas = schemas;
    d.VirtualClusterID = ids::VirtualClusterID(kVCI);
    d.Clock = &clock;
    handler = std::make_unique<ProduceHandler>(d, config);
  }

  ProduceRequest Request(const std::vector<Topic>& ts, int16_t acks = 1, int16_t version = 9,
                         int32_t timeout_ms = 5000) {
    auto r = std::make_shared<kafkaproto::ProduceRequest>();
    r->SetVersion(version);
    r->Acks = acks;
    r->TimeoutMs = timeout_ms;
    for (const auto& t : ts) {
      auto& td = r->TopicData.emplace_back();
      td.Name = t.name;
      for (const auto& p : t.parts) {
        auto& pd = td.PartitionData.emplace_back();
        pd.Index = p.index;
        pd.Records = kafkaproto::Bytes(p.records);
      }
    }
    ProduceRequest req;
    req.Request = r;
    req.Timestamp = clock.WallNow();
    req.AclPrincipal = "User:alice";
    req.SASLCredentialsUsername = "alice";
    req.ConnectionRemoteAddress = "127.0.0.1:53124";
    req.VirtualClusterID = kVCI;
    return req;
  }

  ProduceResult Run(ProduceRequest req, std::optional<SequencingPromise> seq = std::nullopt) {
    return core::RunSync(handler->HandleProduce(core::Context::Background(), scope, seq, req));
  }

  static const ProduceResponse& Resp(const ProduceResult& r) {
    return *dynamic_cast<const ProduceResponse*>(r.Response->Codec());
  }

  // Runs the request and expects a request-level error of the code whose text contains `text`.
  void ExpectError(ProduceRequest req, int16_t code, const std::string& text) {
    ProduceResult r = Run(std::move(req));
    ASSERT_TRUE(r.Error.has_value()) << "expected error " << code;
    EXPECT_FALSE(r.Response);
    EXPECT_EQ(r.Error->Code(), code) << r.Error->Error();
    EXPECT_NE(r.Error->Error().find(text), std::string::npos) << r.Error->Error();
  }

  std::string Batch(const std::vector<kafkaproto::Record>& recs, fakes::BatchSpec spec = {}) {
    return fakes::MakeBatch(recs, spec);
  }
  std::string OneRecord() { return Batch({fakes::Rec("k", "v")}); }

  core::FakeClock clock;
  ProduceConfig config;
  std::shared_ptr<fakes::Batcher> batcher = std::make_shared<fakes::Batcher>();
  std::shared_ptr<fakes::Topics> topics = std::make_shared<fakes::Topics>();
  std::shared_ptr<fakes::Authorizer> auth = std::make_shared<fakes::Authorizer>();
  std::shared_ptr<fakes::Schemas> schemas = std::make_shared<fakes::Schemas>();
  std::shared_ptr<fakes::Metrics> metrics = fakes::Metrics::New();
  std::shared_ptr<fakes::CheapMetrics> cheap = fakes::CheapMetrics::New();
  instrumentation::Scope scope{logging::Logger(), metrics, cheap};
  std::unique_ptr<ProduceHandler> handler;
};

TEST_F(ProduceTest, RecordsOfEveryPartitionGoToOneSubmissionAndOffsetsComeBack) {
  std::vector<kafkaproto::RecordHeader> hdrs{{"h1", std::string_view("x")}, {"h2", std::nullopt}};
  std::string gz = Batch({fakes::Rec("a", "1", 0, hdrs), fakes::Rec(std::nullopt, std::nullopt, 5)},
                         {.codec = 1, .first_timestamp = 1'600'000'000'000, .producer_id = 0});
  std::string plain =
      Batch({fakes::Rec("b", "2")}, {.producer_id = 42, .producer_epoch = 3, .base_sequence = 9});
  std::string zstd =
      Batch({fakes::Rec("c", "3"), fakes::Rec("d", "4"), fakes::Rec("e", "")}, {.codec = 4});
  SequencingPromise seq = futures::NewMultiResolve<bool>();
  ProduceResult r = Run(Request({{"orders", {{0, gz}, {2, plain}}}, {"users", {{1, zstd}}}}), seq);
  ASSERT_FALSE(r.Error) << r.Error->Error();
  ASSERT_TRUE(r.Response);
  EXPECT_FALSE(r.Response->IsNoOp());
  EXPECT_TRUE(seq.IsDone());

  ASSERT_EQ(batcher->submissions.size(), 1u);
  const SubmitBatch& sb = batcher->submissions[0];
  ASSERT_EQ(sb.Records.size(), 6u);
  EXPECT_EQ(sb.MetadataCacheTokens.at(11), 110);
  EXPECT_EQ(sb.MetadataCacheTokens.at(12), 120);

  const auto& r0 = sb.Records[0];
  EXPECT_EQ(r0.Key, "a");
  EXPECT_EQ(r0.Value, "1");
  EXPECT_EQ(r0.StreamID, 11u);
  EXPECT_EQ(r0.ShardID, 0u);
  EXPECT_EQ(r0.ProducerID, -1);  // producer ID 0 means none
  EXPECT_EQ(r0.ProducerEpoch, -1);
  EXPECT_EQ(r0.FirstSequence, -1);
  EXPECT_EQ(r0.ExpectedRecordOffset, -1);
  EXPECT_EQ(r0.ExpectedBatchOffset, -1);
  EXPECT_EQ(r0.Timestamp, core::WallTime(std::chrono::milliseconds(1'600'000'000'000)));
  ASSERT_EQ(r0.Headers.size(), 2u);
  EXPECT_EQ(r0.Headers[0].Key, "h1");
  EXPECT_EQ(r0.Headers[0].Value, "x");
  EXPECT_EQ(r0.Headers[1].Value, std::nullopt);
  EXPECT_FALSE(r0.VirtualClusterID.has_value());
  EXPECT_EQ(sb.Records[1].Key, std::nullopt);
  EXPECT_EQ(sb.Records[1].Value, std::nullopt);
  EXPECT_EQ(sb.Records[1].Timestamp, core::WallTime(std::chrono::milliseconds(1'600'000'000'005)));
  EXPECT_EQ(sb.Records[2].ProducerID, 42);
  EXPECT_EQ(sb.Records[2].ProducerEpoch, 3);
  EXPECT_EQ(sb.Records[2].FirstSequence, 9);
  EXPECT_EQ(sb.Records[2].ShardID, 2u);
  EXPECT_EQ(sb.Records[3].StreamID, 12u);
  EXPECT_EQ(sb.Records[5].Value, "");

  const ProduceResponse& resp = Resp(r);
  EXPECT_EQ(resp.GetVersion(), 9);
  ASSERT_EQ(resp.Responses.size(), 2u);
  ASSERT_EQ(resp.Responses[0].PartitionResponses.size(), 2u);
  const PartitionResp& p0 = resp.Responses[0].PartitionResponses[0];
  EXPECT_EQ(p0.Index, 0);
  EXPECT_EQ(p0.ErrorCode, 0);
  EXPECT_EQ(p0.BaseOffset, 100);
  EXPECT_EQ(p0.LogStartOffset, 7);
  EXPECT_EQ(p0.LogAppendTimeMs, -1);  // a CreateTime topic
  EXPECT_EQ(resp.Responses[0].PartitionResponses[1].BaseOffset, 102);
  EXPECT_EQ(resp.Responses[1].Name, "users");
  EXPECT_EQ(resp.Responses[1].PartitionResponses[0].BaseOffset, 103);

  // Byte totals without topic tags: uncompressed is the sum of the record length fields.
  EXPECT_GT(metrics->Get("c|agent_kafka_produce_uncompressed_bytes_counter|"), 0);
  EXPECT_GT(metrics->Get("c|agent_kafka_produce_compressed_bytes_counter|"), 0);
  EXPECT_EQ(metrics->Count("d|agent_kafka_produce_uncompressed_bytes|"), 1u);
}

TEST_F(ProduceTest, AcksDecideWhetherAnythingIsWritten) {
  struct Case {
    const char* name;
    int16_t acks;
    int backpressure;
    const char* topic;
    bool want_response;
    bool want_noop;
    int16_t want_code;  // of the error, when no response
  };
  const Case cases[] = {
      {"acks 1 answers", 1, 0, "orders", true, false, 0},
      {"acks -1 answers", -1, 0, "orders", true, false, 0},
      {"acks 0 success writes nothing", 0, 0, "orders", true, true, 0},
      {"acks 0 failure closes", 0, 0, "missing", false, true, 17},
      {"acks 0 backpressure is answered", 0, 4, "orders", false, false, 89},
      {"acks 1 backpressure", 1, 1, "orders", false, false, 89},
      {"acks 2 is an invalid request", 2, 0, "orders", false, false, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batcher->backpressure_source = c.backpressure;
    ProduceResult r = Run(Request({{c.topic, {{0, OneRecord()}}}}, c.acks));
    if (c.want_response) {
      ASSERT_TRUE(r.Response);
      EXPECT_FALSE(r.Error);
      EXPECT_EQ(r.Response->IsNoOp(), c.want_noop);
    } else {
      ASSERT_TRUE(r.Error);
      EXPECT_FALSE(r.Response);
      EXPECT_EQ(r.Error->Code(), c.want_code);
      EXPECT_EQ(r.Error->IsNoOp(), c.want_noop);
    }
  }
  batcher->backpressure_source = 0;
  ExpectError(Request({{"orders", {{0, OneRecord()}}}}, 2), 42,
              "error validating request: Kafka Error 21");
  batcher->backpressure_source = 4;
  ExpectError(Request({{"orders", {{0, OneRecord()}}}}), 89,
              "backpressuring due to number of inflight: files");
  EXPECT_EQ(metrics->Get("c|agent_produce_backpressure_count|"
                         "backpressure_source:fileskafka_method:produce"),
            2);  // the acks-0 case above and this one
}

TEST_F(ProduceTest, TimeoutIsClampedToHalfASecondAndThirtySeconds) {
  const std::pair<int32_t, core::Duration> cases[] = {
      {0, std::chrono::milliseconds(500)},
      {-5, std::chrono::milliseconds(500)},
      {2000, std::chrono::seconds(2)},
      {60000, std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    batcher->deadlines.clear();
    ProduceResult r = Run(Request({{"orders", {{0, OneRecord()}}}}, 1, 9, c.first));
    ASSERT_FALSE(r.Error);
    ASSERT_EQ(batcher->deadlines.size(), 1u);
    ASSERT_TRUE(batcher->deadlines[0].has_value());
    EXPECT_EQ(*batcher->deadlines[0] - clock.Now(), c.second) << c.first;
  }
}

TEST_F(ProduceTest, UnauthorizedTopicsAnswer29WhileOthersAreStored) {
  auth->denied = {"users"};
  ProduceResult r = Run(
      Request({{"users", {{0, OneRecord()}, {1, OneRecord()}}}, {"orders", {{1, OneRecord()}}}}));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  const ProduceResponse& resp = Resp(r);
  for (const auto& p : resp.Responses[0].PartitionResponses) {
    EXPECT_EQ(p.ErrorCode, 29);
    EXPECT_EQ(p.BaseOffset, -1);
    EXPECT_EQ(p.LogAppendTimeMs, -1);
    EXPECT_EQ(p.LogStartOffset, -1);
    EXPECT_NE(p.ErrorMessage.value_or("").find("Kafka Error 29"), std::string::npos);
  }
  EXPECT_EQ(resp.Responses[1].PartitionResponses[0].ErrorCode, 0);
  EXPECT_EQ(resp.Responses[1].PartitionResponses[0].BaseOffset, 100);
  ASSERT_EQ(batcher->submissions.size(), 1u);
  EXPECT_EQ(batcher->submissions[0].Records.size(), 1u);
  EXPECT_EQ(topics->gets, 1);  // the refused topic's metadata is not read

  // The checked operation and who asks.
  ASSERT_EQ(auth->ops.size(), 2u);
  EXPECT_EQ(auth->ops[0].Operation, acls::OperationType::kWrite);
  EXPECT_EQ(auth->ops[0].Pattern.ResourceType, acls::ResourceType::kTopic);
  EXPECT_EQ(auth->ops[0].Pattern.PatternType, acls::PatternType::kLiteral);
  EXPECT_EQ(auth->contexts[0].KafkaPrincipal, "User:alice");
  EXPECT_EQ(auth->contexts[0].VirtualClusterID.String(), kVCI);
  EXPECT_EQ(auth->contexts[0].ClientAddress, "127.0.0.1");
  EXPECT_EQ(auth->contexts[0].SASLCredentialsUsername, "alice");

  // Every topic refused: nothing is submitted.
  auth->denied = {"users", "orders"};
  batcher->submissions.clear();
  r = Run(Request({{"users", {{0, OneRecord()}}}, {"orders", {{0, OneRecord()}}}}));
  ASSERT_FALSE(r.Error);
  EXPECT_TRUE(batcher->submissions.empty());
  EXPECT_EQ(Resp(r).Responses[1].PartitionResponses[0].ErrorCode, 29);

  auth->denied.clear();
  auth->fail = core::Error("acl store down");
  ExpectError(Request({{"orders", {{0, OneRecord()}}}}), 56,
              "error authorizing topic(orders) acl store down");
  auth->fail = {};
  auth->kafka_error = types::ErrInvalidRequest.WithSubError("no principal");
  ExpectError(Request({{"orders", {{0, OneRecord()}}}}), 42, "no principal");
}

TEST_F(ProduceTest, AclHostIsTheAddressWithoutPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3:9000", "10.1.2.3"},
      {"[::1]:9000", "::1"},
      {"::1", "::1"},
      {"10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    auth->contexts.clear();
    ProduceRequest req = Request({{"orders", {{0, OneRecord()}}}});
    req.ConnectionRemoteAddress = c.first;
    ASSERT_FALSE(Run(req).Error);
    ASSERT_EQ(auth->contexts.size(), 1u);
    EXPECT_EQ(auth->contexts[0].ClientAddress, c.second);
  }
}

TEST_F(ProduceTest, MetadataFailures) {
  ExpectError(Request({{"orders", {{0, OneRecord()}}}, {"nope", {{0, OneRecord()}}}}), 17,
              "topic:nope does not exist");
  topics->fail = core::Error("control plane down");
  ExpectError(Request({{"orders", {{0, OneRecord()}}}}), 56,
              "error getting metadata cache entry for topic:orders err:control plane down");
  EXPECT_TRUE(batcher->submissions.empty());
}

TEST_F(ProduceTest, BadBatchesAreRefusedBeforeSubmission) {
  std::string good = OneRecord();
  std::string bad_crc = good;
  bad_crc.back() ^= 0x01;
  std::string two_batches = good + good;
  std::string short_header = good.substr(0, 40);
  std::string cut = good.substr(0, good.size() - 1);
  // Claims three records, holds one.
  std::string claims_more = good;
  fakes::PutBE(claims_more, 57, 3, 4);
  fakes::FixBatch(claims_more);
  // A record whose length prefix announces 40,000,000 bytes.
  std::string huge = good.substr(0, kafkaproto::kRecordBatchOverhead);
  kafkaproto::RecordBatch dummy;
  zolvane::kbin::AppendVarint(huge, 40'000'000);
  huge += "xxxxxxxxxx";
  fakes::PutBE(huge, 57, 1, 4);
  fakes::FixBatch(huge);
  std::string bad_gzip = good.substr(0, kafkaproto::kRecordBatchOverhead) + "not gzip at all";
  fakes::PutBE(bad_gzip, 21, 1, 2);
  fakes::FixBatch(bad_gzip);
  std::string codec6 = good;
  fakes::PutBE(codec6, 21, 6, 2);
  fakes::FixBatch(codec6);
  std::string zstd = Batch({fakes::Rec("k", "v")}, {.codec = 4});
  std::string garbage_record = good.substr(0, kafkaproto::kRecordBatchOverhead) +
                               std::string("\x0e\xff\xff\xff\xff\xff\xff", 7);
  fakes::FixBatch(garbage_record);
  std::string no_records = good.substr(0, kafkaproto::kRecordBatchOverhead);
  fakes::PutBE(no_records, 57, 0, 4);
  fakes::FixBatch(no_records);

  struct Case {
    const char* name;
    std::string batch;
    int16_t version;
    int16_t code;
    std::string text;
  };
  const Case cases[] = {
      {"bad crc", bad_crc, 9, 2, "record is corrupt (stored crc = "},
      {"two batches", two_batches, 9, 2, "for topic:orders partition:1"},
      {"short header", short_header, 9, 87, "error decoding batch for topic:orders partition:1"},
      {"cut records", cut, 9, 87, "error decoding batch for topic:orders partition:1"},
      {"claims more records", claims_more, 9, 87,
       "error decoding batch records with compression-codec none for topic:orders partition:1 "
       "err:record batch claims 3 records but holds 1"},
      {"record too large", huge, 9, 10, "maximum:32000000B, actual:40000004B"},
      {"bad gzip", bad_gzip, 9, 87, "error decompressing with compression codec gzip"},
      {"codec 6 on v7", codec6, 7, 87,
       "error extracting compression type: unknown compression type"},
      {"codec 6 on v3", codec6, 3, 87, "Kafka Error 76"},
      {"zstd on v3", zstd, 3, 87,
       "produce requests with version 3 are not allowed to use ZStandard compression"},
      {"unreadable record", garbage_record, 9, 87, "error decoding batch records with"},
      {"no records on v3", no_records, 3, 87,
       "produce requests with version 3 must have at least one record batch per partition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Request({{"orders", {{0, OneRecord()}, {1, c.batch}}}}, 1, c.version), c.code,
                c.text);
  }
  EXPECT_TRUE(batcher->submissions.empty());

  // zstd is allowed from version 7.
  ProduceResult ok = Run(Request({{"orders", {{0, zstd}}}}, 1, 7));
  EXPECT_FALSE(ok.Error);
}

TEST_F(ProduceTest, EveryCorruptedByteIsRefusedAndNothingCrashes) {
  std::vector<kafkaproto::RecordHeader> hdrs{{"h", std::string_view("v")}};
  std::vector<std::string> originals;
  for (uint8_t codec : {0, 1, 2, 3, 4}) {
    originals.push_back(Batch({fakes::Rec("key", "value", 0, hdrs), fakes::Rec(std::nullopt, "x")},
                              {.codec = codec}));
  }
  std::mt19937 rng(20261219);
  for (bool crc : {true, false}) {
    config.DisableProduceCRCCheck = !crc;
    Rebuild();
    for (const std::string& original : originals) {
      for (size_t pos = 0; pos < original.size(); ++pos) {
        std::string b = original;
        b[pos] = static_cast<char>(b[pos] ^ (1 + rng() % 255));
        batcher->submissions.clear();
        ProduceResult r = Run(Request({{"orders", {{0, b}}}}));
        ASSERT_NE(r.Error.has_value(), r.Response != nullptr);
        if (crc) {
          // Bytes 0-7 (base offset) and 12-15 (leader epoch) are not covered by the CRC and not
          // read; any other change is caught.
          if (pos < 8 || (pos >= 12 && pos < 16)) continue;
          ASSERT_TRUE(r.Error.has_value()) << "byte " << pos;
          EXPECT_TRUE(r.Error->Code() == 2 || r.Error->Code() == 87) << r.Error->Error();
          EXPECT_TRUE(batcher->submissions.empty());
        } else if (r.Response) {
          ASSERT_EQ(batcher->submissions.size(), 1u);
          // A lowered record count stores fewer records; never more than the batch holds.
          EXPECT_LE(batcher->submissions[0].Records.size(), 2u);
        }
      }
    }
  }
}

TEST_F(ProduceTest, CrcCheckCanBeSwitchedOff) {
  config.DisableProduceCRCCheck = true;
  Rebuild();
  std::string good = OneRecord();
  std::string bad_crc = good;
  fakes::PutBE(bad_crc, 17, 12345, 4);
  ProduceResult r = Run(Request({{"orders", {{0, bad_crc}, {1, good}}}}));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  ASSERT_EQ(batcher->submissions[0].Records.size(), 2u);
}

// Records a partition carries beyond what its batch header accounts for would be acknowledged
// without being stored: the request is refused instead, whether or not the CRC is checked.
TEST_F(ProduceTest, RecordsThePartitionCarriesButTheBatchDoesNotCountAreRefused) {
  const std::vector<kafkaproto::Record> three{fakes::Rec("a", "1"), fakes::Rec("b", "2"),
                                              fakes::Rec("c", "3")};
  // The batch holds three records but its header counts two (length and CRC made to match).
  auto undercounted = [&](uint8_t codec) {
    std::string b = Batch(three, {.codec = codec});
    fakes::PutBE(b, 57, 2, 4);
    fakes::FixBatch(b);
    return b;
  };
  struct Case {
    const char* name;
    bool crc;
    std::string records;
    int16_t code;
  };
  const Case cases[] = {
      // With the CRC checked, the second batch already breaks the first one's checksum.
      {"second batch, crc checked", true, OneRecord() + Batch({fakes::Rec("second", "x")}), 2},
      {"second batch, crc off", false, OneRecord() + Batch({fakes::Rec("second", "x")}), 87},
      {"undercounted batch, crc checked", true, undercounted(0), 87},
      {"undercounted batch, crc off", false, undercounted(0), 87},
      {"undercounted gzip batch", true, undercounted(1), 87},
      {"undercounted lz4 batch, crc off", false, undercounted(3), 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.DisableProduceCRCCheck = !c.crc;
    Rebuild();
    batcher->submissions.clear();
    ProduceResult r = Run(Request({{"orders", {{0, OneRecord()}, {1, c.records}}}}));
    ASSERT_TRUE(r.Error.has_value()) << "acknowledged while records were left out";
    EXPECT_EQ(r.Error->Code(), c.code) << r.Error->Error();
    EXPECT_TRUE(batcher->submissions.empty());
  }
}

TEST_F(ProduceTest, PartitionNamedTwiceIsRefused) {
  ExpectError(Request({{"orders", {{0, OneRecord()}, {1, OneRecord()}, {0, OneRecord()}}}}), 42,
              "topic:orders partition:0 appears more than once in the request");
  ExpectError(Request({{"orders", {{0, OneRecord()}}}, {"orders", {{0, OneRecord()}}}}), 42,
              "appears more than once");
  EXPECT_TRUE(batcher->submissions.empty());
  // The same partition index in two topics is fine.
  EXPECT_FALSE(Run(Request({{"orders", {{0, OneRecord()}}}, {"users", {{0, OneRecord()}}}})).Error);
}

// A request may name a topic of 32 KiB with thousands of partitions: checking, storing and
// answering them copies the name once for the topic, not once or several times for each
// partition (64 MiB for the checks alone here, from a request of 64 KiB, and 320 MiB more for
// the records and the answer). Without records the request is refused right after the checks.
TEST_F(ProduceTest, ALongTopicNameIsNotCopiedForEachPartition) {
  for (bool records : {false, true}) {
    SCOPED_TRACE(records ? "one record a partition" : "no records");
    Topic t{std::string(32767, 't'), {}};
    for (int32_t i = 0; i < 2000; ++i) t.parts.push_back({i, records ? OneRecord() : ""});
    topics->Add(t.name, 99, 2000);
    ProduceRequest req = Request({t});
    size_t allocated = 0;
    ProduceResult r = [&] {
      vt::core::testing::AllocationCounter counter;
      ProduceResult out = Run(req);
      allocated = counter.Bytes();
      return out;
    }();
    if (records) {
      ASSERT_FALSE(r.Error) << r.Error->Code();
      const auto& parts = Resp(r).Responses.at(0).PartitionResponses;
      ASSERT_EQ(parts.size(), 2000u);
      EXPECT_EQ(parts[1999].ErrorCode, 0);
    } else {
      ASSERT_TRUE(r.Error);
      EXPECT_EQ(r.Error->Code(), 87);
    }
    EXPECT_LT(allocated, size_t{16} << 20);
  }
}

TEST_F(ProduceTest, APartitionTheTopicLacksIsRefusedBeforeSubmissionAfterOneReload) {
  // "users" has partitions 0 and 1; the whole request is refused and nothing is submitted.
  ExpectError(Request({{"orders", {{0, OneRecord()}}}, {"users", {{2, OneRecord()}}}}), 3,
              "topic:users partition:2 does not exist");
  EXPECT_TRUE(batcher->submissions.empty());
  EXPECT_EQ(topics->deleted, std::vector<cache::Token>{120});
  ExpectError(Request({{"users", {{-2, OneRecord()}}}}), 3, "topic:users partition:-2");
  EXPECT_TRUE(batcher->submissions.empty());

  // A description cached before a partition was added is reloaded once, and the records go to
  // the new partition.
  topics->on_delete = [this] { topics->Add("users", 12, 3); };
  ProduceResult r = Run(Request({{"users", {{2, OneRecord()}}}}));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  ASSERT_EQ(batcher->submissions.size(), 1u);
  ASSERT_EQ(batcher->submissions[0].Records.size(), 1u);
  EXPECT_EQ(batcher->submissions[0].Records[0].ShardID, 2u);
}

TEST_F(ProduceTest, OutcomesMapToPartitionErrors) {
  struct Case {
    int32_t outcome;
    int16_t code;
    int64_t base, log_append, log_start;
  };
  // "orders" keeps create times, so even a success names no append time.
  const Case cases[] = {
      {1, 0, 101, -1, 7},
      {2, 46, 101, -1, 7},
      {3, 56, 0, -1, -1},
      {4, 45, 0, -1, -1},
      {5, 90, 0, -1, -1},
      {6, 59, 0, -1, -1},
      {7, 47, 0, -1, -1},
      {8, 3, 0, -1, -1},
      // An ordinary produce to a partition that takes only offset-preserving writes.
      {10, 42, 0, -1, -1},
  };
  auto invariants = std::make_shared<InvariantCounter>();
  xerrors::SetMetricsClientForInvariants(invariants);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    topics->deleted.clear();
    batcher->next = 100;
    // The first partition always succeeds; the second (two records) gets the outcome.
    batcher->outcome = [&](const stream::segment::Record& r, size_t) {
      return r.ShardID == 1 ? c.outcome : 1;
    };
    ProduceResult r = Run(Request({{"orders",
                                    {{0, OneRecord()},
                                     {1, Batch({fakes::Rec("a", "b"), fakes::Rec("c", "d")})},
                                     {2, OneRecord()}}}}));
    ASSERT_FALSE(r.Error) << r.Error->Error();
    const auto& ps = Resp(r).Responses[0].PartitionResponses;
    EXPECT_EQ(ps[0].ErrorCode, 0);
    EXPECT_EQ(ps[1].ErrorCode, c.code);
    EXPECT_EQ(ps[1].BaseOffset, c.base);
    EXPECT_EQ(ps[1].LogAppendTimeMs, c.log_append);
    EXPECT_EQ(ps[1].LogStartOffset, c.log_start);
    EXPECT_FALSE(ps[1].ErrorMessage.has_value());
    EXPECT_EQ(ps[2].BaseOffset, 103);  // the walk advanced by the partition's two records
    EXPECT_EQ(topics->deleted.size(), c.outcome == 8 ? 1u : 0u);
    if (c.outcome == 8) {
      EXPECT_EQ(topics->deleted[0], 110);
    }
  }
  EXPECT_EQ(metrics->Get("c|agent_produce_outcome|outcome:out_of_sequence_soft"), 1);
  EXPECT_EQ(invariants->counted.load(), 0) << "an expected refusal is no invariant violation";

  for (int32_t bad : {0, 9, 77}) {
    batcher->outcome = [bad](const stream::segment::Record&, size_t) { return bad; };
    ExpectError(Request({{"orders", {{0, OneRecord()}}}}), 42, "invalid batch outcome: ");
  }
  EXPECT_EQ(invariants->counted.load(), 3);
  xerrors::SetMetricsClientForInvariants(nullptr);
}

TEST_F(ProduceTest, SubmissionFailures) {
  batcher->fail = core::Error("submit failed, err: context deadline exceeded");
  ExpectError(Request({{"orders", {{0, OneRecord()}}}}), 56,
              "error submitting batch: submit failed, err: context deadline exceeded: 0s");
  batcher->fail = {};

  struct Case {
    const char* name;
    std::function<void(SubmitResult&)> mangle;
    int16_t code;
    std::string text;
  };
  const Case cases[] = {
      {"no offsets", [](SubmitResult& r) { r = SubmitResult{}; }, 56,
       "returned empty offsets but not error"},
      {"fewer offsets", [](SubmitResult& r) { r.Offsets.pop_back(); }, 56,
       "returned different number of offsets(1) to the number of submitted records(2)"},
      {"fewer first offsets", [](SubmitResult& r) { r.FirstOffsets.pop_back(); }, 56,
       "returned different number of offsets(2) and first-offsets(1)"},
      {"fewer outcomes", [](SubmitResult& r) { r.Outcomes.pop_back(); }, 8, "Kafka Error 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batcher->mangle = c.mangle;
    ExpectError(Request({{"orders", {{0, OneRecord()}, {1, OneRecord()}}}}), c.code, c.text);
  }
}

TEST_F(ProduceTest, LogAppendTimeReplacesBatchTimestamps) {
  topics->Add("appended", 13, 1, streampb::LOG_APPEND_TIME);
  // A small zstd batch whose records decompress past this is decoded again on the decode pool.
  config.InlineDecodeBytes = 1024;
  Rebuild();
  core::WallTime wall = clock.WallNow();
  wall = core::WallTime(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()));
  struct Case {
    const char* topic;
    int64_t first_ts;
    bool want_wall;
    bool moved_to_pool;
  };
  const Case cases[] = {
      {"orders", 0, true, false},
      {"orders", -1, true, false},
      {"orders", 1'600'000'000'000, false, false},
      {"appended", 1'600'000'000'000, true, false},
      {"orders", 0, true, true},
      {"orders", 1'600'000'000'000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + std::to_string(c.first_ts) +
                 (c.moved_to_pool ? " moved to the pool" : ""));
    batcher->submissions.clear();
    const std::string big(4096, 'z');
    std::string batch = c.moved_to_pool ? Batch({fakes::Rec("a", big, 0), fakes::Rec("b", big, 30)},
                                                {.codec = 4, .first_timestamp = c.first_ts})
                                        : Batch({fakes::Rec("a", "1", 0), fakes::Rec("b", "2", 30)},
                                                {.first_timestamp = c.first_ts});
    if (c.moved_to_pool) {
      ASSERT_LT(batch.size(), config.InlineDecodeBytes);
    }
    ProduceResult r = Run(Request({{c.topic, {{0, batch}}}}));
    ASSERT_FALSE(r.Error) << r.Error->Error();
    const auto& recs = batcher->submissions[0].Records;
    if (c.want_wall) {
      EXPECT_EQ(recs[0].Timestamp, wall);
      EXPECT_EQ(recs[1].Timestamp, wall);
    } else {
      EXPECT_EQ(recs[1].Timestamp, core::WallTime(std::chrono::milliseconds(c.first_ts + 30)));
    }
    const bool appended = std::string(c.topic) == "appended";
    EXPECT_EQ(recs[0].TimestampType,
              appended ? segmentpb::LOG_APPEND_TIME : segmentpb::CREATE_TIME);
    // The answer names the append time only for a LogAppendTime topic.
    const auto& p = Resp(r).Responses[0].PartitionResponses[0];
    EXPECT_EQ(
        p.LogAppendTimeMs,
        appended
            ? std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count()
            : -1);
  }
}

TEST_F(ProduceTest, TenantGuardsStampTheVirtualCluster) {
  config.EnableTenantSafetyGuardsAtProduce = true;
  Rebuild();
  std::vector<kafkaproto::RecordHeader> hdrs{{"a", std::string_view("1")},
                                             {"b", std::string_view("2")}};
  ProduceResult r = Run(Request({{"orders", {{0, Batch({fakes::Rec("k", "v", 0, hdrs)})}}}}));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  const auto& rec = batcher->submissions[0].Records[0];
  ASSERT_EQ(rec.Headers.size(), 3u);
  EXPECT_EQ(rec.Headers[2].Key, "__vl_vcid");
  auto fast = ids::VirtualClusterID(kVCI).GetFastClusterID();
  ASSERT_TRUE(fast.ok());
  std::string want(fast.value().bytes.begin(), fast.value().bytes.end());
  EXPECT_EQ(rec.Headers[2].Value, want);
  ASSERT_TRUE(rec.VirtualClusterID.has_value());
  EXPECT_EQ(std::string(rec.VirtualClusterID->begin(), rec.VirtualClusterID->end()), want);

  ProduceRequest no_vci = Request({{"orders", {{0, OneRecord()}}}});
  no_vci.VirtualClusterID.reset();
  ExpectError(no_vci, 56, "invalid request");

  // A client's own header of that name would be read back before the stamp and fail every
  // guarded read of the partition: the record is refused and nothing is stored.
  const size_t before = batcher->submissions.size();
  std::vector<kafkaproto::RecordHeader> forged{{"__vl_vcid", std::string_view("0123456789abcdef")}};
  ExpectError(Request({{"orders", {{0, Batch({fakes::Rec("k", "v", 0, forged)})}}}}), 87,
              "record header __vl_vcid is reserved");
  EXPECT_EQ(batcher->submissions.size(), before);
}

TEST_F(ProduceTest, NullKeyOnCompactedTopicIsRefused) {
  topics->Add("compacted", 14, 1, streampb::CREATE_TIME, [](streampb::StreamConfiguration& c) {
    streampb::ConfigurationValue v;
    v.set_value_type(streampb::ConfigurationValue::STRING);
    v.set_string_value("compact,delete");
    (*c.mutable_configuration())[4] = v;
  });
  ExpectError(Request({{"compacted", {{0, Batch({fakes::Rec(std::nullopt, "v")})}}}}), 42,
              "Compacted topic cannot accept message without key in topic partition compacted-0");
  EXPECT_FALSE(Run(Request({{"compacted", {{0, Batch({fakes::Rec("", "v")})}}}})).Error);
}

TEST_F(ProduceTest, PartitionMinusOneSpreadsRecordsOverTheShards) {
  std::vector<kafkaproto::Record> recs;
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) keys.push_back("k" + std::to_string(i));
  for (const auto& k : keys) recs.push_back(fakes::Rec(k, "v"));
  ProduceResult r = Run(Request({{"orders", {{-1, Batch(recs)}}}}));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  std::set<uint32_t> shards;
  for (const auto& rec : batcher->submissions[0].Records) {
    EXPECT_LT(rec.ShardID, 3u);
    shards.insert(rec.ShardID);
  }
  EXPECT_GT(shards.size(), 1u);
  EXPECT_EQ(Resp(r).Responses[0].PartitionResponses[0].Index, -1);
  EXPECT_EQ(Resp(r).Responses[0].PartitionResponses[0].BaseOffset, 100);
}

TEST_F(ProduceTest, SchemaChecks) {
  auto enable = [](bool warning_only_set, bool warning_only) {
    return [=](streampb::StreamConfiguration& c) {
      streampb::ConfigurationValue on;
      on.set_value_type(streampb::ConfigurationValue::BOOL);
      on.set_bool_value(true);
      (*c.mutable_configuration())[6] = on;
      (*c.mutable_configuration())[8] = on;
      if (warning_only_set) {
        streampb::ConfigurationValue w;
        w.set_value_type(streampb::ConfigurationValue::BOOL);
        w.set_bool_value(warning_only);
        (*c.mutable_configuration())[10] = w;
      }
    };
  };
  topics->Add("lenient", 15, 1, streampb::CREATE_TIME, enable(false, false));
  topics->Add("strict", 16, 1, streampb::CREATE_TIME, enable(true, false));

  // Warning-only by default: invalid records are stored and counted once per batch.
  std::string batch =
      Batch({fakes::Rec("ok", "bad1"), fakes::Rec(std::nullopt, "fine"), fakes::Rec("ok", "bad3")});
  ProduceResult r = Run(Request({{"lenient", {{0, batch}}}}));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  EXPECT_EQ(batcher->submissions[0].Records.size(), 3u);
  EXPECT_EQ(cheap->Get("schema_registry_validation_invalid_record|reason:invalid record"), 1);
  // The check stopped at the first invalid value.
  EXPECT_EQ(schemas->calls, (std::vector<std::string>{"key:ok", "value:bad1"}));

  ExpectError(Request({{"strict", {{0, batch}}}}), 87, "invalid record for topic strict");
  schemas->calls.clear();
  EXPECT_FALSE(Run(Request({{"strict", {{0, Batch({fakes::Rec(std::nullopt, "good")})}}}})).Error);
  EXPECT_EQ(schemas->calls, (std::vector<std::string>{"value:good"}));  // null key not checked
  ExpectError(Request({{"strict", {{0, Batch({fakes::Rec("k", "boom")})}}}}), 32764,
              "unexpected error when validating records against schema registry for topic "
              "strict. Err: registry unreachable");

  // Without a registry every produce to a topic that asks for validation gets the schema error,
  // warning-only or not, and nothing is stored; even with invariants stopping the process, a
  // topic setting cannot stop the agent.
  schemas = nullptr;
  Rebuild();
  logging::SetPanicOnInvariantForTesting(true);
  size_t stored = batcher->submissions.size();
  for (const char* t : {"strict", "lenient"}) {
    ExpectError(Request({{t, {{0, OneRecord()}}}}), 32764,
                std::string("schema validation is on for topic ") + t +
                    " but no schema registry is configured");
  }
  EXPECT_EQ(batcher->submissions.size(), stored);
  logging::SetPanicOnInvariantForTesting(false);
  // Topics without validation never need a validator.
  EXPECT_FALSE(Run(Request({{"orders", {{0, OneRecord()}}}})).Error);
}

TEST_F(ProduceTest, EmptyRequests) {
  ProduceResult r = Run(Request({}));
  ASSERT_FALSE(r.Error);
  EXPECT_TRUE(Resp(r).Responses.empty());
  // An authorized topic without partitions is listed with no partitions.
  r = Run(Request({{"orders", {}}}));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  ASSERT_EQ(Resp(r).Responses.size(), 1u);
  EXPECT_TRUE(Resp(r).Responses[0].PartitionResponses.empty());
  EXPECT_TRUE(batcher->submissions.empty());
  // A version-2 batch may hold no records; with nothing else to submit it is a fault.
  std::string empty = OneRecord().substr(0, kafkaproto::kRecordBatchOverhead);
  fakes::PutBE(empty, 57, 0, 4);
  fakes::FixBatch(empty);
  ExpectError(Request({{"orders", {{0, empty}}}}, 1, 2), 56,
              "no records to submit; however, not all topics are unauthorized. "
              "Unauthorized topics: map[]");
  // Beside a partition with records it is answered without reading an outcome.
  r = Run(Request({{"orders", {{0, OneRecord()}, {1, empty}}}}, 1, 2));
  ASSERT_FALSE(r.Error) << r.Error->Error();
  EXPECT_EQ(Resp(r).Responses[0].PartitionResponses[1].ErrorCode, 0);
  EXPECT_EQ(Resp(r).Responses[0].PartitionResponses[1].BaseOffset, -1);
}

TEST_F(ProduceTest, ScopeWithoutMetricsClients) {
  scope = instrumentation::Scope(logging::Logger(), nullptr, nullptr);
  batcher->outcome = [](const stream::segment::Record&, size_t) {
    return streampb::OUTCOME_OUT_OF_SEQUENCE_SOFT;
  };
  ProduceResult r = Run(Request({{"orders", {{0, OneRecord()}}}}));
  ASSERT_FALSE(r.Error);
  EXPECT_EQ(Resp(r).Responses[0].PartitionResponses[0].ErrorCode, 56);
  batcher->backpressure_source = 2;
  ExpectError(Request({{"orders", {{0, OneRecord()}}}}), 89, "records");
}

TEST_F(ProduceTest, HighCardinalityMetricsArePerTopic) {
  config.EnableHighCardinalityMetrics = true;
  Rebuild();
  ASSERT_FALSE(Run(Request({{"orders", {{0, OneRecord()}}}, {"users", {{0, OneRecord()}}}})).Error);
  EXPECT_GT(metrics->Get("c|agent_kafka_produce_uncompressed_bytes_counter|topic:orders"), 0);
  EXPECT_GT(metrics->Get("c|agent_kafka_produce_compressed_bytes_counter|topic:users"), 0);
  EXPECT_EQ(metrics->Count("c|agent_kafka_produce_uncompressed_bytes_counter|"), 0u);
}

TEST_F(ProduceTest, InjectedFaultFailsBeforeSubmission) {
  auto scenario = std::make_shared<chaos::Scenario>();
  scenario->Faults[std::string(chaos::FaultKafkaProduce)] = chaos::Fault{1.0, {}};
  chaos::SetEnabledForTest(true);
  chaos::ActivateScenario(scenario);
  ProduceResult r = Run(Request({{"orders", {{0, OneRecord()}}}}));
  chaos::DeactivateScenario();
  chaos::SetEnabledForTest(false);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code(), 56);
  EXPECT_EQ(r.Error->SubError(), "chaos failure");
  EXPECT_TRUE(batcher->submissions.empty());
}

// A request decoded while the connection's earlier Produce requests still hand over their records
// submits only after them; if they never do within its time-out, it fails without submitting.
TEST_F(ProduceTest, RecordsAreSubmittedOnlyAfterTheConnectionsEarlierRequests) {
  core::Event earlier;
  core::Context ctx =
      core::WithValue(core::Context::Background(), server::PriorProduceHandoverKey, earlier);
  ProduceRequest req = Request({{"orders", {{0, OneRecord()}}}});
  // Checked as the batcher takes the records, whenever that happens.
  std::atomic<bool> submitted_before_handover{false};
  batcher->outcome = [&](const stream::segment::Record&, size_t) {
    if (!earlier.IsSet()) submitted_before_handover = true;
    return streampb::OUTCOME_SUCCESS;
  };
  std::future<ProduceResult> waiting = std::async(std::launch::async, [&] {
    return core::RunSync(handler->HandleProduce(ctx, scope, std::nullopt, req));
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  for (int i = 0; i < 2000; ++i) {
    std::lock_guard lock(topics->mu);
    if (topics->gets > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  earlier.Set();
  ProduceResult r = waiting.get();
  ASSERT_FALSE(r.Error) << r.Error->Error();
  EXPECT_EQ(batcher->submissions.size(), 1u);
  EXPECT_FALSE(submitted_before_handover.load());

  core::Event never;
  core::Context stuck =
      core::WithValue(core::Context::Background(), server::PriorProduceHandoverKey, never);
  std::future<ProduceResult> timed_out = std::async(std::launch::async, [&] {
    return core::RunSync(handler->HandleProduce(stuck, scope, std::nullopt, req));
  });
  // The request's own time-out (5 s) is the only way out.
  for (int i = 0; i < 2000 && clock.PendingTimers() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock.Advance(std::chrono::seconds(6));
  r = timed_out.get();
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code(), 56);
  EXPECT_NE(r.Error->Error().find("earlier produce requests"), std::string::npos)
      << r.Error->Error();
  EXPECT_EQ(batcher->submissions.size(), 1u);
}

// What one request's records take once decompressed and decoded is bounded for the request as a
// whole: many small zstd bombs, each harmless alone, are refused together, and so is a batch of
// more tiny records than the request has room for.
TEST_F(ProduceTest, DecodedBytesAreBoundedPerRequest) {
  topics->Add("wide", 13, 16);
  config.MaxDecodedRequestBytes = 4 << 20;
  Rebuild();
  // One MiB of one byte repeated: a zstd batch of a few hundred bytes.
  std::string bomb = Batch({fakes::Rec("k", std::string(1 << 20, 'z'))}, {.codec = 4});
  ASSERT_LT(bomb.size(), 4096u);
  std::vector<Part> parts;
  for (int p = 0; p < 2; ++p) parts.push_back({p, bomb});
  EXPECT_FALSE(Run(Request({{"wide", parts}})).Error);  // 2 MiB: within the bound
  for (int p = 2; p < 8; ++p) parts.push_back({p, bomb});
  const size_t submitted = batcher->submissions.size();
  ExpectError(Request({{"wide", parts}}), 87,
              "the request's records decompress to more than 4194304 bytes");
  EXPECT_EQ(batcher->submissions.size(), submitted);

  // Uncompressed tiny records: 4 MiB of room holds fewer than 4 MiB / 7 of them.
  std::vector<kafkaproto::Record> tiny(40000, fakes::Rec("", ""));
  for (auto& r : tiny) r.key.reset();
  ExpectError(Request({{"wide", {{0, Batch(tiny)}}}}), 87,
              "the request's records take more than 4194304 bytes once decoded");
  std::vector<kafkaproto::Record> few(1000, fakes::Rec("k", "v"));
  EXPECT_FALSE(Run(Request({{"wide", {{0, Batch(few)}}}})).Error);

  // Headers: two bytes each on the wire (empty key, null value), far more once decoded and
  // copied into the records. 50000 of them do not fit in 4 MiB; 1000 do.
  auto with_headers = [](size_t n) {
    std::vector<kafkaproto::RecordHeader> hdrs(n, {"", std::nullopt});
    return fakes::MakeBatch({fakes::Rec("k", "v", 0, hdrs)}, {.codec = 1});
  };
  const size_t before = batcher->submissions.size();
  ExpectError(Request({{"wide", {{0, with_headers(50000)}}}}), 87,
              "the request's records take more than 4194304 bytes once decoded");
  EXPECT_EQ(batcher->submissions.size(), before);
  ProduceResult fits = Run(Request({{"wide", {{0, with_headers(1000)}}}}));
  ASSERT_FALSE(fits.Error) << fits.Error->Error();
  EXPECT_EQ(batcher->submissions.back().Records[0].Headers.size(), 1000u);
}

// Each topic is authorized once per request, however many of its partitions the request lists
// and however often it names the topic.
TEST_F(ProduceTest, EachTopicIsAuthorizedOnce) {
  const size_t before = auth->ops.size();
  ASSERT_FALSE(Run(Request({{"orders", {{0, OneRecord()}, {1, OneRecord()}}},
                            {"users", {{0, OneRecord()}}},
                            {"orders", {{2, OneRecord()}}}}))
                   .Error);
  EXPECT_EQ(auth->ops.size() - before, 2u);
}

TEST_F(ProduceTest, OnlyProduceRequestsAreTakenOver) {
  protocol::KafkaClientRequest<kafkaproto::Request> generic;
  generic.Request = Request({}).Request;
  generic.ClientID = "c1";
  auto p = AsProduceRequest(generic);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ClientID, "c1");
  generic.Request = nullptr;
  EXPECT_FALSE(AsProduceRequest(generic).has_value());
}

TEST(ProduceResourcesTest, ResetGivesAFreshSubmission) {
  ProduceResources res;
  res.srb.Records.emplace_back();
  res.srb.MetadataCacheTokens[1] = 2;
  res.numRecordsPerPartition[{"t", 0}] = 3;
  res.unauthorizedTopics.insert("x");
  res.successfulCompressedBytesTotal = 9;
  res.topicRecords.emplace_back();
  res.headers.Prepare(4);
  SubmitBatch held = std::move(res.srb);  // as if the batcher still held it
  res.Reset();
  EXPECT_TRUE(res.srb.Records.empty());
  EXPECT_TRUE(res.srb.MetadataCacheTokens.empty());
  EXPECT_TRUE(res.numRecordsPerPartition.empty());
  EXPECT_TRUE(res.unauthorizedTopics.empty());
  EXPECT_EQ(res.successfulCompressedBytesTotal, 0);
  EXPECT_TRUE(res.topicRecords.empty());
  EXPECT_EQ(res.headers.Prepared(), 0u);
  EXPECT_EQ(held.Records.size(), 1u);
}

}  // namespace
}  // namespace vt::kafka::agent::produce
