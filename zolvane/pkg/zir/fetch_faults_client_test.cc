// A consumer against a scripted broker on a stepped clock: a fetch held for its whole wait, and
// batches that cannot be decoded.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/record_batch.h"
#include "pkg/crc32c/crc32c.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testing::Step;
namespace kp = kafkaproto;

// A batch of one record per value from offset first, compressed with codec.
std::string batch(int64_t first, const std::vector<std::string>& values, int16_t codec = 0) {
  kp::RecordBatch b;
  b.base_offset = first;
  b.partition_leader_epoch = 0;
  b.attributes = codec;
  std::vector<kp::Record> recs;
  for (size_t i = 0; i < values.size(); ++i) {
    kp::Record r;
    r.offset_delta = static_cast<int32_t>(i);
    r.value = std::string_view(values[i]);
    recs.push_back(r);
  }
  b.last_offset_delta = static_cast<int32_t>(recs.size()) - 1;
  std::string out;
  EXPECT_FALSE(kp::AppendRecordBatch(out, b, recs));
  return out;
}

// Recomputes a batch's checksum after a test changed bytes it covers.
void fixCrc(std::string& b) {
  uint32_t crc = vt::crc32c::Value(std::string_view(b).substr(21));
  for (int i = 0; i < 4; i++) b[17 + i] = static_cast<char>(crc >> (24 - 8 * i));
}

// An answer giving every partition of the fetch the records bytes.
std::unique_ptr<kp::FetchResponse> answerWith(const kp::DecodedRequest& d, const std::string& recs,
                                              int64_t hwm) {
  const auto& req = dynamic_cast<const kp::FetchRequest&>(*d.request);
  auto r = std::make_unique<kp::FetchResponse>();
  r->SetVersion(d.request->GetVersion());
  for (const auto& t : req.Topics) {
    kp::FetchResponse::FetchableTopicResponse rt;
    rt.Topic = t.Topic;
    rt.TopicId = t.TopicId;
    for (const auto& p : t.Partitions) {
      kp::FetchResponse::PartitionData rp;
      rp.PartitionIndex = p.Partition;
      rp.HighWatermark = hwm;
      rp.LastStableOffset = hwm;
      if (!recs.empty()) rp.Records = kp::Bytes(std::string(recs));
      rt.Partitions.push_back(rp);
    }
    r->Responses.push_back(rt);
  }
  return r;
}

// The fetch requests that named a partition, in arrival order.
std::vector<std::unique_ptr<kp::FetchRequest>> fetchesOf(const FakeBroker& fb) {
  std::vector<std::unique_ptr<kp::FetchRequest>> out;
  for (const auto& f : fb.Frames()) {
    if (f.key != 1) continue;
    auto d = kp::DecodeRequest(f.frame);
    if (!d.ok()) continue;
    std::unique_ptr<kp::Request> r = std::move(d->request);
    auto* fr = dynamic_cast<kp::FetchRequest*>(r.get());
    if (fr == nullptr || fr->Topics.empty()) continue;
    r.release();
    out.emplace_back(fr);
  }
  return out;
}

