/*
 * Exercises the scripted loopback brokers from the client side, over real sockets. One test runs
 * kcat against the default answers, two produce to kept logs and read the results back through
 * Stored(), Fetch and ListOffsets, one times the teardown, and the last two check scripted
 * exchanges byte by byte. KafkaConn sends and decodes whole protocol calls, while RawConn covers
 * what such a client would reject: unframed bytes, an ended connection, a reset. Inside a test the
 * order of steps matters, because later expectations count on the offsets, producer state,
 * connection numbers or request counts left by earlier ones.
 */
#include "zolvane/testing/fake_broker.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "kafkaproto/record_batch.h"
#include "tests/e2e/harness.h"
#include "zolvane/pkg/zir/net.h"
#include "zolvane/pkg/zir/net_errors.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using namespace std::chrono_literals;
using vt::e2e::KafkaConn;

// kcat lists the scripted cluster's brokers and topics from the default answers.
TEST(FakeBroker, KcatListsTheScriptedCluster) {
  ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
  // Taken before any broker exists, so that the comparison after the scope shows whether the
  // destructor gave its thread back.
  const int threads_before = ThreadCount();
  {
    FakeBroker cluster(3, {{"orders", {1, 2, 3}}, {"audit", {2}}});
    std::string out, err;
    ASSERT_TRUE(Kcat({"-L", "-b", cluster.BootstrapServers(), "-m", "10"}, "", &out, &err)) << err;
    EXPECT_NE(out.find("3 brokers:"), std::string::npos) << out;
    for (int32_t node = 1; node <= 3; ++node) {
      EXPECT_NE(out.find("broker " + std::to_string(node) + " at " + cluster.Address(node)),
                std::string::npos)
          << out;
    }
    EXPECT_NE(out.find("topic \"orders\" with 3 partitions:"), std::string::npos) << out;
    EXPECT_NE(out.find("partition 2, leader 3"), std::string::npos) << out;
    EXPECT_NE(out.find("topic \"audit\" with 1 partitions:"), std::string::npos) << out;
    // A timeout of zero is enough: kcat has already exited, so its ApiVersions (18) and Metadata
    // (3) requests must have arrived by now.
    EXPECT_TRUE(cluster.WaitForRequest(18, 1, 0ms));
    EXPECT_TRUE(cluster.WaitForRequest(3, 1, 0ms));
    EXPECT_TRUE(cluster.Failures().empty());
  }
  EXPECT_EQ(ThreadCount(), threads_before) << "the broker thread is joined";
}

// One partition's records field in a Produce request of the version.
kafkaproto::ProduceRequest ProduceOne(int16_t version, const std::string& topic, int32_t partition,
                                      std::string records, int16_t acks = -1) {
  kafkaproto::ProduceRequest req;
  req.SetVersion(version);
  // With -1 the broker answers the request; a test that passes 0 must not wait for an answer, as
  // none comes.
  req.Acks = acks;
  req.TimeoutMs = 1000;
  kafkaproto::ProduceRequest::TopicProduceData t;
  t.Name = topic;
  kafkaproto::ProduceRequest::PartitionProduceData p;
  p.Index = partition;
  p.Records = kafkaproto::Bytes(std::move(records));
  t.PartitionData.push_back(std::move(p));
  req.TopicData.push_back(std::move(t));
  return req;
}

// Builds a message set of n messages whose values cycle through the four below. Codec 0 leaves the
// messages plain and 1 wraps them in gzip. Only magic 1 has timestamps, rising by one from ts:
// MessageSet(1, 1, 3, 2000) holds 2000, 2001 and 2002, while with magic 0 ts is ignored and each
// message gets -1.
std::string MessageSet(int8_t magic, uint8_t codec, int n, int64_t ts) {
  std::vector<kafkaproto::LegacyMessage> ms;
  static const std::vector<std::string> values = {"a", "bb", "ccc", "dddd"};
  for (int i = 0; i < n; ++i) {
    kafkaproto::LegacyMessage m;
    m.magic = magic;
    m.timestamp = magic == 1 ? ts + i : -1;
    m.value = values[static_cast<size_t>(i) % values.size()];
    ms.push_back(m);
  }
  std::string out;
  EXPECT_FALSE(kafkaproto::AppendMessageSet(out, magic, codec, ms));
  return out;
}

