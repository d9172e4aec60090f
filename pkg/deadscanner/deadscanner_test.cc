/*
 * Runs whole scan jobs through Handler against an in-memory bucket, a fake stream client and a
 * fake clock, then checks the reported counts, the keys deleted, the dead-file requests and the
 * log lines. The fixture connects them: ListStore supplies the listing and records deletes, the
 * client answers from alive_, and RunJob drives the job on another thread while the test thread
 * moves the clock. Tests must fill the store and alive_ before RunJob, because the job reads them
 * while it runs. The clock, the stepped time and the recorded deletes carry over from one RunJob
 * to the next within a test.
 */
#include "pkg/deadscanner/deadscanner.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "pkg/blob/test_util.h"
#include "pkg/deadscanner/handler.h"
#include "pkg/jobs/testing/fakes.h"
#include "pkg/stream/segmentpath/segmentpath.h"

namespace vt::deadscanner {
namespace {

constexpr const char* kVci = "vci_7d0e1c2b_3a4f_4b5c_8d9e_0f1a2b3c4d5e";
constexpr const char* kBucket = "mem://dead-a";

using core::Error;
using core::Result;

// A bucket that lists given objects with given modification times and records the deletes.
class ListStore final : public blob::Store {
 public:
  struct Object {
    std::string key;
    core::WallTime mod_time;
  };
  // Keeps duplicates and insertion order, so a test can have the same key listed twice.
  void Add(const std::string& bucket, std::string key, core::WallTime mod_time) {
    std::lock_guard lock(mu_);
    objects_[bucket].push_back({std::move(key), mod_time});
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  size_t MaxInFlight() const { return max_in_flight_; }
  void FailDeleteOf(std::string key) { fail_ = std::move(key); }
  // Deletes wait until released (to count how many run at once).
  void HoldDeletes(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }

  Store& AsStore() override { return *this; }
  Result<blob::ListIteratorPtr> List(const core::Context&, std::string_view bucket,
                                     std::string_view prefix) override {
    std::lock_guard lock(mu_);
    auto it = std::make_unique<Iter>();
    // A bucket nobody added to gets an empty entry here, so listing it yields no objects rather
    // than an error.
    for (const auto& o : objects_[std::string(bucket)]) {
      // Keys starting with "x-" pass whatever the prefix is. This lets a test hand the scan a key
      // that a real prefix listing would have filtered out.
      if (std::string_view(o.key).starts_with(prefix) || o.key.find("x-") == 0) {
        // The iterator gets its own copies, so it can be read without mu_ and later Add calls do
        // not change a listing already begun.
        it->entries.push_back(o);
      }
    }
    return blob::ListIteratorPtr(std::move(it));
  }
  Error Delete(const core::Context&, std::string_view, std::string_view key) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so a held delete is in flight. The wait releases mu_, which lets
    // further deletes enter and be counted too.
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.wait(lock, [this] { return !hold_; });
    // Done before the failure check, so a refused delete also leaves the in-flight count.
    --in_flight_;
    // A refused key is not recorded, so Deleted() holds successful deletes only.
    if (key == fail_) return Error("delete refused");
    deleted_.emplace_back(key);
    return {};
  }
  // From here on the store operations just fail: the scan is expected to need only List and
  // Delete, and one that read or wrote object contents would get an error.
  Result<blob::ObjectAttributes> Attributes(const core::Context&, std::string_view,
                                            std::string_view) override {
    return Error("no");
  }
  Result<std::string> GetBytes(const core::Context&, std::string_view, std::string_view) override {
    return Error("no");
  }
  Result<std::string> GetBytesRange(const core::Context&, std::string_view, std::string_view,
                                    uint64_t, uint64_t) override {
    return Error("no");
  }
  Result<blob::ReadStreamPtr> GetStream(const core::Context&, std::string_view,
                                        std::string_view) override {
    return Error("no");
  }
  Result<blob::ReadStreamPtr> GetStreamRange(const core::Context&, std::string_view,
                                             std::string_view, uint64_t, uint64_t) override {
    return Error("no");
  }
  Error PutBytes(const core::Context&, std::string_view, std::string_view, blob::PooledBytesPtr,
                 const blob::PutStreamOptions&) override {
    return Error("no");
  }
  Result<blob::WriteStreamPtr> PutStream(const core::Context&, std::string_view, std::string_view,
                                         const blob::PutStreamOptions&) override {
    return Error("no");
  }
  Result<std::string> SignedURL(const core::Context&, std::string_view, std::string_view,
                                const blob::SignedURLOptions&) override {
    return Error("no");
  }

