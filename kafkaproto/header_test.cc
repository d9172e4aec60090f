#include "kafkaproto/header.h"

#include <gtest/gtest.h>

#include <memory>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/record_batch.h"

namespace kafkaproto {
namespace {

TEST(RequestHeader, EveryHeaderVersionRoundTrips) {
  struct Case {
    int16_t key, version, header_version;
  } cases[] = {
      {7, 0, 0},    // ControlledShutdown v0 has no client ID
      {3, 8, 1},    // Metadata before its flexible versions
      {3, 9, 2},    // and from them on
      {18, 3, 2},   // ApiVersions v3 sends a flexible header though its answer's is v0
      {999, 0, 1},  // unknown keys are read as header v1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " v" << c.version);
    ASSERT_EQ(RequestHeaderVersion(c.key, c.version), c.header_version);
    RequestHeader h{c.key, c.version, 77, std::string("client"), {}};
    if (c.header_version == 0) h.client_id.reset();
    if (c.header_version == 2) h.unknown_tags.push_back({4, "tg"});
    std::string out;
    EXPECT_FALSE(AppendRequestHeader(out, h, c.header_version));
    out.append("body");
    auto p = ParseRequestHeader(out);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->header, h);
    EXPECT_EQ(p->header_version, c.header_version);
    EXPECT_EQ(p->body, "body");
  }
  // A null client ID is the int16 length -1, never a compact string.
  std::string out;
  EXPECT_FALSE(AppendRequestHeader(out, RequestHeader{3, 9, 1, std::nullopt, {}}, 2));
  EXPECT_EQ(out.substr(8), std::string("\xff\xff\x00", 3));
  EXPECT_EQ(ResponseHeaderVersion(18, 3), 0);
  EXPECT_EQ(ResponseHeaderVersion(3, 9), 1);
  EXPECT_EQ(ResponseHeaderVersion(3, 8), 0);
}

TEST(RequestHeader, TruncatedFails) {
  std::string full;
  EXPECT_FALSE(AppendRequestHeader(full, RequestHeader{3, 1, 9, std::string("abc"), {}}, 1));
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(ParseRequestHeader(std::string_view(full).substr(0, n)).ok()) << n;
  }
  EXPECT_TRUE(ParseRequestHeader(full).ok());
}

TEST(ResponseHeader, RoundTrip) {
  for (int16_t hv : {0, 1}) {
    std::string out;
    ResponseHeader h{42, {}};
    if (hv == 1) h.unknown_tags.push_back({3, "ab"});
    AppendResponseHeader(out, h, hv);
    out.append("rest");
    auto p = ParseResponseHeader(out, hv);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->header, h);
    EXPECT_EQ(p->body, "rest");
  }
  EXPECT_FALSE(ParseResponseHeader(std::string("\0\0\0\1", 4), 1).ok());
}

TEST(DecodeRequest, RecordBytesAliasOnlyWhenAsked) {
  ProduceRequest p;
  p.SetVersion(ProduceRequest::kMaxVersion);
  p.Acks = -1;
  p.TopicData.emplace_back().PartitionData.emplace_back().Records = Bytes("record bytes");
  std::string frame;
  EXPECT_FALSE(AppendRequestFrame(frame, p, 3, "c"));
  std::string_view req = std::string_view(frame).substr(4);
  for (DecodeMode mode : {DecodeMode::kAlias, DecodeMode::kCopy}) {
    auto d = DecodeRequest(req, mode);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto& got = static_cast<const ProduceRequest&>(*d->request);
    const Bytes& recs = *got.TopicData.at(0).PartitionData.at(0).Records;
    EXPECT_EQ(recs.view(), "record bytes");
    bool inside =
        recs.view().data() >= frame.data() && recs.view().data() < frame.data() + frame.size();
    EXPECT_EQ(recs.aliased(), mode == DecodeMode::kAlias);
    EXPECT_EQ(inside, mode == DecodeMode::kAlias);
  }
}

TEST(DecodeRequest, SharedRecordsOutliveTheirFrame) {
  // Records decoded from a shared frame hold it: the message, a copy of it, the record batch
  // and the decoded records all stay readable after the caller lets the frame go (AddressSanitizer
  // reports a use after free otherwise).
  RecordBatch batch;
  std::vector<Record> records(3);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].offset_delta = static_cast<int32_t>(i);
    records[i].value = i == 0 ? "first" : i == 1 ? "second" : "third";
  }
  std::string batch_bytes;
  ASSERT_FALSE(AppendRecordBatch(batch_bytes, batch, records));
  ProduceRequest p;
  p.SetVersion(9);
  p.TopicData.emplace_back().PartitionData.emplace_back().Records = Bytes(batch_bytes);
  auto frame = std::make_shared<std::string>();
  ASSERT_FALSE(AppendRequestFrame(*frame, p, 3, "c"));
  std::weak_ptr<std::string> watch = frame;

  auto d = DecodeRequest(std::string_view(*frame).substr(4), DecodeMode::Shared(frame));
  ASSERT_TRUE(d.ok()) << d.error().message();
  frame.reset();
  ASSERT_FALSE(watch.expired());
  auto copy = std::make_unique<ProduceRequest>(static_cast<const ProduceRequest&>(*d->request));
  d->request.reset();
  const Bytes& recs = *copy->TopicData.at(0).PartitionData.at(0).Records;
  EXPECT_TRUE(recs.aliased());
  EXPECT_EQ(recs.view(), batch_bytes);
  auto batches = ParseRecordBatches(recs.view(), false);
  ASSERT_TRUE(batches.ok()) << batches.error().message();
  RecordStorage storage;
  auto got = DecodeRecords(batches->at(0), storage);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at(1).value, std::optional<std::string_view>("second"));
  // The last holder of the bytes lets the frame go.
  copy.reset();
  EXPECT_TRUE(watch.expired());

  // A plain view holds nothing; Bytes::Shared holds the whole buffer.
  auto buf = std::make_shared<const std::string>("held");
  Bytes held = Bytes::Shared(buf);
  std::weak_ptr<const std::string> w = buf;
  buf.reset();
  EXPECT_EQ(held.view(), "held");
  EXPECT_FALSE(w.expired());
  EXPECT_EQ(Bytes::View("plain").owner(), nullptr);
}

}  // namespace
}  // namespace kafkaproto
