// Requests captured from kcat (librdkafka) against a recording broker answering from this codec:
// every request must decode and re-encode byte for byte, and the produced record batches must
// carry valid CRCs and decode (decompressed) to what was produced.

#include <gtest/gtest.h>

#include <set>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/messages.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"
#include "kafkaproto/testing/peer.h"

namespace kafkaproto {
namespace {

using testing::RecordingBroker;

// How the recording broker answers.
struct Scenario {
  // When not negative, limits the Produce versions advertised, which makes clients fall back to
  // older record formats.
  int16_t produce_cap = -1;
  // What Fetch answers with below the high watermark: a record batch with offsets 0 to hwm-1.
  std::string fetch_records;
  int64_t hwm = 0;
};

// Answers as a broker at `port` would.
std::unique_ptr<Response> Answer(const DecodedRequest& d, int port, const Scenario& sc) {
  const Request& req = *d.request;
  int16_t v = req.GetVersion();
  switch (req.Key()) {
    case ApiVersionsRequest::kKey: {
      auto r = std::make_unique<ApiVersionsResponse>();
      r->SetVersion(v);
      for (int16_t k : RequestKeys()) {
        auto m = NewRequest(k);
        r->ApiKeys.push_back({});
        r->ApiKeys.back().ApiKey = k;
        r->ApiKeys.back().MinVersion = m->MinVersion();
        r->ApiKeys.back().MaxVersion = m->MaxVersion();
        if (k == ProduceRequest::kKey && sc.produce_cap >= 0) {
          r->ApiKeys.back().MaxVersion = sc.produce_cap;
        }
      }
      return r;
    }
    case MetadataRequest::kKey: {
      auto r = std::make_unique<MetadataResponse>();
      r->SetVersion(v);
      auto& b = r->Brokers.emplace_back();
      b.NodeId = 1;
      b.Host = "127.0.0.1";
      b.Port = port;
      r->ClusterId = "golden-cluster";
      r->ControllerId = 1;
      auto& t = r->Topics.emplace_back();
      t.Name = "golden";
      auto& p = t.Partitions.emplace_back();
      p.PartitionIndex = 0;
      p.LeaderId = 1;
      p.LeaderEpoch = 0;
      p.ReplicaNodes = {1};
      p.IsrNodes = {1};
      return r;
    }
    case ProduceRequest::kKey: {
      const auto& p = static_cast<const ProduceRequest&>(req);
      if (p.Acks == 0) return nullptr;
      auto r = std::make_unique<ProduceResponse>();
      r->SetVersion(v);
      for (const auto& t : p.TopicData) {
        auto& rt = r->Responses.emplace_back();
        rt.Name = t.Name;
        for (const auto& part : t.PartitionData) {
          auto& rp = rt.PartitionResponses.emplace_back();
          rp.Index = part.Index;
        }
      }
      return r;
    }
    case FindCoordinatorRequest::kKey: {
      const auto& q = static_cast<const FindCoordinatorRequest&>(req);
      auto r = std::make_unique<FindCoordinatorResponse>();
      r->SetVersion(v);
      r->NodeId = 1;
      r->Host = "127.0.0.1";
      r->Port = port;
      for (const auto& key : q.CoordinatorKeys) {
        auto& c = r->Coordinators.emplace_back();
        c.Key = key;
        c.NodeId = 1;
        c.Host = "127.0.0.1";
        c.Port = port;
      }
      return r;
    }
    case JoinGroupRequest::kKey: {
      // The joining member becomes the group's only member and its leader at once.
      const auto& q = static_cast<const JoinGroupRequest&>(req);
      auto r = std::make_unique<JoinGroupResponse>();
      r->SetVersion(v);
      r->GenerationId = 1;
      r->ProtocolType = q.ProtocolType;
      if (!q.Protocols.empty()) r->ProtocolName = q.Protocols[0].Name;
      r->Leader = "member-1";
      r->MemberId = "member-1";
      auto& m = r->Members.emplace_back();
      m.MemberId = "member-1";
      if (!q.Protocols.empty()) m.Metadata = Bytes(std::string(q.Protocols[0].Metadata.view()));
      return r;
    }
    case SyncGroupRequest::kKey: {
      const auto& q = static_cast<const SyncGroupRequest&>(req);
      auto r = std::make_unique<SyncGroupResponse>();
      r->SetVersion(v);
      r->ProtocolType = q.ProtocolType;
      r->ProtocolName = q.ProtocolName;
      for (const auto& a : q.Assignments) {
        if (a.MemberId == "member-1") r->Assignment = Bytes(std::string(a.Assignment.view()));
      }
      return r;
    }
    case OffsetFetchRequest::kKey: {
      // No committed offsets: every asked partition at -1. (The grouped form of v8+ is not
      // needed by the clients tested here.)
      const auto& q = static_cast<const OffsetFetchRequest&>(req);
      auto r = std::make_unique<OffsetFetchResponse>();
      r->SetVersion(v);
      if (q.Topics) {
        for (const auto& t : *q.Topics) {
          auto& rt = r->Topics.emplace_back();
          rt.Name = t.Name;
          for (int32_t p : t.PartitionIndexes) {
            auto& rp = rt.Partitions.emplace_back();
            rp.PartitionIndex = p;
            rp.CommittedOffset = -1;
          }
        }
      }
      return r;
    }
    case ListOffsetsRequest::kKey: {
      const auto& q = static_cast<const ListOffsetsRequest&>(req);
      auto r = std::make_unique<ListOffsetsResponse>();
      r->SetVersion(v);
      for (const auto& t : q.Topics) {
        auto& rt = r->Topics.emplace_back();
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.PartitionIndex;
          rp.Offset = p.Timestamp == -1 ? sc.hwm : 0;  // -1 asks for the end, -2 the start
          rp.OldStyleOffsets = {rp.Offset};
          rp.Timestamp = -1;
        }
      }
      return r;
    }
    case FetchRequest::kKey: {
      const auto& q = static_cast<const FetchRequest&>(req);
      auto r = std::make_unique<FetchResponse>();
      r->SetVersion(v);
      for (const auto& t : q.Topics) {
        auto& rt = r->Responses.emplace_back();
        rt.Topic = t.Topic;
        rt.TopicId = t.TopicId;
        for (const auto& p : t.Partitions) {
          auto& rp = rt.Partitions.emplace_back();
          rp.PartitionIndex = p.Partition;
          rp.HighWatermark = sc.hwm;
          rp.LastStableOffset = sc.hwm;
          rp.LogStartOffset = 0;
          if (p.FetchOffset < sc.hwm) rp.Records = Bytes::View(sc.fetch_records);
        }
      }
      return r;
    }
    default:
      return req.ResponseKind();
  }
}

// Re-encodes a captured request from its decoded form.
std::string Reencode(const DecodedRequest& d) {
  std::string out;
  AppendRequestHeader(out, d.header.header, d.header.header_version);
  d.request->AppendTo(out);
  return out;
}

struct Produced {
  std::vector<std::string> values;
  std::set<int> magics;
};

// Every record value of a Produce request's record sets, batches and message sets alike.
void CollectValues(const ProduceRequest& p, Produced& out) {
  for (const auto& t : p.TopicData) {
    for (const auto& part : t.PartitionData) {
      if (!part.Records) continue;
      std::string_view recs = part.Records->view();
      RecordStorage st;
      if (recs.size() > 16 && recs[16] == 2) {
        auto batches = ParseRecordBatches(recs, false);
        ASSERT_TRUE(batches.ok()) << batches.error().message();
        for (const auto& b : *batches) {
          out.magics.insert(2);
          auto rs = DecodeRecords(b, st);
          ASSERT_TRUE(rs.ok()) << rs.error().message();
          for (const auto& r : *rs) out.values.emplace_back(r.value.value_or("<null>"));
        }
      } else {
        auto ms = DecodeMessageSet(recs, st, false);
        ASSERT_TRUE(ms.ok()) << ms.error().message();
        for (const auto& m : *ms) {
          out.magics.insert(m.magic);
          out.values.emplace_back(m.value.value_or("<null>"));
        }
      }
    }
  }
}

class KcatGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ProgramExists("kcat")) GTEST_SKIP() << "kcat is not installed";
  }

  // Runs kcat against a fresh recording broker and checks every captured request.
  std::vector<std::string> Run(std::vector<std::string> args, const std::string& input,
                               Produced* produced, const Scenario& sc = {},
                               std::string* out = nullptr,
                               std::vector<DecodedRequest>* captured = nullptr) {
    int port = 0;
    RecordingBroker broker([&port, &sc](const DecodedRequest& d) { return Answer(d, port, sc); });
    port = broker.port();
    std::vector<std::string> argv = {
        "kcat", "-b", "127.0.0.1:" + std::to_string(port), "-X", "broker.address.family=v4",
        "-m",   "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    int rc = testing::RunProgram(argv, input, 30000, out, &err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_TRUE(broker.Failures().empty()) << broker.Failures().front();
    std::vector<std::string> keys;
    for (const std::string& raw : broker.Requests()) {
      auto d = DecodeRequest(raw);
      if (!d.ok()) continue;
      keys.push_back(std::string(d->request->Name()) + " v" +
                     std::to_string(d->request->GetVersion()));
      EXPECT_EQ(Reencode(*d), raw) << keys.back() << " does not re-encode byte for byte";
      if (produced) {
        if (auto* p = dynamic_cast<const ProduceRequest*>(d->request.get())) {
          CollectValues(*p, *produced);
        }
      }
      if (captured) captured->push_back(std::move(*d));
    }
    return keys;
  }
};