 private:
  struct Iter final : blob::ListIterator {
    std::vector<Object> entries;
    size_t i = 0;
    Result<blob::ListEntry> Next(const core::Context& ctx) override {
      // Cancellation is checked before the end of the list, so an expired context is reported even
      // when no entries remain.
      if (ctx.IsDone()) return ctx.Err();
      // The end is signalled by the EOF error, and further calls keep returning it because i no
      // longer moves.
      if (i == entries.size()) return core::ErrEOF();
      blob::ListEntry e;
      e.key = entries[i].key;
      e.mod_time = entries[i].mod_time;
      ++i;
      return e;
    }
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Object>> objects_;
  std::vector<std::string> deleted_;
  std::string fail_;
  bool hold_ = false;
  // max_in_flight_ is a high-water mark that is never lowered, so it gives the peak over the whole
  // life of the store, not of one run.
  size_t in_flight_ = 0, max_in_flight_ = 0;
};

// Builds the key with the same path function the stream code offers. The bucket is an input to it,
// so a key must be made for the bucket it is added to.
std::string Key(uint64_t id, const char* bucket = kBucket) {
  return stream::segmentpath::Path(kVci, id, bucket);
}

class DeadscannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<ListStore>();
    client_ = std::make_shared<jobs::testing::FakeStreamClient>(kVci);
    log_ = std::make_shared<instrumentation::testing::CaptureWriter>();
    // Everything dead unless listed as alive.
    client_->SetDeadFiles([this](const streampb::DeadFilesRequest& req) {
      streampb::DeadFilesResponse r;
      // One answer per requested ID, in request order: with alive_ = {2}, the request {1, 2, 5} is
      // answered dead, alive, dead.
      for (uint64_t id : req.file_ids()) r.add_dead(!alive_.count(id));
      return Result<streampb::DeadFilesResponse>(r);
    });
  }
  // Old and Young lie on either side of the minimum age that a job without its own setting uses.
  // Both are taken from the clock at the moment of the call, and the seconds a run steps through
  // are too few to make a young file old.
  core::WallTime Old() const { return clock_.WallNow() - std::chrono::hours(3); }
  core::WallTime Young() const { return clock_.WallNow() - std::chrono::minutes(10); }

  // Builds a valid job for this cluster; edit then changes single fields, so each test states only
  // what differs.
  agentpoolpb::JobInput Job(std::function<void(agentpoolpb::DeadscannerJobInput&)> edit = {}) {
    agentpoolpb::JobInput j;
    j.set_job_id("scan-1");
    j.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
    j.set_job_priority(agentpoolpb::PRIORITY_LOW);
    j.set_virtual_cluster_id(kVci);
    auto* in = j.mutable_deadscanner_job();
    // The trailing slash ends the cluster ID, so an ID that merely begins with the same text does
    // not match the prefix.
    in->set_bucket_prefix(std::string("vellumtide/") + kVci + "/");
    if (edit) edit(*in);
    return j;
  }

