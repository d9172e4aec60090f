// Requests captured from kcat (librdkafka) and kafkajs against a recording broker answering from
// this codec: every request must decode and re-encode byte for byte, and the produced record
// batches must carry valid CRCs and decode (decompressed) to what was produced.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/messages.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"
#include "kafkaproto/testing/broker_answers.h"
#include "kafkaproto/testing/peer.h"

#ifndef VT_SOURCE_DIR
// Without a build setting, paths are taken from the working directory, so the kafkajs test then
// has to run from the source root.
#define VT_SOURCE_DIR "."
#endif

namespace kafkaproto {
namespace {

using testing::Answer;
using testing::RecordingBroker;
using testing::Reencode;
using testing::Scenario;

// Values keep the order of production across requests, while magics only collects which record
// formats occurred.
struct Produced {
  std::vector<std::string> values;
  std::set<int> magics;
};

// Every record value of a Produce request's record sets, batches and message sets alike.
void CollectValues(const ProduceRequest& p, Produced& out) {
  for (const auto& t : p.TopicData) {
    for (const auto& part : t.PartitionData) {
      // A null record set is skipped here and does not count as a failure.
      if (!part.Records) continue;
      std::string_view recs = part.Records->view();
      // Holds decompressed data that decoded records may point into, so it has to live until the
      // values are copied into out.
      RecordStorage st;
      // Both formats have their magic at byte 16. A record batch puts offset 8, length 4 and
      // leader epoch 4 before it; a message set puts offset 8, size 4 and CRC 4. The size test
      // guards the index, and shorter data goes to the message set decoder.
      if (recs.size() > 16 && recs[16] == 2) {
        auto batches = ParseRecordBatches(recs, false);
        // A failing ASSERT returns from this helper only, and the caller carries on. It is also
        // why the helper returns void and fills an out parameter.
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
    // A missing program fails the test instead of skipping it, and a fatal failure in SetUp keeps
    // the test body from running.
    ASSERT_TRUE(testing::ProgramExists("kcat")) << "kcat is needed by these tests";
  }

  // Runs kcat against a fresh recording broker and checks every captured request.
  std::vector<std::string> Run(std::vector<std::string> args, const std::string& input,
                               Produced* produced, const Scenario& sc = {},
                               std::string* out = nullptr,
                               std::vector<DecodedRequest>* captured = nullptr) {
    int port = 0;
    // The handler needs the broker's port for its answers, but the port is known only once the
    // broker exists. Capturing by reference solves this: port is filled in on the next line,
    // before kcat is started and can send anything.
    RecordingBroker broker([&port, &sc](const DecodedRequest& d) { return Answer(d, port, sc); });
    port = broker.port();
    // The address family setting keeps librdkafka on IPv4, matching the address given, and -m
    // bounds kcat's wait for metadata.
    std::vector<std::string> argv = {
        "kcat", "-b", "127.0.0.1:" + std::to_string(port), "-X", "broker.address.family=v4",
        "-m",   "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    int rc = testing::RunProgram(argv, input, 30000, out, &err);
    // The checks in this function are EXPECTs because ASSERT needs a function returning void.
    EXPECT_EQ(rc, 0) << err;
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(broker.Failures().empty()) << broker.Failures().front();
    std::vector<std::string> keys;
    for (const std::string& raw : broker.Requests()) {
      auto d = DecodeRequest(raw);
      if (!d.ok()) continue;
      keys.push_back(std::string(d->request->Name()) + " v" +
                     std::to_string(d->request->GetVersion()));
      // Re-encoding is compared with the raw request, so a field that decodes but is dropped or
      // written differently is caught even where no test looks at it.
      EXPECT_EQ(Reencode(*d), raw) << keys.back() << " does not re-encode byte for byte";
      if (produced) {
        if (auto* p = dynamic_cast<const ProduceRequest*>(d->request.get())) {
          CollectValues(*p, *produced);
        }
      }
      // Moves the decoded request away, so this must stay the last use of d in the loop.
      if (captured) captured->push_back(std::move(*d));
    }
    return keys;
  }
};

// Matches at the start only. Callers pass "Produce " with a trailing space to accept any version
// while requiring the whole name.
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
    // -K makes kcat split each line at the colon, so "k1:first" becomes key "k1" and value
    // "first"; only the values are compared.
    auto keys = Run({"-P", "-t", "golden", "-z", codec, "-K", ":", "-X", "linger.ms=0"},
                    "k1:first\nk2:second\nk3:third\n", &got);
    EXPECT_TRUE(Has(keys, "Produce ")) << ::testing::PrintToString(keys);
    EXPECT_EQ(got.values, (std::vector<std::string>{"first", "second", "third"}));
    // Equality with the one-element set means that no message set was mixed in among the record
    // batches.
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
    // zstd is not in this list because Kafka allows it only in record batches of magic 2.
    for (std::string codec : {"none", "gzip", "snappy", "lz4"}) {
      if (c.magic == 0 && codec == "lz4") continue;  // LZ4 needs magic 1
      SCOPED_TRACE(std::string(c.name) + " " + codec);
      // There is no -K here, so each input line is a value as a whole.
      std::vector<std::string> args = {"-P", "-t", "golden", "-z", codec, "-X", "linger.ms=0"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Produced got;
      Scenario sc;
      sc.produce_cap = c.cap;
      auto keys = Run(args, "alpha\nbeta\n", &got, sc);
      EXPECT_TRUE(Has(keys, "Produce ")) << ::testing::PrintToString(keys);
      EXPECT_EQ(got.values, (std::vector<std::string>{"alpha", "beta"}));
      // Checks the format actually sent, since a client that ignored the offered versions could
      // still deliver the right values.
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
    // The header has to agree with the records above: the last offset delta is 2, and the highest
    // timestamp is the base plus 2.
    h.last_offset_delta = 2;
    h.base_timestamp = 1700000000000;
    h.max_timestamp = 1700000000002;
    h.partition_leader_epoch = 0;
    Scenario sc;
    // One past the last offset, 2. With -e kcat exits at the end of the partition, so a lower
    // value could end the run before all records are printed.
    sc.hwm = 3;
    ASSERT_FALSE(AppendRecordBatch(sc.fetch_records, h, recs));
    std::string out;
    // librdkafka does not verify CRCs unless check.crcs is set, so without it a wrong checksum in
    // our batches would go unnoticed.
    auto keys = Run({"-C", "-t", "golden", "-p", "0", "-o", "beginning", "-e", "-f", "%o:%s\n",
                     "-X", "check.crcs=true"},
                    "", nullptr, sc, &out);
    // The offsets come from the batch's base offset of 0 plus each record's delta.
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
    // The checks below sit inside conditions, so these flags prove that both requests were really
    // sent and examined.
    bool joined = false, synced = false;
    for (const auto& d : captured) {
      if (auto* j = dynamic_cast<const JoinGroupRequest*>(d.request.get())) {
        ASSERT_FALSE(j->Protocols.empty());
        EXPECT_EQ(j->Protocols[0].Name, strategy);
        auto sub = DecodeSubscription(j->Protocols[0].Metadata.view());
        ASSERT_TRUE(sub.ok()) << sub.error().message();
        EXPECT_EQ(sub->topics, std::vector<std::string>{"golden"});
        // The decoded struct keeps its version, so this writes the same version back. Equal bytes
        // also show that decoding did not ignore anything at the end.
        EXPECT_EQ(*EncodeSubscription(*sub), j->Protocols[0].Metadata.view());
        joined = true;
      }
      if (auto* s = dynamic_cast<const SyncGroupRequest*>(d.request.get())) {
        // The group has a single member, so the leader hands out exactly one assignment.
        ASSERT_EQ(s->Assignments.size(), 1u);
        auto a = DecodeAssignment(s->Assignments[0].Assignment.view());
        ASSERT_TRUE(a.ok()) << a.error().message();
        ASSERT_EQ(a->assigned.size(), 1u);
        EXPECT_EQ(a->assigned[0].topic, "golden");
        EXPECT_EQ(a->assigned[0].partitions, std::vector<int32_t>{0});
        EXPECT_EQ(*EncodeAssignment(*a), s->Assignments[0].Assignment.view());
        synced = true;
      }
    }
    EXPECT_TRUE(joined) << ::testing::PrintToString(keys);
    EXPECT_TRUE(synced) << ::testing::PrintToString(keys);
  }
}

// kafkajs drives an admin client, a producer and a group consumer against the recording broker
// (kafkaproto/testing/kafkajs_peer.js): every request it sends must decode and re-encode byte for
// byte, its record batches and group member data must decode, and it must read back the batches
// this codec wrote.
class KafkajsGolden : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::ProgramExists("node")) << "node is needed by these tests";
    // Looks for the package file and not just the directory, so an incomplete installation is
    // reported here and not as a failure of the script.
    ASSERT_TRUE(std::filesystem::exists(KafkajsDir() + "/package.json"))
        << "kafkajs is needed in " << KafkajsDir() << " (scripts/setup)";
  }

  static std::string KafkajsDir() {
    return std::string(VT_SOURCE_DIR) + "/tests/peers/node_modules/kafkajs";
  }
  static std::string Script() {
    return std::string(VT_SOURCE_DIR) + "/kafkaproto/testing/kafkajs_peer.js";
  }
};

// Text is quoted and null is not, so a value consisting of the word null stays distinct from an
// absent one.
std::string Show(std::optional<std::string_view> s) {
  return s ? "'" + std::string(*s) + "'" : "null";
}

// A record as "key=value [header=value ...]", nulls shown as null.
std::string Show(const Record& r) {
  // A record with key "k3", no value and a header tombstone set to "yes" gives 'k3'=null
  // tombstone:'yes'. Headers keep their order.
  std::string out = Show(r.key) + "=" + Show(r.value);
  for (const auto& h : r.headers) out += " " + std::string(h.key) + ":" + Show(h.value);
  return out;
}

TEST_F(KafkajsGolden, AdminProducerAndGroupConsumer) {
  // What the consumer reads: a batch without compression and a gzip one after it.
  Scenario sc;
  sc.topics = {"golden", "golden-consume"};
  // The two batches below fill offsets 0 to 3, so this is again one past the last.
  sc.hwm = 4;
  sc.fetch_hold_max_ms = 50;
  {
    // Between them the four records cover a null key, a null value, no headers, one header,
    // several headers and a null header value.
    std::vector<Record> plain(2), zipped(2);
    plain[0].key = "k0";
    plain[0].value = "zero";
    plain[0].headers.push_back({"h", "x"});
    plain[1].offset_delta = 1;
    plain[1].value = "one";
    zipped[0].key = "k2";
    zipped[1].offset_delta = 1;
    zipped[1].key = "k3";
    zipped[1].value = "three";
    zipped[1].headers.push_back({"a", "1"});
    zipped[1].headers.push_back({"b", std::nullopt});
    RecordBatch h;
    h.last_offset_delta = 1;
    h.base_timestamp = h.max_timestamp = 1700000000000;
    h.partition_leader_epoch = 0;
    ASSERT_FALSE(AppendRecordBatch(sc.fetch_records, h, plain));
    // Deltas start again at 0 in each batch, so the base of 2 places these records at offsets 2
    // and 3. The last offset delta of 1 set above holds for both batches.
    h.base_offset = 2;
    h.attributes = 1;  // gzip
    ASSERT_FALSE(AppendRecordBatch(sc.fetch_records, h, zipped));
  }

  int port = 0;
  RecordingBroker broker([&port, &sc](const DecodedRequest& d) { return Answer(d, port, sc); });
  // Has to happen before the script is started, as the handler reads port through its reference.
  port = broker.port();
  std::string out, err;
  int rc = testing::RunProgram(
      {"node", Script(), KafkajsDir(), std::to_string(port), "golden-consume", "4"}, "", 60000,
      &out, &err);
  // Fatal, because without a complete run the captured requests say little and the checks below
  // would only add noise.
  ASSERT_EQ(rc, 0) << err << out;
  EXPECT_EQ(out,
            "{\"offset\":\"0\",\"key\":\"k0\",\"value\":\"zero\",\"headers\":{\"h\":\"x\"}}\n"
            "{\"offset\":\"1\",\"key\":null,\"value\":\"one\",\"headers\":{}}\n"
            "{\"offset\":\"2\",\"key\":\"k2\",\"value\":null,\"headers\":{}}\n"
            "{\"offset\":\"3\",\"key\":\"k3\",\"value\":\"three\","
            "\"headers\":{\"a\":\"1\",\"b\":null}}\n"
            "done\n");
  EXPECT_TRUE(broker.Failures().empty()) << broker.Failures().front();

  // A set, because how often a client repeats a request such as Fetch depends on timing. What was
  // produced is kept in a vector instead, so order and duplicates count.
  std::set<std::string> seen;
  std::vector<std::string> produced;
  std::set<int> codecs;
  // Starts below any real offset, and the highest commit wins, so it does not matter how many
  // commits the consumer splits its progress into.
  int64_t committed = -1;
  bool joined = false, synced = false, heartbeat = false;
  std::optional<CreateTopicsRequest> created;
  for (const std::string& raw : broker.Requests()) {
    auto d = DecodeRequest(raw);
    if (!d.ok()) continue;  // counted in Failures
    std::string name =
        std::string(d->request->Name()) + " v" + std::to_string(d->request->GetVersion());
    seen.insert(name);
    EXPECT_EQ(Reencode(*d), raw) << name << " does not re-encode byte for byte";
    EXPECT_EQ(d->header.header.client_id, std::optional<std::string>("golden-kafkajs")) << name;
    const Request* req = d->request.get();
    if (auto* p = dynamic_cast<const ProduceRequest*>(req)) {
      for (const auto& t : p->TopicData) {
        for (const auto& part : t.PartitionData) {
          // Stricter than CollectValues: a partition without records is a failure here.
          ASSERT_TRUE(part.Records);
          auto batches = ParseRecordBatches(part.Records->view(), false);
          ASSERT_TRUE(batches.ok()) << batches.error().message();
          for (const auto& b : *batches) {
            codecs.insert(b.Codec());
            RecordStorage st;
            auto rs = DecodeRecords(b, st);
            ASSERT_TRUE(rs.ok()) << rs.error().message();
            // Show copies the text, so the strings remain usable after st and the decoded batch
            // are gone.
            for (const auto& r : *rs) produced.push_back(t.Name + " " + Show(r));
          }
        }
      }
    } else if (auto* c = dynamic_cast<const CreateTopicsRequest*>(req)) {
      // Copied, because d and the request inside it end with this iteration.
      created = *c;
    } else if (auto* j = dynamic_cast<const JoinGroupRequest*>(req)) {
      EXPECT_EQ(j->GroupId, "golden-kafkajs-group");
      ASSERT_FALSE(j->Protocols.empty());
      auto sub = DecodeSubscription(j->Protocols[0].Metadata.view());
      ASSERT_TRUE(sub.ok()) << sub.error().message();
      EXPECT_EQ(sub->topics, std::vector<std::string>{"golden-consume"});
      EXPECT_EQ(*EncodeSubscription(*sub), j->Protocols[0].Metadata.view());
      joined = true;
    } else if (auto* s = dynamic_cast<const SyncGroupRequest*>(req)) {
      ASSERT_EQ(s->Assignments.size(), 1u);
      auto a = DecodeAssignment(s->Assignments[0].Assignment.view());
      ASSERT_TRUE(a.ok()) << a.error().message();
      ASSERT_EQ(a->assigned.size(), 1u);
      EXPECT_EQ(a->assigned[0].topic, "golden-consume");
      EXPECT_EQ(a->assigned[0].partitions, std::vector<int32_t>{0});
      EXPECT_EQ(*EncodeAssignment(*a), s->Assignments[0].Assignment.view());
      synced = true;
    } else if (auto* h = dynamic_cast<const HeartbeatRequest*>(req)) {
      EXPECT_EQ(h->MemberId, "member-1");
      EXPECT_EQ(h->GenerationId, 1);
      heartbeat = true;
    } else if (auto* oc = dynamic_cast<const OffsetCommitRequest*>(req)) {
      EXPECT_EQ(oc->GenerationIdOrMemberEpoch, 1);
      EXPECT_EQ(oc->MemberId, "member-1");
      for (const auto& t : oc->Topics) {
        EXPECT_EQ(t.Name, "golden-consume");
        for (const auto& p : t.Partitions) committed = std::max(committed, p.CommittedOffset);
      }
    }
  }

  // The versions kafkajs 2.2.4 picks against a broker offering everything this codec knows.
  EXPECT_EQ(seen,
            (std::set<std::string>{
                "ApiVersions v2", "CreateTopics v3", "Fetch v11", "FindCoordinator v2",
                "Heartbeat v3", "JoinGroup v5", "LeaveGroup v3", "ListGroups v2", "ListOffsets v3",
                "Metadata v6", "OffsetCommit v5", "OffsetFetch v4", "Produce v7", "SyncGroup v3"}));
  // As in the kcat group test, the flags guard against branches that never ran.
  EXPECT_TRUE(joined);
  EXPECT_TRUE(synced);
  EXPECT_TRUE(heartbeat);
  EXPECT_EQ(committed, 4);  // the offset after the last record read
  // Exactly none and gzip: both forms were sent, and nothing else.
  EXPECT_EQ(codecs, (std::set<int>{0, 1}));
  // The explicit length of 3 is needed because the text begins with a zero byte, at which a plain
  // C string would end.
  std::vector<std::string> sent = {
      "golden 'k1'='first' h1:'v1' h2:'" + std::string("\0\1\2", 3) + "'",
      "golden null='second'",
      "golden 'k3'=null tombstone:'yes'",
  };
  std::vector<std::string> want = sent;  // once without compression, once with gzip
  want.insert(want.end(), sent.begin(), sent.end());
  want.push_back("golden null='batched-1'");
  want.push_back("golden-admin 'p1'='batched-2'");
  // The vectors are compared in order, so the order in which the script sends is part of what is
  // expected.
  EXPECT_EQ(produced, want);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->Topics.size(), 2u);
  EXPECT_EQ(created->Topics[0].Name, "golden-admin");
  EXPECT_EQ(created->Topics[0].NumPartitions, 2);
  EXPECT_EQ(created->Topics[0].ReplicationFactor, 1);
  EXPECT_EQ(created->Topics[1].Name, "golden-compact");
  ASSERT_EQ(created->Topics[1].Configs.size(), 1u);
  EXPECT_EQ(created->Topics[1].Configs[0].Name, "cleanup.policy");
  EXPECT_EQ(created->Topics[1].Configs[0].Value, std::optional<std::string>("compact"));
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
  // On success rd_kafka_new takes over conf, so conf is not destroyed separately.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  // The mock cluster is tied to rk, so rk must outlive it; this sets the order of the two destroy
  // calls at the end.
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 1);
  ASSERT_NE(mc, nullptr);
  ASSERT_EQ(rd_kafka_mock_topic_create(mc, "golden", 2, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  std::string boot = rd_kafka_mock_cluster_bootstraps(mc);
  // With one broker the list is a single host:port, split at its last colon.
  std::string host = boot.substr(0, boot.rfind(':'));
  int port = std::stoi(boot.substr(boot.rfind(':') + 1));

  int32_t corr = 0;
  // Sends one request on a connection of its own, so a request that gets no answer cannot leave
  // bytes that would be taken for the next reply. Each call uses a new correlation ID, which the
  // response has to repeat.
  auto exchange = [&](Request& req) -> vt::core::Result<std::unique_ptr<Response>> {
    testing::Client c;
    if (!c.Connect(host, port)) return vt::core::Error("connect failed");
    std::string frame;
    EXPECT_FALSE(AppendRequestFrame(frame, req, ++corr, "golden"));
    if (!c.Send(frame)) return vt::core::Error("send failed");
    auto resp = c.Receive(5000);
    if (!resp) return vt::core::Error("no answer");
    // A response does not state its own version, so both header and body are decoded by the key
    // and version of the request.
    auto h = ParseResponseHeader(*resp, ResponseHeaderVersion(req.ApiKey(), req.GetVersion()));
    if (!h.ok()) return h.error();

    EXPECT_EQ(h->header.correlation_id, corr);
    return DecodeResponseBody(req.ApiKey(), req.GetVersion(), h->body);
  };

  // Version 0 is understood by every broker; its answer tells the highest version to ask with.
  ApiVersionsRequest av0;
  av0.SetVersion(0);
  auto av0r = exchange(av0);
  ASSERT_TRUE(av0r.ok()) << av0r.error().message();
  // Stays at 0, the version just used, if the answer does not list ApiVersions itself.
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
  // Refers into avr, which therefore has to stay alive until the loop over the keys is done.
  auto& versions = static_cast<ApiVersionsResponse&>(**avr);
  ASSERT_EQ(versions.ErrorCode, 0);
  ASSERT_FALSE(versions.ApiKeys.empty());

  std::vector<std::string> answered, unanswered;
  for (const auto& k : versions.ApiKeys) {
    auto req = NewRequest(k.ApiKey);
    // Leaves out keys this codec has no request for, and ApiVersions, which was exchanged above.
    if (!req || k.ApiKey == ApiVersionsRequest::kKey) continue;
    if (k.ApiKey == 17 || k.ApiKey == 36) continue;  // SASL changes the connection's state
    if (k.ApiKey == 11) continue;  // the mock holds JoinGroup for its rebalance delay
    // The highest version both sides know: if the mock offers up to 12 and the codec knows up to
    // 9, 9 is used. The next line skips a key whose result falls below the codec's own minimum.
    int16_t v = std::min(k.MaxVersion, req->MaxVersion());
    if (v < req->MinVersion()) continue;
    req->SetVersion(v);
    // With acks 0 a broker sends no response to Produce, so there would be nothing to decode.
    if (auto* p = dynamic_cast<ProduceRequest*>(req.get())) p->Acks = -1;
    // A new request starts with an empty list, which in newer versions asks for no topics; null
    // asks for all. The check for one topic below relies on it.
    if (auto* m = dynamic_cast<MetadataRequest*>(req.get())) m->Topics.reset();  // all topics
    // Without a group the mock answers FindCoordinator with a null host, which the protocol
    // does not allow (and which this codec refuses).
    if (auto* f = dynamic_cast<FindCoordinatorRequest*>(req.get())) {
      // Older versions carry a single key and newer ones a list. Setting both covers whichever
      // version was chosen.
      f->Key = "golden-group";
      f->CoordinatorKeys = {"golden-group"};
    }
    std::string name = std::string(req->Name()) + " v" + std::to_string(v);
    auto resp = exchange(*req);
    // Compares with the text that exchange returns, so the two must change together. Only silence
    // is tolerated; a response that does not decode fails the test.
    if (!resp.ok() && resp.error().message() == "no answer") {
      unanswered.push_back(name);
      continue;
    }
    ASSERT_TRUE(resp.ok()) << name << ": " << resp.error().message();
    answered.push_back(name);
    if (auto* m = dynamic_cast<MetadataResponse*>(resp->get())) {
      ASSERT_EQ(m->Topics.size(), 1u);
      EXPECT_EQ(m->Topics[0].Name, std::optional<std::string>("golden"));
      // Matches the topic created above with 2 partitions.
      EXPECT_EQ(m->Topics[0].Partitions.size(), 2u);
    }
  }
  // Unanswered requests do not fail on their own, so this lower bound keeps the test from passing
  // when hardly anything was decoded.
  EXPECT_GE(answered.size(), 10u) << ::testing::PrintToString(answered);
  // Puts both lists into the test report, where a key that moves from answered to unanswered can
  // be seen.
  RecordProperty("answered", ::testing::PrintToString(answered));
  RecordProperty("unanswered", ::testing::PrintToString(unanswered));
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
}

}  // namespace
}  // namespace kafkaproto
#endif