bool Has(const std::vector<std::string>& keys, std::string_view prefix) {
  for (const auto& k : keys) {
    if (k.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(KcatGolden, MetadataListing) {
  auto keys = Run({"-L", "-t", "golden"}, "", nullptr);
  EXPECT_TRUE(Has(keys, "ApiVersions v3")) << ::testing::PrintToString(keys);
  EXPECT_TRUE(Has(keys, "Metadata ")) << ::testing::PrintToString(keys);
}

TEST_F(KcatGolden, ProduceEveryCodec) {
  for (std::string codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    Produced got;
    auto keys = Run({"-P", "-t", "golden", "-z", codec, "-K", ":", "-X", "linger.ms=0"},
                    "k1:first\nk2:second\nk3:third\n", &got);
    EXPECT_TRUE(Has(keys, "Produce ")) << ::testing::PrintToString(keys);
    EXPECT_EQ(got.values, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(got.magics, std::set<int>{2});
  }
}

TEST_F(KcatGolden, ProduceMessageSetsOfOldBrokers) {
  // Brokers that offer only Produce v0-v1 get magic 0 message sets, v2 magic 1; one that does not
  // answer ApiVersions at all is spoken to as the configured old version.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int16_t cap;
    int magic;
  } cases[] = {
      {"produce v1", {}, 1, 0},
      {"produce v2", {}, 2, 1},
      {"no ApiVersions",
       {"-X", "api.version.request=false", "-X", "broker.version.fallback=0.9.0"},
       -1,
       0},
  };
  for (const auto& c : cases) {
    for (std::string codec : {"none", "gzip", "snappy", "lz4"}) {
      if (c.magic == 0 && codec == "lz4") continue;  // LZ4 needs magic 1
      SCOPED_TRACE(std::string(c.name) + " " + codec);
      std::vector<std::string> args = {"-P", "-t", "golden", "-z", codec, "-X", "linger.ms=0"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Produced got;
      Scenario sc;
      sc.produce_cap = c.cap;
      auto keys = Run(args, "alpha\nbeta\n", &got, sc);
      EXPECT_TRUE(Has(keys, "Produce ")) << ::testing::PrintToString(keys);
      EXPECT_EQ(got.values, (std::vector<std::string>{"alpha", "beta"}));
      EXPECT_EQ(got.magics, std::set<int>{c.magic});
    }
  }
}

TEST_F(KcatGolden, ConsumeBatchesOfEveryCodec) {
  // kcat reads record batches this codec wrote, in every codec, checking their CRCs.
  for (uint8_t codec : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(int(codec));
    std::vector<Record> recs(3);
    const char* values[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
      recs[i].offset_delta = i;
      recs[i].timestamp_delta = i;
      recs[i].key = "k";
      recs[i].value = values[i];
    }
    RecordBatch h;
    h.attributes = codec;
    h.last_offset_delta = 2;
    h.base_timestamp = 1700000000000;
    h.max_timestamp = 1700000000002;
    h.partition_leader_epoch = 0;
    Scenario sc;
    sc.hwm = 3;
    ASSERT_FALSE(AppendRecordBatch(sc.fetch_records, h, recs));
    std::string out;
    auto keys = Run({"-C", "-t", "golden", "-p", "0", "-o", "beginning", "-e", "-f", "%o:%s\n",
                     "-X", "check.crcs=true"},
                    "", nullptr, sc, &out);
    EXPECT_EQ(out, "0:one\n1:two\n2:three\n") << ::testing::PrintToString(keys);
    EXPECT_TRUE(Has(keys, "Fetch ")) << ::testing::PrintToString(keys);
    EXPECT_TRUE(Has(keys, "ListOffsets ")) << ::testing::PrintToString(keys);
  }
}

TEST_F(KcatGolden, GroupMemberData) {
  // A group consumer's subscription (JoinGroup) and the assignment it computes as leader
  // (SyncGroup) are consumer-protocol data that must decode and re-encode byte for byte. kcat
  // leaves at the partition's end.
  for (std::string strategy : {"range", "roundrobin", "cooperative-sticky"}) {
    SCOPED_TRACE(strategy);
    std::vector<DecodedRequest> captured;
    auto keys = Run(
        {"-G", "golden-group", "golden", "-e", "-X", "partition.assignment.strategy=" + strategy},
        "", nullptr, Scenario{}, nullptr, &captured);
    bool joined = false, synced = false;
    for (const auto& d : captured) {
      if (auto* j = dynamic_cast<const JoinGroupRequest*>(d.request.get())) {
        ASSERT_FALSE(j->Protocols.empty());
        EXPECT_EQ(j->Protocols[0].Name, strategy);
        auto sub = DecodeSubscription(j->Protocols[0].Metadata.view());
        ASSERT_TRUE(sub.ok()) << sub.error().message();
        EXPECT_EQ(sub->topics, std::vector<std::string>{"golden"});
        EXPECT_EQ(EncodeSubscription(*sub), j->Protocols[0].Metadata.view());
        joined = true;
      }
      if (auto* s = dynamic_cast<const SyncGroupRequest*>(d.request.get())) {
        ASSERT_EQ(s->Assignments.size(), 1u);
        auto a = DecodeAssignment(s->Assignments[0].Assignment.view());
        ASSERT_TRUE(a.ok()) << a.error().message();
        ASSERT_EQ(a->assigned.size(), 1u);
        EXPECT_EQ(a->assigned[0].topic, "golden");
        EXPECT_EQ(a->assigned[0].partitions, std::vector<int32_t>{0});
        EXPECT_EQ(EncodeAssignment(*a), s->Assignments[0].Assignment.view());
        synced = true;
      }
    }
    EXPECT_TRUE(joined) << ::testing::PrintToString(keys);
    EXPECT_TRUE(synced) << ::testing::PrintToString(keys);
  }
}

}  // namespace
}  // namespace kafkaproto

#ifdef KP_HAVE_RDKAFKA
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

namespace kafkaproto {
namespace {

// librdkafka's mock cluster is a broker in memory: its responses to requests of this codec, at
// the highest versions both sides know, must decode.
TEST(MockClusterGolden, ResponsesDecode) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 1);
  ASSERT_NE(mc, nullptr);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc, "golden", 2, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  std::string boot = rd_kafka_mock_cluster_bootstraps(mc);
  std::string host = boot.substr(0, boot.rfind(':'));
  int port = std::stoi(boot.substr(boot.rfind(':') + 1));

  int32_t corr = 0;
  auto exchange = [&](Request& req) -> vt::core::Result<std::unique_ptr<Response>> {
    testing::Client c;
    if (!c.Connect(host, port)) return vt::core::Error("connect failed");
    std::string frame;
    AppendRequestFrame(frame, req, ++corr, "golden");
    if (!c.Send(frame)) return vt::core::Error("send failed");
    auto resp = c.Receive(5000);
    if (!resp) return vt::core::Error("no answer");
    auto h = ParseResponseHeader(*resp, ResponseHeaderVersion(req.Key(), req.GetVersion()));
    if (!h.ok()) return h.error();

    EXPECT_EQ(h->header.correlation_id, corr);
    return DecodeResponseBody(req.Key(), req.GetVersion(), h->body);
  };

  // Version 0 is understood by every broker; its answer tells the highest version to ask with.
  ApiVersionsRequest av0;
  av0.SetVersion(0);
  auto av0r = exchange(av0);
  ASSERT_TRUE(av0r.ok()) << av0r.error().message();
  int16_t av_max = 0;
  for (const auto& k : static_cast<ApiVersionsResponse&>(**av0r).ApiKeys) {
    if (k.ApiKey == ApiVersionsRequest::kKey) av_max = k.MaxVersion;
  }
  ApiVersionsRequest av;
  av.SetVersion(std::min(av_max, ApiVersionsRequest::kMaxVersion));
  av.ClientSoftwareName = "golden";
  av.ClientSoftwareVersion = "1";
  auto avr = exchange(av);
  ASSERT_TRUE(avr.ok()) << avr.error().message();
  auto& versions = static_cast<ApiVersionsResponse&>(**avr);
  ASSERT_EQ(versions.ErrorCode, 0);
  ASSERT_FALSE(versions.ApiKeys.empty());

  std::vector<std::string> answered, unanswered;
  for (const auto& k : versions.ApiKeys) {
    auto req = NewRequest(k.ApiKey);
    if (!req || k.ApiKey == ApiVersionsRequest::kKey) continue;
    if (k.ApiKey == 17 || k.ApiKey == 36) continue;  // SASL changes the connection's state
    if (k.ApiKey == 11) continue;  // the mock holds JoinGroup for its rebalance delay
    int16_t v = std::min(k.MaxVersion, req->MaxVersion());
    if (v < req->MinVersion()) continue;
    req->SetVersion(v);
    if (auto* p = dynamic_cast<ProduceRequest*>(req.get())) p->Acks = -1;
    if (auto* m = dynamic_cast<MetadataRequest*>(req.get())) m->Topics.reset();  // all topics
    // Without a group the mock answers FindCoordinator with a null host, which the protocol
    // does not allow (and which this codec refuses).
    if (auto* f = dynamic_cast<FindCoordinatorRequest*>(req.get())) {
      f->Key_ = "golden-group";
      f->CoordinatorKeys = {"golden-group"};
    }
    std::string name = std::string(req->Name()) + " v" + std::to_string(v);
    auto resp = exchange(*req);
    if (!resp.ok() && resp.error().message() == "no answer") {
      unanswered.push_back(name);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << name << ": " << resp.error().message();
    answered.push_back(name);
    if (auto* m = dynamic_cast<MetadataResponse*>(resp->get())) {
      ASSERT_EQ(m->Topics.size(), 1u);
      EXPECT_EQ(m->Topics[0].Name, std::optional<std::string>("golden"));
      EXPECT_EQ(m->Topics[0].Partitions.size(), 2u);
    }
  }
  EXPECT_GE(answered.size(), 10u) << ::testing::PrintToString(answered);
  RecordProperty("answered", ::testing::PrintToString(answered));
  RecordProperty("unanswered", ::testing::PrintToString(unanswered));
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
}

}  // namespace
}  // namespace kafkaproto
#endif