// A broker that keeps what is produced assigns offsets to message sets and batches as a broker
// does, refuses what it cannot store, and serves the log back through Fetch and ListOffsets.
TEST(FakeBroker, KeptLogsAssignOffsetsAndServeThemBack) {
  // Node 1 leads partition 0 and node 2 partition 1. The connection below goes to node 1, so
  // partition 1 serves as the one it must refuse.
  FakeBroker fb(2, {{"t", {1, 2}}});
  fb.KeepProduced();
  KafkaConn c(fb.Port(1));
  auto produce = [&](const kafkaproto::ProduceRequest& req) {
    auto resp = c.Call<kafkaproto::ProduceResponse>(req);
    EXPECT_TRUE(resp);
    // A missing answer fails the expectation above and yields a default response, so the test goes
    // on to its next check instead of dereferencing null.
    return resp ? resp->Responses.at(0).PartitionResponses.at(0)
                : kafkaproto::ProduceResponse::PartitionProduceResponse{};
  };

  // Two plain messages, a gzip wrapper of three (magic 1), a record batch of two, a gzip
  // wrapper of magic 0 with three.
  EXPECT_EQ(produce(ProduceOne(2, "t", 0, MessageSet(1, 0, 2, 1000))).BaseOffset, 0);
  // The two plain messages took offsets 0 and 1, so the wrapper starts at 2 and, holding three
  // messages, ends at 4.
  EXPECT_EQ(produce(ProduceOne(2, "t", 0, MessageSet(1, 1, 3, 2000))).BaseOffset, 2);
  kafkaproto::RecordBatch b;
  b.base_timestamp = b.max_timestamp = 3000;
  // The log advances by this delta plus one: the batch takes offsets 5 and 6, and the next entry
  // starts at 7. It has to match the two records appended below.
  b.last_offset_delta = 1;
  kafkaproto::Record second;
  second.offset_delta = 1;
  std::string batch;
  ASSERT_FALSE(kafkaproto::AppendRecordBatch(batch, b, {kafkaproto::Record{}, second}));
  EXPECT_EQ(produce(ProduceOne(7, "t", 0, batch)).BaseOffset, 5);
  EXPECT_EQ(produce(ProduceOne(1, "t", 0, MessageSet(0, 1, 3, 0))).BaseOffset, 7);

  std::vector<StoredEntry> log = fb.Stored("t", 0);
  ASSERT_EQ(log.size(), 5u);
  // Four produce requests give five entries, because the two plain messages are stored as an entry
  // each while a wrapper or batch stays one entry.
  const std::vector<std::pair<int64_t, int64_t>> spans = {{0, 0}, {1, 1}, {2, 4}, {5, 6}, {7, 9}};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].first_offset, spans[i].first) << i;
    EXPECT_EQ(log[i].last_offset, spans[i].second) << i;
  }
  kafkaproto::RecordStorage storage;
  // The magic 1 wrapper carries its last offset and the newest inner timestamp; the magic 0
  // wrapper holds its messages at their absolute offsets.
  auto wrapper = kafkaproto::DecodeMessageSet(log[2].bytes, storage, false);
  ASSERT_TRUE(wrapper.ok()) << wrapper.error().message();
  ASSERT_EQ(wrapper->size(), 3u);
  // The inner offsets are relative (0, 1, 2) and the wrapper carries the last one, 4, so the first
  // message decodes to 4 - 2 = 2.
  EXPECT_EQ((*wrapper)[0].offset, 2);
  // An entry begins with its offset as eight big-endian bytes. The explicit length keeps the zero
  // bytes in the string; without it the literal would end at the first one.
  EXPECT_EQ(std::string_view(log[2].bytes).substr(0, 8), std::string("\0\0\0\0\0\0\0\x04", 8));
  // The messages were stamped 2000, 2001 and 2002; the wrapper takes the newest.
  EXPECT_EQ(log[2].max_timestamp, 2002);
  EXPECT_EQ(log[2].codec, 1);
  auto old = kafkaproto::DecodeMessageSet(log[4].bytes, storage, false);
  ASSERT_TRUE(old.ok()) << old.error().message();
  ASSERT_EQ(old->size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ((*old)[static_cast<size_t>(i)].offset, 7 + i);

  // Refused: a partition led by the other node, an unknown topic, a bad CRC (nothing stored).
  EXPECT_EQ(produce(ProduceOne(2, "t", 1, MessageSet(1, 0, 1, 0))).ErrorCode, 6);
  EXPECT_EQ(produce(ProduceOne(2, "nope", 0, MessageSet(1, 0, 1, 0))).ErrorCode, 3);
  std::string corrupt = MessageSet(1, 0, 1, 0);
  // The last byte belongs to the message's value. Flipping a bit there leaves the length fields
  // valid, so the CRC is what fails.
  corrupt.back() ^= 1;
  EXPECT_EQ(produce(ProduceOne(2, "t", 0, corrupt)).ErrorCode, 2);
  // acks 0 gets no answer: the next answer on the connection is the metadata's.
  c.Send(ProduceOne(2, "t", 0, MessageSet(1, 0, 1, 4000), 0));
  kafkaproto::MetadataRequest md;
  md.SetVersion(1);
  // This answer also orders the check below: the produce went out earlier on the same connection,
  // so Stored() can be read without waiting for it.
  EXPECT_TRUE(c.Call<kafkaproto::MetadataResponse>(md));
  // The sixth entry is the acks 0 message at offset 10, which moves the log's end to 11 for the
  // fetches and offset lookups that follow.
  ASSERT_EQ(fb.Stored("t", 0).size(), 6u);

  auto fetch = [&](int64_t offset, int32_t maxBytes) {
    kafkaproto::FetchRequest req;
    req.SetVersion(5);  // the first with the log start offset
    // No wait, so that the fetch at the log's end gets its empty answer at once.
    req.MaxWaitMs = 0;
    req.MaxBytes = 1 << 20;
    kafkaproto::FetchRequest::FetchTopic t;
    t.Topic = "t";
    kafkaproto::FetchRequest::FetchPartition p;
    p.FetchOffset = offset;
    p.PartitionMaxBytes = maxBytes;
    t.Partitions.push_back(p);
    req.Topics.push_back(t);
    auto resp = c.Call<kafkaproto::FetchResponse>(req);
    EXPECT_TRUE(resp);
    return resp ? resp->Responses.at(0).Partitions.at(0)
                : kafkaproto::FetchResponse::PartitionData{};
  };
  // From the entry holding the offset, cut at the byte limit; the first entry always whole.
  const std::string rest = log[2].bytes + log[3].bytes + log[4].bytes + fb.Stored("t", 0)[5].bytes;
  // Offset 3 lies inside the wrapper spanning 2 to 4. An entry is never split at its start, so the
  // answer begins with the whole wrapper, including the message at offset 2.
  auto p = fetch(3, 1 << 20);
  EXPECT_EQ(p.ErrorCode, 0);
  EXPECT_EQ(p.HighWatermark, 11);
  EXPECT_EQ(p.LastStableOffset, 11);
  EXPECT_EQ(p.LogStartOffset, 0);
  EXPECT_EQ(p.Records->view(), rest);
  // Five bytes past the wrapper, so the limit falls within the record batch and the answer ends in
  // a partial entry.
  const int32_t cut = static_cast<int32_t>(log[2].bytes.size() + 5);
  EXPECT_EQ(fetch(2, cut).Records->view(), rest.substr(0, static_cast<size_t>(cut)));
  // A limit of 3 is smaller than the wrapper, which still comes whole; otherwise a reader with a
  // small limit could never get past it.
  EXPECT_EQ(fetch(2, 3).Records->view(), log[2].bytes);
  // Offset 11 is the next one to be assigned: a valid position with nothing to read yet. Only
  // beyond it does the offset become an error.
  EXPECT_TRUE(fetch(11, 100).Records->view().empty());
  EXPECT_EQ(fetch(12, 100).ErrorCode, 1);  // OFFSET_OUT_OF_RANGE

  struct tc {
    int16_t version;
    int64_t timestamp;
    int64_t offset;
  };
  // The entries' newest timestamps are 1000, 1001, 2002, 3000, none and 4000. Time 1002 therefore
  // finds the wrapper and answers its first offset, 2, and 2003 finds the batch at 5. Time 3001
  // passes over the magic 0 wrapper, which has no timestamp, and finds offset 10; nothing reaches
  // 4001. The version 0 rows ask only for the log's end and start.
  for (tc l : {tc{0, -1, 11}, tc{0, -2, 0}, tc{1, -1, 11}, tc{1, -2, 0}, tc{1, 1001, 1},
               tc{1, 1002, 2}, tc{1, 2003, 5}, tc{1, 3001, 10}, tc{1, 4001, -1}}) {
    SCOPED_TRACE(std::to_string(l.version) + " at " + std::to_string(l.timestamp));
    kafkaproto::ListOffsetsRequest req;
    req.SetVersion(l.version);
    req.ReplicaId = -1;
    kafkaproto::ListOffsetsRequest::ListOffsetsTopic t;
    t.Name = "t";
    kafkaproto::ListOffsetsRequest::ListOffsetsPartition p;
    p.Timestamp = l.timestamp;
    t.Partitions.push_back(p);
    req.Topics.push_back(t);
    auto resp = c.Call<kafkaproto::ListOffsetsResponse>(req);
    ASSERT_TRUE(resp);
    const auto& got = resp->Topics.at(0).Partitions.at(0);
    EXPECT_EQ(got.ErrorCode, 0);
    // Version 0 answers with a list of offsets, later versions with a single one.
    if (l.version == 0) {
      EXPECT_EQ(got.OldStyleOffsets, std::vector<int64_t>{l.offset});
    } else {
      EXPECT_EQ(got.Offset, l.offset);
    }
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
}

// The producer checks that idempotency tests rely on: a batch sent again is answered with the
// offset it got and stored once; a gap, an old epoch, or a new epoch not starting at sequence 0
// is refused and stores nothing.
TEST(FakeBroker, KeptLogsCheckProducerEpochsAndSequences) {
  FakeBroker fb(1, {{"t", {1}}});
  fb.KeepProduced();
  KafkaConn c(fb.Port(1));
  // A batch of n records of producer 7 at the epoch, from the sequence.
  auto batchOf = [](int16_t epoch, int32_t sequence, int n) {
    kafkaproto::RecordBatch b;
    b.producer_id = 7;
    b.producer_epoch = epoch;
    b.base_sequence = sequence;
    // The broker derives the last sequence from this delta: three records from sequence 2 end at
    // 4, and the next batch of that epoch must start at 5.
    b.last_offset_delta = n - 1;
    std::vector<kafkaproto::Record> recs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) recs[static_cast<size_t>(i)].offset_delta = i;
    std::string out;
    EXPECT_FALSE(kafkaproto::AppendRecordBatch(out, b, recs));
    return out;
  };
  struct tc {
    const char* name;
    int16_t epoch;
    int32_t sequence;
    int records;
    int16_t code;
    int64_t baseOffset;  // of the answer when accepted
    size_t stored;       // entries in the log afterwards
  };
  // The accepted batches of epoch 0 cover sequences 0 to 1 and 2 to 4 at offsets 0 to 4, so
  // sequence 6 leaves a gap. Sequence 0 with one record ends at 0 instead of 1, so it matches no
  // stored batch and is out of order (45). Epoch 1 from sequence 0 is stored at offset 5. After
  // that epoch 0 is refused (47) even at sequence 5, which would have been its next, and even for
  // a batch stored before.
  const std::vector<tc> steps = {
      {"a new producer not at sequence 0", 0, 1, 1, 45, -1, 0},
      {"the first batch", 0, 0, 2, 0, 0, 1},
      {"the next", 0, 2, 3, 0, 2, 2},
      {"the first again: its offset, stored once", 0, 0, 2, 0, 0, 2},
      {"the last again", 0, 2, 3, 0, 2, 2},
      {"a gap", 0, 6, 1, 45, -1, 2},
      {"the first again with another length", 0, 0, 1, 45, -1, 2},
      {"a new epoch not at sequence 0", 1, 5, 1, 45, -1, 2},
      {"a new epoch from sequence 0", 1, 0, 1, 0, 5, 3},
      {"the old epoch", 0, 5, 1, 47, -1, 3},
      {"the old epoch's batch again", 0, 2, 3, 47, -1, 3},
  };
  // The rows share one log and one producer's state, so they can't be reordered or run alone: each
  // expects what the rows before it stored.
  for (const tc& s : steps) {
    SCOPED_TRACE(s.name);
    auto resp = c.Call<kafkaproto::ProduceResponse>(
        ProduceOne(7, "t", 0, batchOf(s.epoch, s.sequence, s.records)));
    ASSERT_TRUE(resp);
    const auto& got = resp->Responses.at(0).PartitionResponses.at(0);
    EXPECT_EQ(got.ErrorCode, s.code);
    if (s.code == 0) EXPECT_EQ(got.BaseOffset, s.baseOffset);
    EXPECT_EQ(fb.Stored("t", 0).size(), s.stored);
  }
  EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
}