  // Runs the job on the stepped clock: time moves 10 ms per step until the job is done.
  Result<agentpoolpb::JobOutput> RunJob(const agentpoolpb::JobInput& job,
                                        std::vector<std::string> buckets = {kBucket},
                                        core::Duration timeout = std::chrono::seconds(30),
                                        std::function<void()> each_step = {}) {
    Handler h(blob::testing::CaptureScope(log_), HandlerConfig{std::move(buckets)}, store_, clock_);
    auto p = core::WithTimeout(core::Context::Background(), timeout, clock_);
    // The lambda borrows h, p and job by reference. That holds because fut.get() below waits for
    // the job before any of them goes out of scope.
    auto fut = std::async(std::launch::async,
                          [&] { return core::RunSync(h.HandleStreamJob(p.first, job, client_)); });
    // The 1 ms of real waiting gives the job's threads time to react between steps of the fake
    // clock.
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Beside the job's own deadline, something must wait on the clock before time moves, so
      // that a loaded machine cannot make the job look slower than its pacing.
      if (step_only_while_timed_ && clock_.PendingTimers() < 2) continue;
      clock_.Advance(std::chrono::milliseconds(10));
      stepped_ += std::chrono::milliseconds(10);
      // Runs on the test thread after stepped_ is updated, so the callback sees the time including
      // this step.
      if (each_step) each_step();
    }
    p.second();
    return fut.get();
  }

  core::FakeClock clock_{core::WallTime(std::chrono::seconds(1'760'000'000))};
  // Sum of all steps of the fake clock. It is not reset between runs, so a test that measures time
  // should do so on its first run.
  core::Duration stepped_{0};
  // Leave this off when deletes are held: time must go on even if only the deadline waits on the
  // clock, or the release at a given time might never come.
  bool step_only_while_timed_ = false;
  std::shared_ptr<ListStore> store_;
  std::shared_ptr<jobs::testing::FakeStreamClient> client_;
  std::shared_ptr<instrumentation::testing::CaptureWriter> log_;
  std::set<uint64_t> alive_;
};

TEST_F(DeadscannerTest, DeletesOnlyOldDeadSegmentFilesOfThisCluster) {
  store_->Add(kBucket, Key(1), Old());             // dead
  store_->Add(kBucket, Key(2), Old());             // referenced
  store_->Add(kBucket, Key(3), Young());           // young
  // The default time would count as extremely old if compared as a plain number, so the scan has
  // to treat it as a case of its own and keep the file.
  store_->Add(kBucket, Key(6), core::WallTime{});  // of unknown age
  store_->Add(kBucket, std::string("vellumtide/") + kVci + "/permissions/permissions_file_x",
              Old());
  store_->Add(kBucket, std::string("vellumtide/") + kVci + "/stray.txt", Old());
  // Segment-shaped but not where this cluster writes file 4: not ours.
  store_->Add(kBucket, std::string("vellumtide/") + kVci + "/00001/0000000000000004", Old());
  store_->Add(kBucket, Key(5), Old());  // dead
  store_->Add(kBucket, Key(5), Old());  // listed twice
  alive_ = {2};
  auto out = RunJob(Job());
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto& r = out->deadscanner_result();
  // Of the nine listings, three are checked and one is the duplicate. The other five are dropped
  // before the client is asked, and only two of those count as invalid.
  EXPECT_EQ(r.scanned_count(), 9);
  EXPECT_EQ(r.invalid_count(), 2);
  EXPECT_EQ(r.checked_count(), 3);
  EXPECT_EQ(r.deleted_count(), 2);
  EXPECT_EQ(r.error_count(), 0);
  std::vector<std::string> deleted = store_->Deleted();
  // Deletes run concurrently, so their order is not fixed and the list is sorted before comparing.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{Key(1), Key(5)}));
  auto calls = client_->DeadFilesCalls();
  // All candidates fit into one batch, and the repeated file 5 is asked about once.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::vector<uint64_t>(calls[0].file_ids().begin(), calls[0].file_ids().end()),
            (std::vector<uint64_t>{1, 2, 5}));
  ASSERT_EQ(log_->Matching("deadscanner_end").size(), 1u);
  EXPECT_NE(log_->Matching("deadscanner_end")[0].find("\"duplicate_count\":1"), std::string::npos);
  EXPECT_NE(log_->Matching("deadscanner_end")[0].find("\"finish_cause\":\"end_of_range\""),
            std::string::npos);
  EXPECT_EQ(log_->Matching("deadscanner_progress").size(), 1u);
}

TEST_F(DeadscannerTest, AMinimumAgeBeyondTheClockRangeKeepsEveryFile) {
  // Ages too long to count in nanoseconds mean "keep": no file is old enough to be checked.
  store_->Add(kBucket, Key(1), Young());
  store_->Add(kBucket, Key(2), Old());
  // 10'000'000'000 s is 1e19 ns, just above the signed 64-bit limit of about 9.22e18. The largest
  // int64 tests the extreme, where a wrapped product could turn into a small or negative age.
  for (int64_t age : {int64_t{10'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    auto out = RunJob(Job([age](auto& in) { in.set_minimum_age_sec(age); }));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->deadscanner_result().scanned_count(), 2) << age;
    EXPECT_EQ(out->deadscanner_result().checked_count(), 0) << age;
    EXPECT_TRUE(store_->Deleted().empty()) << age;
  }
  // With nothing to check, no request is sent at all, in either run.
  EXPECT_TRUE(client_->DeadFilesCalls().empty());
}

// One foreign key fails the whole job instead of being skipped as invalid, since it means that the
// listing does not match the cluster being scanned.
TEST_F(DeadscannerTest, AKeyOfAnotherClusterFailsTheScan) {
  // The cluster ID inside the key, but not as its prefix.
  store_->Add(kBucket, std::string("x-vellumtide/") + kVci + "/00001/0000000000000001", Old());
  auto out = RunJob(Job());
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("that does not contain correct virtual cluster ID"),
            std::string::npos)
      << out.error().message();
  EXPECT_TRUE(store_->Deleted().empty());
}

TEST_F(DeadscannerTest, ChecksInBatchesAndRefusesAnAnswerOfTheWrongLength) {
  for (uint64_t id = 1; id <= 2500; ++id) store_->Add(kBucket, Key(id), Old());
  alive_.clear();
  // Every file is alive, so the first run deletes nothing and all 2500 files are still there for
  // the second.
  for (uint64_t id = 1; id <= 2500; ++id) alive_.insert(id);
  auto out = RunJob(Job([](auto& in) { in.set_batch_size(1000); }));
  ASSERT_TRUE(out.ok()) << out.error().message();
  auto calls = client_->DeadFilesCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].file_ids_size(), 1000);
  EXPECT_EQ(calls[1].file_ids_size(), 1000);
  // The incomplete last batch must be sent too: 2500 = 1000 + 1000 + 500.
  EXPECT_EQ(calls[2].file_ids_size(), 500);
  EXPECT_EQ(out->deadscanner_result().checked_count(), 2500);

  client_->SetDeadFiles([](const streampb::DeadFilesRequest&) {
    streampb::DeadFilesResponse r;
    r.add_dead(true);  // one answer for many files
    return Result<streampb::DeadFilesResponse>(r);
  });
  // This job sets no batch size, so the 1000 in the expected message is also the default. The
  // single "dead" answer must not be applied to any file, as it cannot be matched to one.
  auto bad = RunJob(Job());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("answered 1 entries for 1000 file IDs"), std::string::npos)
      << bad.error().message();
  EXPECT_TRUE(store_->Deleted().empty());
}