// What non-waiting polls returned: "offset=value" per record and "!error text" per error.
struct polled {
  std::vector<std::string> events;
  std::string join() const {
    std::string out;
    for (const std::string& e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
};

void pollInto(Client& cl, polled& p) {
  Fetches fs = cl.PollRecordsBlocking(std::nullopt, 0);
  for (const Fetch& f : fs) {
    for (const FetchTopic& t : f.Topics) {
      for (const FetchPartition& fp : t.Partitions) {
        for (const auto& r : fp.Records) {
          p.events.push_back(std::to_string(r->Offset) + "=" + std::string(r->Value.value_or("")));
        }
        if (fp.Err) p.events.push_back("!" + fp.Err.message());
      }
    }
  }
}

// Polls without waiting until an error arrived.
bool pollUntilError(Client& cl, polled& p) {
  return testutil::eventually([&] {
    pollInto(cl, p);
    return !p.events.empty() && p.events.back()[0] == '!';
  });
}

// Steps the clock to its next timer while that is due within d from now, never past it, until
// the k-th fetch naming a partition arrived; stepping only to timers that exist keeps the
// client's other timers from firing early.
bool stepUntilFetch(vt::core::FakeClock& clock, const FakeBroker& fb, size_t k, Duration d) {
  const vt::core::TimePoint until = clock.Now() + d;
  return testutil::eventually([&] {
    if (fetchesOf(fb).size() >= k) return true;
    std::optional<vt::core::TimePoint> due = clock.NextDue();
    if (due && *due <= until && *due > clock.Now()) clock.Advance(*due - clock.Now());
    return false;
  });
}

std::shared_ptr<PartitionOffsets> fromStart() {
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][0] = NewOffset().At(0);
  return parts;
}

// The broker holds the first fetch for the whole FetchMaxWait, three times the request
// overhead: the read deadline of a fetch includes its wait, so the answer arrives on the same
// connection.
TEST(FetchFaultsClient, AFetchHeldForItsWholeWaitKeepsTheConnection) {
  vt::core::FakeClock clock;
  FakeBroker fb(1, {{"t", {1}}});
  const std::string held = batch(0, {"held"});
  fb.ScriptKey(1, 1,
               {Step::Expect(1)
                    .Answer([&](const kp::DecodedRequest& d) { return answerWith(d, held, 1); })
                    .HoldUntil("late")});
  fb.Handle(1, [](int32_t, const kp::DecodedRequest& d) { return answerWith(d, "", 1); });
  auto made = newClientWithClock({SeedBrokers({fb.Address(1)}), ConsumePartitions(fromStart()),
                                  FetchMaxWait(3s), RequestTimeoutOverhead(1s)},
                                 clock);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  ASSERT_TRUE(testutil::eventually([&] { return fetchesOf(fb).size() == 1; }));
  const int conns = fb.Connections(1);

  const vt::core::TimePoint start = clock.Now();
  ASSERT_TRUE(testutil::advanceUntil(clock, 10ms, [&] { return clock.Now() - start >= 3s; }));
  EXPECT_EQ(fetchesOf(fb).size(), 1u) << "the held fetch was given up and sent again";
  fb.Release("late");
  polled p;
  EXPECT_TRUE(testutil::eventually([&] {
    pollInto(*cl, p);
    return !p.events.empty();
  }));
  EXPECT_EQ(p.join(), "0=held");
  EXPECT_EQ(fb.Connections(1), conns) << "the fetch connection was closed";
  EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
  EXPECT_TRUE(testutil::closeStepping(cl, clock));
}

// A partition whose batch fails its checksum or decompression is handed to the poll as an
// error, then fetched again only after the retry back-off of that many failures in a row, each
// time with a warning naming the partition, the offset and the count.
TEST(FetchFaultsClient, ABatchThatCannotBeDecodedIsFetchedAgainAfterTheBackoff) {
  std::string badCrc = batch(0, {"a", "b"});
  badCrc.back() ^= 1;
  std::string badZstd = batch(0, {"a", "b", "c"}, 4);
  badZstd[kp::kRecordBatchOverhead + 6] ^= 0x5a;
  fixCrc(badZstd);
  struct Case {
    const char* name;
    std::string records;
    const char* wantErr;
  };
  const Case cases[] = {
      {"checksum", badCrc, "encoded crc"},
      {"decompression", badZstd, "unable to decompress the record batch at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::core::FakeClock clock;
    FakeBroker fb(1, {{"t", {1}}});
    fb.Handle(1, [&](int32_t, const kp::DecodedRequest& d) { return answerWith(d, c.records, 3); });
    auto logger = std::make_shared<testutil::recordingLogger>(LogLevelWarn);
    auto made = newClientWithClock(
        {SeedBrokers({fb.Address(1)}), ConsumePartitions(fromStart()), WithLogger(logger),
         RetryBackoffFn([](int64_t n) { return Duration(100ms * n); })},
        clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Client> cl = *made;
    for (size_t k = 1; k <= 3; ++k) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(testutil::eventually([&] { return fetchesOf(fb).size() == k; }));
      polled p;
      ASSERT_TRUE(pollUntilError(*cl, p));
      EXPECT_NE(p.join().find(c.wantErr), std::string::npos) << p.join();
      EXPECT_FALSE(testutil::eventually([&] { return fetchesOf(fb).size() > k; }, 50ms))
          << "fetched again before the back-off";
      const vt::core::TimePoint before = clock.Now();
      const Duration wait = 100ms * static_cast<int64_t>(k);
      ASSERT_TRUE(stepUntilFetch(clock, fb, k + 1, wait));
      EXPECT_EQ(clock.Now() - before, wait);
      EXPECT_EQ(fetchesOf(fb).back()->Topics[0].Partitions[0].FetchOffset, 0);
    }
    // "p<partition>@<offset>x<times>" of each warning.
    auto warned = [&] {
      std::vector<std::string> out;
      for (const auto& l : logger->lines()) {
        if (l.msg !=
            "fetched a batch that cannot be decoded; backing off before fetching it again") {
          continue;
        }
        std::string line;
        for (size_t i = 0; i + 1 < l.kv.size(); i += 2) {
          const std::string key = std::any_cast<const char*>(l.kv[i]);
          const std::any& v = l.kv[i + 1];
          if (key == "partition") line += "p" + std::to_string(std::any_cast<int32_t>(v));
          if (key == "offset") line += "@" + std::to_string(std::any_cast<int64_t>(v));
          if (key == "times") line += "x" + std::to_string(std::any_cast<int32_t>(v));
        }
        out.push_back(line);
      }
      return out;
    };
    EXPECT_TRUE(testutil::eventually([&] { return warned().size() >= 4; }));
    EXPECT_EQ(warned(), (std::vector<std::string>{"p0@0x1", "p0@0x2", "p0@0x3", "p0@0x4"}));
    EXPECT_TRUE(testutil::closeStepping(cl, clock));
  }
}

// A batch that holds fewer records than it declares ends the partition's records with an error
// naming it: the records read from it are returned, the batch after it is not, and the next
// fetch asks for the first record missing.
TEST(FetchFaultsClient, ABatchShortOfItsRecordsIsAnErrorNamingItsOffset) {
  std::string shortBatch = batch(2, {"c", "d"});
  {
    shortBatch[kp::kRecordBatchOverhead - 1] = 3;  // declares three records
    uint8_t& lastDelta = reinterpret_cast<uint8_t&>(shortBatch[26]);
    lastDelta = 2;
    fixCrc(shortBatch);
  }
  const std::string records = batch(0, {"a", "b"}) + shortBatch + batch(5, {"f"});
  vt::core::FakeClock clock;
  FakeBroker fb(1, {{"t", {1}}});
  fb.Handle(1, [&](int32_t, const kp::DecodedRequest& d) {
    const auto& req = dynamic_cast<const kp::FetchRequest&>(*d.request);
    // From the first record missing, the broker serves the short batch and what follows.
    const bool fromStart = req.Topics.empty() || req.Topics[0].Partitions.empty() ||
                           req.Topics[0].Partitions[0].FetchOffset < 2;
    return answerWith(d, fromStart ? records : records.substr(batch(0, {"a", "b"}).size()), 6);
  });
  auto made = newClientWithClock({SeedBrokers({fb.Address(1)}), ConsumePartitions(fromStart()),
                                  RetryBackoffFn([](int64_t n) { return Duration(100ms * n); })},
                                 clock);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;
  polled p;
  ASSERT_TRUE(pollUntilError(*cl, p));
  EXPECT_EQ(
      p.join(),
      "0=a 1=b 2=c 3=d !record batch at offset 2 declares 3 records but only 2 could be read");
  // The back-off (100 ms) runs from when the answer was handled, which on a loaded machine can
  // come after the stepping below has moved the clock for another timer.
  const vt::core::TimePoint before = clock.Now();
  ASSERT_TRUE(stepUntilFetch(clock, fb, 2, 500ms))
      << "stepped " << (clock.Now() - before).count() << " next due "
      << (clock.NextDue() ? (*clock.NextDue() - before).count() : -1) << " fetches "
      << fetchesOf(fb).size() << " frames " << fb.Frames().size();
  EXPECT_EQ(fetchesOf(fb).back()->Topics[0].Partitions[0].FetchOffset, 4);
  EXPECT_TRUE(testutil::closeStepping(cl, clock));
}

// Answers that leave every partition of the fetch where it was, to be fetched again from the
// same broker: the next fetch waits out the retry back-off instead of going out at once, over
// and over, for as long as the broker answers so.
TEST(FetchFaultsClient, AnAnswerThatMovesNothingIsFetchedAgainAfterTheBackoff) {
  struct Case {
    const char* name;
    int16_t errorCode;
    int32_t preferredReplica;
  };
  const Case cases[] = {
      {"fenced leader epoch before anything was consumed", 74, -1},
      {"preferred replica on a broker the client does not know", 0, 9},
      {"preferred replica on the broker that answered", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::core::FakeClock clock;
    FakeBroker fb(1, {{"t", {1}}});
    fb.Handle(1, [&](int32_t, const kp::DecodedRequest& d) {
      std::unique_ptr<kp::FetchResponse> r = answerWith(d, "", 3);
      for (auto& t : r->Responses) {
        for (auto& p : t.Partitions) {
          p.ErrorCode = c.errorCode;
          p.PreferredReadReplica = c.preferredReplica;
        }
      }
      return r;
    });
    auto made = newClientWithClock({SeedBrokers({fb.Address(1)}), ConsumePartitions(fromStart()),
                                    RetryBackoffFn([](int64_t n) { return Duration(100ms * n); })},
                                   clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Client> cl = *made;
    ASSERT_TRUE(testutil::eventually([&] { return fetchesOf(fb).size() >= 1; }));
    const vt::core::TimePoint before = clock.Now();
    ASSERT_TRUE(stepUntilFetch(clock, fb, 2, 500ms));
    EXPECT_GE(clock.Now() - before, 100ms) << "fetched again before the back-off";
    EXPECT_TRUE(testutil::closeStepping(cl, clock));
  }
}

}  // namespace
}  // namespace zolvane::zir