// Checks that the broker shuts down promptly while one answer is held under a name that is not
// released and another request is left without any answer.
TEST(FakeBroker, StopsWithinABoundWithHeldAndSilentConnections) {
  const int threads_before = ThreadCount();
  auto start = std::chrono::steady_clock::now();
  {
    FakeBroker cluster(2);
    cluster.Script(1, 0, {Step::Expect(18).HoldUntil("never")});
    cluster.Script(2, 0, {Step::Expect(18).Silent()});
    KafkaConn held(cluster.Port(1)), silent(cluster.Port(2));
    kafkaproto::ApiVersionsRequest req;
    held.Send(req);
    silent.Send(req);
    // The count runs over all nodes, so the second ApiVersions request means that both connections
    // have reached their scripted state.
    ASSERT_TRUE(cluster.WaitForRequest(18, 2, 10s));
    // Restarted here so that the bound covers only the teardown at the end of the scope, not the
    // setup and the wait.
    start = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ThreadCount(), threads_before);
}

// A raw connection: exact bytes both ways, failures in the connection layer's own kinds.
class RawConn {
 public:
  // A failed dial leaves conn_ null instead of failing the test, and ok() tells. Write, Send and
  // Read need a connection.
  explicit RawConn(const std::string& addr) {
    auto c = vt::core::RunSync(zir::DialTCP(vt::core::Context::Background(), addr, 10s));
    if (c.ok()) conn_ = *c;
  }
  ~RawConn() {
    if (conn_) conn_->Close();
  }
  bool ok() const { return conn_ != nullptr; }
  void Write(std::string bytes) {
    // The connection and bytes are parameters, not captures: a coroutine keeps its parameters in
    // its own frame, whereas captures would live in the lambda object.
    auto write = [](zir::ConnPtr c, std::string b) -> vt::core::Task<vt::core::Error> {
      co_return co_await c->Write(vt::core::Context::Background(), b);
    };
    EXPECT_FALSE(vt::core::RunSync(write(conn_, std::move(bytes))));
  }
  // The caller picks the correlation ID, so a test can look for that same number in the answer.
  void Send(const kafkaproto::Request& req, int32_t corr) {
    std::string frame;
    EXPECT_FALSE(kafkaproto::AppendRequestFrame(frame, req, corr, std::string_view("test")));
    Write(std::move(frame));
  }
  // Exactly n bytes, or the error that ended the read.
  vt::core::Result<std::string> Read(size_t n) {
    // One read may return fewer bytes than asked, hence the loop. Each read is capped at what is
    // still wanted, which leaves the following bytes for the next call. The 20 s limit covers the
    // whole loop, and an error drops the bytes gathered so far.
    auto read = [](zir::ConnPtr c, size_t want) -> vt::core::Task<vt::core::Result<std::string>> {
      auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context::Background(), 20s);
      std::string out;
      while (out.size() < want) {
        char buf[4096];
        vt::core::Result<size_t> got =
            co_await c->Read(ctx, std::span<char>(buf, std::min(sizeof buf, want - out.size())));
        if (!got.ok()) co_return got.error();
        out.append(buf, *got);
      }
      co_return out;
    };
    return vt::core::RunSync(read(conn_, n));
  }
  // A whole response frame without its size.
  vt::core::Result<std::string> ReadFrame() {
    auto size = Read(4);
    if (!size.ok()) return size.error();
    // Reads the size as big-endian, so 00 00 01 02 gives 258. The casts to uint8_t stop a byte of
    // 0x80 or more from being sign-extended into the higher bits.
    uint32_t n = (uint32_t{static_cast<uint8_t>((*size)[0])} << 24) |
                 (uint32_t{static_cast<uint8_t>((*size)[1])} << 16) |
                 (uint32_t{static_cast<uint8_t>((*size)[2])} << 8) |
                 static_cast<uint8_t>((*size)[3]);
    return Read(n);
  }

 private:
  zir::ConnPtr conn_;
};

