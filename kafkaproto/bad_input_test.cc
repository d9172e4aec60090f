// Malformed input against every decoder: truncations, lengths and counts beyond the buffer,
// negative counts and overlong varints must fail cleanly, and no decoder may allocate from a
// size it has only read.

#include <gtest/gtest.h>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"
#include "kafkaproto/testgen/messages.h"
#include "kafkaproto/testing/alloc_tracker.h"
#include "kafkaproto/testing/roundtrip.h"

namespace kafkaproto {
namespace {

const std::string kZeroKiB4(4096, '\0');

using Factory = std::unique_ptr<Message> (*)(int16_t);

std::unique_ptr<Message> MainRequest(int16_t k) { return NewRequest(k); }
std::unique_ptr<Message> MainResponse(int16_t k) { return NewResponse(k); }
std::unique_ptr<Message> TestRequest(int16_t k) { return testdata::NewRequest(k); }
std::unique_ptr<Message> TestResponse(int16_t k) { return testdata::NewResponse(k); }

// Bodies that announce large counts and lengths in every form the codec reads.
std::vector<std::string> Hostile() {
  std::vector<std::string> out;
  out.push_back(std::string(64, '\x7f'));                     // huge positive int16/int32 lengths
  out.push_back(std::string(64, '\xff'));                     // -1 everywhere, overlong varints
  out.push_back(std::string(64, '\xfe'));                     // negative counts below -1
  out.push_back(std::string("\x00\x00\x00\x05\x00\x00", 6));  // count 5 with nothing behind
  std::string v;
  for (int i = 0; i < 16; ++i) v += std::string("\x80\x80\x80\x80\x10", 5);  // overflowing varints
  out.push_back(v);
  std::string mix;
  testing::Rng g(7);
  for (int i = 0; i < 200; ++i) mix.push_back(static_cast<char>(g.Next()));
  out.push_back(mix);
  return out;
}

TEST(BadInput, EveryDecoderRefusesHostileBodiesWithoutLargeAllocations) {
  const auto hostile = Hostile();
  for (Factory make : {MainRequest, MainResponse, TestRequest, TestResponse}) {
    for (int16_t key = 0; key <= 80; ++key) {
      auto probe = make(key);
      if (!probe) continue;
      for (int16_t v = probe->MinVersion(); v <= probe->MaxVersion(); ++v) {
        for (const auto& body : hostile) {
          auto m = make(key);
          m->SetVersion(v);
          {
            testing::Armed armed;
            (void)m->ReadFrom(body);
          }
          // Input of these sizes can back no more than a few KiB of decoded data.
          EXPECT_LT(testing::LargestAllocation(), size_t{64} << 10)
              << m->Name() << " v" << v << (m->IsRequest() ? " request" : " response");
          EXPECT_LT(testing::TotalAllocated(), size_t{64} << 10)
              << m->Name() << " v" << v << (m->IsRequest() ? " request" : " response");
        }
      }
    }
  }
}

TEST(BadInput, CountsTheBytesBackDecodeAtTheirOwnCost) {
  // A quarter million empty topic names are a valid request: they decode, and what they cost is
  // the elements themselves, not a reservation from the count.
  constexpr uint32_t kTopics = 1 << 18;
  std::string body;
  zolvane::kbin::AppendInt32(body, kTopics);
  body.append(size_t{2} * kTopics, '\0');
  MetadataRequest m;
  m.SetVersion(0);
  {
    testing::Armed armed;
    ASSERT_FALSE(m.ReadFrom(body));
  }
  ASSERT_TRUE(m.Topics.has_value());
  EXPECT_EQ(m.Topics->size(), kTopics);
  EXPECT_LT(testing::TotalAllocated(), 3 * kTopics * sizeof(MetadataRequest::MetadataRequestTopic));
  // One more than the bytes hold is refused at once.
  body.replace(0, 4, std::string("\x00\x04\x00\x01", 4));
  MetadataRequest again;
  again.SetVersion(0);
  {
    testing::Armed armed;
    EXPECT_TRUE(again.ReadFrom(body));
  }
  EXPECT_LT(testing::TotalAllocated(), size_t{64} << 10);
}

// The shortest record: length 6, attributes, timestamp and offset deltas 0, null key and value,
// no headers.
const std::string kMinimalRecord("\x0c\x00\x00\x00\x01\x01\x00", 7);

TEST(BadInput, RecordCountsAndHeaderCountsAreBoundByTheBytes) {
  constexpr int32_t kRecords = 600000;  // about 4 MiB of minimal records
  std::string data;
  for (int32_t i = 0; i < kRecords; ++i) data += kMinimalRecord;
  RecordBatch b;
  b.records = data;
  b.num_records = kRecords + 1;
  RecordStorage storage;
  {
    testing::Armed armed;
    EXPECT_FALSE(DecodeRecords(b, storage).ok());
  }
  EXPECT_LT(testing::TotalAllocated(), size_t{64} << 10);
  // A count the bytes back decodes, at the cost of its records.
  constexpr int32_t kBacked = 100000;
  b.records = std::string_view(data).substr(0, kBacked * kMinimalRecord.size());
  b.num_records = kBacked;
  {
    testing::Armed armed;
    auto got = DecodeRecords(b, storage);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->size(), static_cast<size_t>(kBacked));
  }
  EXPECT_LT(testing::TotalAllocated(), 3 * kBacked * sizeof(Record));