TEST_F(DeadscannerTest, DeletesAreBoundedInRate) {
  for (uint64_t id = 1; id <= 50; ++id) store_->Add(kBucket, Key(id), Old());
  // Without this, a slow machine would let the clock run on while the job is still working, and
  // stepped_ could exceed the upper bound below.
  step_only_while_timed_ = true;
  auto out = RunJob(Job());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->deadscanner_result().deleted_count(), 50);
  // A burst of 16, then 16 per second: 34 / 16 s of stepped time for the rest.
  EXPECT_GE(stepped_, std::chrono::milliseconds(2100));
  EXPECT_LT(stepped_, std::chrono::milliseconds(2600));
}

TEST_F(DeadscannerTest, DeletesAreBoundedInConcurrency) {
  for (uint64_t id = 1; id <= 50; ++id) store_->Add(kBucket, Key(id), Old());
  // Deletes hang until 5 s of stepped time have passed: meanwhile exactly 16 are in flight.
  store_->HoldDeletes(true);
  size_t in_flight_while_held = 0;
  auto out = RunJob(Job(), {kBucket}, std::chrono::seconds(30), [&] {
    // Steps are 10 ms and this is the first run, so stepped_ hits exactly 5 s once, at step 500.
    // By then the rate alone would have allowed 16 + 5 * 16 = 96 deletes, more than the 50 files,
    // so the limit of 16 seen here comes from concurrency.
    if (stepped_ == std::chrono::seconds(5)) {
      in_flight_while_held = store_->MaxInFlight();
      store_->HoldDeletes(false);
    }
  });
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->deadscanner_result().deleted_count(), 50);
  EXPECT_EQ(in_flight_while_held, 16u);
  // Checked again after the release, when waiting deletes rush in: the peak must not have risen.
  EXPECT_EQ(store_->MaxInFlight(), 16u);
}