// The first four bytes of a response frame without its size, read as big-endian. The frame must
// have at least four bytes, as the length isn't checked here.
int32_t Correlation(const std::string& frame) {
  return static_cast<int32_t>((uint32_t{static_cast<uint8_t>(frame[0])} << 24) |
                              (uint32_t{static_cast<uint8_t>(frame[1])} << 16) |
                              (uint32_t{static_cast<uint8_t>(frame[2])} << 8) |
                              static_cast<uint8_t>(frame[3]));
}

// Walks one broker through its scripted answers. Scripts are bound to connection numbers in order
// of acceptance, so the blocks below must open their connections in the order of the scripts: 0
// for the KafkaConn, 1 and 2 in the loop, then 3 to 6.
TEST(FakeBroker, ScriptedExchanges) {
  FakeBroker cluster(1, {{"t", {1}}});
  auto versions = [](const kafkaproto::DecodedRequest&) {
    auto r = std::make_unique<kafkaproto::ApiVersionsResponse>();
    kafkaproto::ApiVersionsResponse::ApiVersion v;
    v.ApiKey = 3;
    v.MaxVersion = 4;
    r->ApiKeys.push_back(v);
    return r;
  };
  const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
  // Here and below the length is given because the literal contains zero bytes, which would
  // otherwise cut the string short.
  const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);
  const std::string six_byte_body(
      "\x00\x00\x00\x05"
      "\x00\x23\x00\x00\x00\x00",
      10);
  // One step is used up per request, so the calls on the first connection must follow this order:
  // ApiVersions, three times Metadata, ApiVersions. The fourth step reuses the ApiVersions answer
  // for a Metadata request, which does no harm as only its correlation ID is looked at.
  cluster.Script(1, 0,
                 {Step::Expect(18, 3, 3).Answer(versions), Step::Expect(3).Silent(),
                  Step::Expect(3).Default(), Step::Expect(3).Answer(versions).WithCorrelationID(99),
                  Step::Expect(18).Raw(Frame(six_byte_body))});
  cluster.Script(1, 1, {Step::Expect(18).Raw(http)});
  cluster.Script(1, 2, {Step::Expect(18).Raw(alert)});
  cluster.Script(1, 3, {Step::Expect(3).Close()});
  cluster.Script(1, 4, {Step::Expect(3).Reset()});
  cluster.Script(1, 5, {Step::Expect(0)});  // a Metadata request breaks this script
  cluster.Script(1, 6, {Step::Expect(18).HoldUntil("go")});

  kafkaproto::ApiVersionsRequest av;
  av.SetVersion(3);
  kafkaproto::MetadataRequest md;
  md.SetVersion(4);
  // A null topic list asks for all topics, so the default answer includes "t".
  md.Topics.reset();
  {
    KafkaConn c(cluster.Port(1));
    auto first = c.Call<kafkaproto::ApiVersionsResponse>(av);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->ApiKeys.size(), 1u);
    EXPECT_EQ(first->ApiKeys[0].MaxVersion, 4);
    // Both requests are sent before anything is read. The first gets no answer, so the test waits
    // for the second one's ID.
    int32_t silent_id = c.Send(md);
    int32_t answered_id = c.Send(md);
    auto answered = c.Receive<kafkaproto::MetadataResponse>(md, answered_id);
    ASSERT_NE(answered, nullptr) << "the silent request got no answer, the next one did";
    EXPECT_EQ(silent_id + 1, answered_id);
    ASSERT_EQ(answered->Topics.size(), 1u);
    EXPECT_EQ(answered->Topics[0].Partitions.at(0).LeaderId, 1);
    c.Send(md);
    // Read as a bare frame, since the scripted ID 99 belongs to no request sent.
    auto wrong = c.ReadFrame(20s);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(Correlation(*wrong), 99);
    c.Send(av);
    auto six = c.ReadFrame(20s);
    ASSERT_TRUE(six.has_value());
    EXPECT_EQ(*six, six_byte_body);
  }
  struct {
    const char* name;
    const kafkaproto::Request* req;
    std::string want;  // exact bytes answered; empty when the connection ends instead
  } raw[] = {{"HTTP", &av, http}, {"TLS alert", &av, alert}};
  // The order of the rows matters: the first opens connection 1 and the second connection 2.
  for (const auto& r : raw) {
    RawConn c(cluster.Address(1));
    ASSERT_TRUE(c.ok());
    c.Send(*r.req, 1);
    // Reads by byte count because these answers have no size in front; ReadFrame would take their
    // first four bytes for one.
    EXPECT_EQ(c.Read(r.want.size()).value_or("<failed>"), r.want) << r.name;
  }
  {
    RawConn closed(cluster.Address(1));
    closed.Send(md, 1);
    // An orderly close shows up as end of file, where the reset below gives ECONNRESET.
    EXPECT_TRUE(closed.Read(1).error().SameAs(vt::core::ErrEOF()));
  }
  {
    RawConn reset(cluster.Address(1));
    reset.Send(md, 1);
    auto r = reset.Read(1);
    ASSERT_FALSE(r.ok());
    const auto* sys = vt::core::As<zir::SyscallError>(r.error());
    ASSERT_NE(sys, nullptr) << r.error().message();
    EXPECT_EQ(sys->Errno, ECONNRESET);
  }
  {
    RawConn broken(cluster.Address(1));
    broken.Send(md, 1);
    // Waiting for the connection to end comes first, so the broker has dealt with the request by
    // the time its failures are read.
    EXPECT_TRUE(broken.Read(1).error().SameAs(vt::core::ErrEOF()));
    auto failures = cluster.Failures();
    // Exactly one: the scripted closes, resets and odd answers before this count as no failure.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("expected key 0"), std::string::npos) << failures[0];
  }
  {
    RawConn held(cluster.Address(1));
    held.Send(av, 7);
    // The fifth ApiVersions request: two came on connection 0 and one each on 1 and 2. Without
    // this wait Release could come first, and a name already released answers at once, so nothing
    // would be held.
    ASSERT_TRUE(cluster.WaitForRequest(18, 5, 10s));  // arrived, and is being held
    cluster.Release("go");
    auto answer = held.ReadFrame();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(Correlation(*answer), 7);
  }
}