  // A record announcing more headers than its bytes could hold.
  std::string rec("\x0e\x00\x00\x00\x01\x01\x7e\x00", 8);  // 63 headers, one byte left
  RecordBatch h;
  h.records = rec;
  h.num_records = 1;
  {
    testing::Armed armed;
    EXPECT_FALSE(DecodeRecords(h, storage).ok());
  }
  EXPECT_LT(testing::TotalAllocated(), size_t{4} << 10);
}

TEST(BadInput, MessageSetWrappersShareOneDecompressionBudget) {
  // Three gzip wrappers of about 1 MiB each: within a budget of 2.5 MiB every wrapper alone
  // fits, the set does not.
  std::vector<LegacyMessage> inner(256);
  for (auto& m : inner) m.value = std::string_view(kZeroKiB4);
  std::string set;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(AppendMessageSet(set, 1, 1, inner));
  std::string one;
  ASSERT_FALSE(AppendMessageSet(one, 1, 1, inner));
  RecordStorage storage;
  constexpr size_t kBudget = size_t{5} << 19;
  auto alone = DecodeMessageSet(one, storage, false, kBudget);
  ASSERT_TRUE(alone.ok()) << alone.error().message();
  EXPECT_EQ(alone->size(), inner.size());
  storage.clear();
  auto all = DecodeMessageSet(set, storage, false, kBudget);
  EXPECT_FALSE(all.ok());
  size_t kept = 0;
  for (const auto& buf : storage) kept += buf.size();
  EXPECT_LE(kept, kBudget);
  storage.clear();
  auto enough = DecodeMessageSet(set, storage, false, size_t{4} << 20);
  ASSERT_TRUE(enough.ok()) << enough.error().message();
  EXPECT_EQ(enough->size(), 3 * inner.size());
}

TEST(BadInput, CountsAndVarints) {
  using testdata::MetadataRequest;
  using testdata::MetadataResponse;
  struct Case {
    const char* name;
    int16_t version;
    std::string body;
    bool ok;
  } cases[] = {
      // v1 topics are nullable: -1 is a null array, -2 is no count at all.
      {"null topics", 1, std::string("\xff\xff\xff\xff", 4), true},
      {"count -2", 1, std::string("\xff\xff\xff\xfe", 4), false},
      // v0 topics are not nullable.
      {"null where not nullable", 0, std::string("\xff\xff\xff\xff", 4), false},
      {"count beyond the buffer", 0, std::string("\x00\x00\x03\xe8\x00\x01x", 7), false},
      {"absurd count", 0, std::string("\x7f\xff\xff\xff", 4), false},
      // v9: compact array count, then tagged fields of the request.
      {"compact count", 9, std::string("\x01\x01\x00\x00\x00", 5), true},
      {"overlong compact count", 9, std::string("\x81\x80\x80\x80\x80\x00", 6), false},
      {"fifth varint byte too big", 9, std::string("\x81\x80\x80\x80\x10", 5), false},
      {"tag count beyond the buffer", 9, std::string("\x01\x01\x00\x00\x05\x00", 6), false},
      {"tag size beyond the buffer", 9, std::string("\x01\x01\x00\x00\x01\x00\x09", 7), false},
  };
  for (const auto& c : cases) {
    MetadataRequest m;
    m.SetVersion(c.version);
    vt::core::Error err = m.ReadFrom(c.body);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.message();
  }
  MetadataRequest nul;
  nul.SetVersion(1);
  ASSERT_FALSE(nul.ReadFrom(std::string("\xff\xff\xff\xff", 4)));
  EXPECT_FALSE(nul.Topics.has_value());
  // Unknown versions are refused, not guessed.
  MetadataResponse r;
  r.SetVersion(13);
  EXPECT_TRUE(r.ReadFrom(""));
}

TEST(BadInput, RequestFramesOfEveryKnownKey) {
  // Whole requests: a valid frame of every key decodes; flipping the key to an unknown one or
  // cutting the body fails.
  for (int16_t key : RequestKeys()) {
    auto req = NewRequest(key);
    req->SetVersion(req->MaxVersion());
    std::string frame;
    EXPECT_FALSE(AppendRequestFrame(frame, *req, 11, "client"));
    std::string_view body = std::string_view(frame).substr(4);
    auto d = DecodeRequest(body);
    ASSERT_TRUE(d.ok()) << req->Name() << ": " << d.error().message();
    EXPECT_EQ(d->header.header.correlation_id, 11);
    EXPECT_EQ(d->header.header.client_id, std::optional<std::string>("client"));
    std::string again;
    EXPECT_FALSE(d->request->AppendTo(again));
    std::string orig;
    EXPECT_FALSE(req->AppendTo(orig));
    EXPECT_EQ(again, orig);
    if (!orig.empty()) {
      EXPECT_FALSE(DecodeRequest(body.substr(0, body.size() - 1)).ok()) << req->Name();
    }
  }
  std::string unknown("\x03\xe7\x00\x00\x00\x00\x00\x01\xff\xff", 10);
  EXPECT_FALSE(DecodeRequest(unknown).ok());
}

TEST(Defaults, NewMessagesCarryProtocolDefaults) {
  // Fields with declared defaults start at them; absent nullable fields start present and empty.
  testdata::MetadataResponse r;
  EXPECT_EQ(r.ControllerId, -1);
  EXPECT_EQ(r.ClusterId, std::nullopt);
  EXPECT_EQ(r.ClusterAuthorizedOperations, INT32_MIN);
  testdata::MetadataRequest q;
  EXPECT_TRUE(q.AllowAutoTopicCreation);
  ASSERT_TRUE(q.Topics.has_value());
  testdata::ApiVersionsResponse a;
  EXPECT_EQ(a.FinalizedFeaturesEpoch, -1);
  // Decoding a version without a field leaves its default.
  a.SetVersion(0);
  ASSERT_FALSE(a.ReadFrom(std::string("\x00\x00\x00\x00\x00\x00", 6)));
  EXPECT_EQ(a.FinalizedFeaturesEpoch, -1);
  EXPECT_EQ(a.ThrottleTimeMs, 0);
  // A tagged field equal to its default is not written; a different value is.
  a.SetVersion(3);
  std::string plain, tagged;
  EXPECT_FALSE(a.AppendTo(plain));
  a.FinalizedFeaturesEpoch = 5;
  EXPECT_FALSE(a.AppendTo(tagged));
  EXPECT_EQ(plain.size() + 10, tagged.size());  // tag, size, eight bytes
  testdata::ApiVersionsResponse back;
  back.SetVersion(3);
  ASSERT_FALSE(back.ReadFrom(tagged));
  EXPECT_EQ(back.FinalizedFeaturesEpoch, 5);
  // Unknown tagged fields are kept and written back.
  std::string with_unknown = plain;
  with_unknown.back() = 1;  // one tagged field
  with_unknown += std::string("\x09\x02hi", 4);
  testdata::ApiVersionsResponse u;
  u.SetVersion(3);
  ASSERT_FALSE(u.ReadFrom(with_unknown));
  ASSERT_EQ(u.unknown_tags.size(), 1u);
  EXPECT_EQ(u.unknown_tags[0].tag, 9u);
  std::string re;
  EXPECT_FALSE(u.AppendTo(re));
  EXPECT_EQ(re, with_unknown);
}

TEST(Defaults, RealDefinitionsWhenPresent) {
  // OffsetCommit's generation and Fetch's replica ID default to -1.
  if (auto oc = NewRequest(8)) {
    oc->SetVersion(1);
    std::string enc;
    EXPECT_FALSE(oc->AppendTo(enc));
    // group ID (empty string), then the generation.
    ASSERT_GE(enc.size(), 6u);
    EXPECT_EQ(enc.substr(2, 4), std::string("\xff\xff\xff\xff", 4));
  }
  if (auto f = NewRequest(1)) {
    f->SetVersion(0);
    std::string enc;
    EXPECT_FALSE(f->AppendTo(enc));
    ASSERT_GE(enc.size(), 4u);
    EXPECT_EQ(enc.substr(0, 4), std::string("\xff\xff\xff\xff", 4));
  }
}

TEST(Routing, MarkersAndThrottle) {
  testdata::MetadataResponse r;
  r.SetVersion(5);
  EXPECT_EQ(r.ThrottleMillis(), std::optional<int32_t>(0));
  EXPECT_FALSE(r.ThrottlesAfterResponse());
  r.SetVersion(6);
  EXPECT_TRUE(r.ThrottlesAfterResponse());
  r.SetVersion(2);
  EXPECT_EQ(r.ThrottleMillis(), std::nullopt);
  testdata::MetadataRequest q;
  EXPECT_FALSE(q.IsAdminRequest());
  EXPECT_FALSE(q.BrokerTimeoutMillis().has_value());
  auto resp = q.ResponseKind();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ApiKey(), 3);
  EXPECT_EQ(NameForKey(3), NewRequest(3) ? "Metadata" : "");
  EXPECT_EQ(NameForKey(999), "");
}

}  // namespace
}  // namespace kafkaproto
