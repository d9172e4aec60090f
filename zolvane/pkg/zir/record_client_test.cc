// Records made by NewRecord, which holds the key and value in the record's own allocation:
// produced to a broker that keeps what it is sent, they are stored byte for byte, absent and
// empty kept apart; a copy, or a key moved out, outlives the record it came from.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/partitioner.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using vt::core::Error;
namespace kp = kafkaproto;

using bytes = std::optional<std::string>;

// Optional on both sides keeps a null apart from an empty string, and the defaulted equality
// checks that too: {nullopt, nullopt} differs from {"", ""}.
struct storedRecord {
  bytes key;
  bytes value;
  bool operator==(const storedRecord&) const = default;
};

// Decodes what the broker kept for one partition of topic t, in stored order. A batch that fails
// to parse fails the test and is skipped, so the remaining batches are still compared.
std::vector<storedRecord> storedRecords(const FakeBroker& fb, int32_t partition) {
  std::vector<storedRecord> out;
  for (const testing::StoredEntry& e : fb.Stored("t", partition)) {
    auto b = kp::ParseRecordBatch(e.bytes);
    EXPECT_TRUE(b.ok()) << b.error().message();
    if (!b.ok()) continue;
    kp::RecordStorage storage;
    auto recs = kp::DecodeRecords(*b, storage);
    EXPECT_TRUE(recs.ok()) << recs.error().message();
    if (!recs.ok()) continue;
    for (const kp::Record& r : *recs) {
      // A null key or value leaves its optional unset. The bytes are copied into strings, so the
      // result needs neither b nor storage, which both end with this iteration.
      storedRecord s;
      if (r.key) s.key = std::string(*r.key);
      if (r.value) s.value = std::string(*r.value);
      out.push_back(std::move(s));
    }
  }
  return out;
}

bytes asBytes(const RecordBytes& b) { return b.copy(); }

// The view points into b, so b must outlive its use. A null stays nullopt rather than turning into
// an empty view.
std::optional<std::string_view> asView(const bytes& b) {
  if (!b) return std::nullopt;
  return std::string_view(*b);
}

TEST(NewRecord, StoredByteForByteAndCopiesOutliveTheRecord) {
  FakeBroker fb(1, {{"t", {1}}});
  fb.KeepProduced();
  // Key 22 is Kafka's InitProducerId; the canned reply hands out producer id 7 at epoch 0.
  fb.Handle(22, [](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::InitProducerIdResponse>();
    r->ProducerId = 7;
    r->ProducerEpoch = 0;
    return r;
  });
  vt::core::FakeClock clock;
  std::vector<Opt> opts = {SeedBrokers({fb.Address(1)}), RecordPartitioner(ManualPartitioner())};
  for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
  auto made = newClientWithClock(opts, clock);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<Client> cl = *made;

  const std::string big(3000, 'v');
  // Order matters: both the stored records and the copies seen by the promises are compared with
  // this list by position.
  const std::vector<storedRecord> cases = {
      {"key", "value"},   {std::nullopt, "no key"},     {"no value", std::nullopt},
      {"", ""},           {std::nullopt, std::nullopt}, {std::string(40, 'k'), big},
      {"after big", "x"},
  };
  struct seen {
    std::mutex mu;
    std::vector<Record> copies;  // what each promise saw, copied out of the produced record
    std::vector<Error> errs;
    std::atomic<size_t> done{0};
  };
  // Shared with each promise, so a callback that runs after a failed ASSERT has left the test
  // still finds live state.
  auto st = std::make_shared<seen>();
  for (const storedRecord& c : cases) {
    std::shared_ptr<Record> r = NewRecord("t", asView(c.key), asView(c.value));
    ASSERT_EQ(asBytes(r->Key), c.key);
    ASSERT_EQ(asBytes(r->Value), c.value);
    cl->TryProduce(Context(), std::move(r), [st](Record* rec, Error err) {
      std::lock_guard lock(st->mu);
      st->copies.push_back(*rec);
      st->errs.push_back(std::move(err));
      // Counted after both pushes, so when the waiting loop sees the full count, copies and errs
      // are complete.
      st->done.fetch_add(1);
    });
  }
  ASSERT_TRUE(testutil::advanceUntil(clock, 20ms, [&] { return st->done.load() == cases.size(); }));
  EXPECT_EQ(storedRecords(fb, 0), cases);

  ASSERT_TRUE(testutil::closeStepping(cl, clock));
  cl.reset();
  // The client has let every produced record go: the copies own what they hold.
  std::lock_guard lock(st->mu);
  ASSERT_EQ(st->copies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(st->errs[i]) << st->errs[i].message();
    EXPECT_EQ(asBytes(st->copies[i].Key), cases[i].key) << i;
    EXPECT_EQ(asBytes(st->copies[i].Value), cases[i].value) << i;
  }
}

TEST(NewRecord, BytesLeavingTheRecordTakeTheirOwnCopy) {
  RecordBytes key;
  RecordBytes value;
  Record copied;
  {
    // This is the sole owner, so the record and its allocation go away at the end of the inner
    // scope, before key, value and copied are checked.
    std::shared_ptr<Record> r = NewRecord("topic-with-a-longer-name", "the key", "the value");
    EXPECT_EQ(r->Topic, "topic-with-a-longer-name");
    key = std::move(r->Key);
    value = r->Value;
    copied = *r;
    // Overwriting the source after the copies were taken shows that they do not follow later
    // changes to it.
    r->Value = "replaced";
    EXPECT_EQ(r->Value.view(), "replaced");
  }
  EXPECT_EQ(key.view(), "the key");
  EXPECT_EQ(value.view(), "the value");
  EXPECT_EQ(copied.Value.view(), "the value");
  EXPECT_FALSE(copied.Key.has_value());  // moved out before the copy
  EXPECT_EQ(copied.Topic, "topic-with-a-longer-name");
}

}  // namespace
}  // namespace zolvane::zir