// SaslHandshake v0, then a raw SASL token and its raw answer.
TEST(FakeBroker, RawSaslFrames) {
  FakeBroker cluster(1);
  auto handshake = [](const kafkaproto::DecodedRequest&) {
    auto r = std::make_unique<kafkaproto::SaslHandshakeResponse>();
    r->Mechanisms = {"PLAIN"};
    return r;
  };
  cluster.Script(1, 0,
                 {Step::Expect(17, 0, 0).Answer(handshake), Step::ExpectRawFrame().Raw(Frame(""))});
  RawConn c(cluster.Address(1));
  kafkaproto::SaslHandshakeRequest hs;
  hs.SetVersion(0);
  hs.Mechanism = "PLAIN";
  c.Send(hs, 1);
  auto answer = c.ReadFrame();
  ASSERT_TRUE(answer.ok());
  // Skips the four-byte correlation ID, which is the whole response header at this version.
  auto decoded = kafkaproto::DecodeResponseBody(17, 0, std::string_view(*answer).substr(4));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(dynamic_cast<kafkaproto::SaslHandshakeResponse&>(**decoded).Mechanisms,
            std::vector<std::string>{"PLAIN"});
  // Ten bytes with two zero bytes among them, so the length has to be given.
  const std::string token("\0user\0pass", 10);
  c.Write(Frame(token));
  EXPECT_EQ(c.Read(4).value_or("<failed>"), std::string(4, '\0'));
  auto frames = cluster.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].key, -1);
  // Frames are recorded without their size, so this compares with the token itself and not with
  // the framed bytes that were written.
  EXPECT_EQ(frames[1].frame, token);
  EXPECT_TRUE(cluster.Failures().empty());
}

}  // namespace
}  // namespace zolvane::testing