// A refused delete does not fail the job. It moves one file from the deleted count to the error
// count, so 10 files give 9 and 1, and raises the progress line to ERROR level.
TEST_F(DeadscannerTest, CountsFailedDeletesAsErrorsOnly) {
  for (uint64_t id = 1; id <= 10; ++id) store_->Add(kBucket, Key(id), Old());
  store_->FailDeleteOf(Key(4));
  auto out = RunJob(Job());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->deadscanner_result().deleted_count(), 9);
  EXPECT_EQ(out->deadscanner_result().error_count(), 1);
  auto progress = log_->Matching("deadscanner_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_NE(progress[0].find("\"level\":\"ERROR\""), std::string::npos) << progress[0];
  EXPECT_NE(progress[0].find("delete refused"), std::string::npos);
}

TEST_F(DeadscannerTest, ScansEveryBucketAndEveryDirectory) {
  const char* other = "mem://dead-b";
  for (uint64_t id = 1; id <= 10; ++id) store_->Add(kBucket, Key(id), Old());
  // The two buckets use separate ID ranges, so no file of the second can be taken for a duplicate
  // of the first.
  for (uint64_t id = 11; id <= 20; ++id) store_->Add(other, Key(id, other), Old());
  auto out = RunJob(Job(), {kBucket, other});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->deadscanner_result().deleted_count(), 20);

  // A file is stored under this URL, yet the run is expected to succeed with nothing scanned.
  const char* dir = "mem://test-bucket-directory";
  store_->Add(dir, Key(30, dir), Old());
  auto none = RunJob(Job(), {dir});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->deadscanner_result().scanned_count(), 0);
}

// Each case spoils one field of an otherwise valid job, and the expected text names that field, so
// a refusal for another reason does not pass. NaN needs its own case because every ordered
// comparison with it is false, so a check for negative values alone would let it through.
TEST_F(DeadscannerTest, RefusesJobsItCannotRunSafely) {
  struct Case {
    std::function<void(agentpoolpb::DeadscannerJobInput&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& in) { in.clear_bucket_prefix(); },
       "NewDeadscanner failed, err: prefixKey cannot be empty"},
      {[](auto& in) { in.set_concurrency(-1); }, "concurrency"},
      {[](auto& in) { in.set_ratelimit_burst(-1); }, "ratelimit_burst"},
      {[](auto& in) { in.set_ratelimit_rate(std::nan("")); }, "ratelimit_rate"},
      {[](auto& in) { in.set_minimum_age_sec(-60); }, "minimum_age_sec"},
  };
  // A young file, so the valid job at the end has nothing to delete either.
  store_->Add(kBucket, Key(1), Young());
  // The deadline check reads the time left, so time moves only while the scan waits on it.
  step_only_while_timed_ = true;
  for (const auto& c : cases) {
    auto out = RunJob(Job(c.edit));
    ASSERT_FALSE(out.ok()) << c.error;
    EXPECT_NE(out.error().message().find(c.error), std::string::npos) << out.error().message();
  }
  EXPECT_TRUE(store_->Deleted().empty());

  // With a 6 s timeout, the expected "found 1.0" means that about 5 s of clock time have gone by
  // when the scan looks at its deadline. What is left is below the required 2 s, so the job fails.
  auto late = RunJob(Job(), {kBucket}, std::chrono::seconds(6));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(
      late.error().message().find("deadscanner deadline have at least 2s remaining, found 1.0"),
      std::string::npos)
      << late.error().message();
}

}  // namespace
}  // namespace vt::deadscanner
