#include "pkg/blob/multi_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <map>

#include "pkg/blob/single_bucket.h"
#include "pkg/blob/store.h"
#include "pkg/blob/test_util.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace vt::blob {
namespace {

using testing::TestCtx;

// A sub-bucket over memory that can be switched off, can hold its uploads at a gate, and
// counts the calls it served.
class FakeBucket final : public Bucket {
 public:
  explicit FakeBucket(int id)
      : id_(id),
        inner_(NewSingleBucket(
            NewMemDriver(),
            {ratelimit::AlwaysClosed(), ratelimit::AlwaysClosed(), ratelimit::AlwaysClosed()},
            std::make_shared<instrumentation::Scope>(testing::NoopScope()))) {}

  std::atomic<bool> down{false};
  std::atomic<int> served{0};

  void HoldUploads() { held_ = true; }
  void ReleaseUploads() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool UploadReturned() const { return upload_returned_; }
  static std::vector<int>& Order() {
    static std::vector<int> order;
    return order;
  }

  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    Order().push_back(id_);
    if (down) return Error(core::Sprintf("bucket %d down", id_));
    ++served;
    return inner_->Attributes(ctx, key);
  }
  Error Delete(const Context& ctx, const std::string& key) override {
    if (down) return Error(core::Sprintf("bucket %d down", id_));
    return inner_->Delete(ctx, key);
  }
  ListIteratorPtr List(const BucketListOptions& opts) override { return inner_->List(opts); }
  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t o,
                                       int64_t l) override {
    if (down) return Error(core::Sprintf("bucket %d down", id_));
    ++served;
    return inner_->NewRangeReader(ctx, key, o, l);
  }
  Result<ReadStreamPtr> NewReader(const Context& ctx, const std::string& key) override {
    return NewRangeReader(ctx, key, 0, -1);
  }
  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    if (down) return Error(core::Sprintf("bucket %d down", id_));
    VT_ASSIGN_OR_RETURN(WriteStreamPtr w, inner_->NewWriter(ctx, key, opts));
    return WriteStreamPtr(std::make_unique<Switchable>(std::move(w), this));
  }
  Error PutBytes(const Context& ctx, const std::string& key, std::string_view data,
                 const BucketWriterOptions& opts) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(20), [&] { return !held_; });
    }
    Error err =
        down ? Error(core::Sprintf("bucket %d down", id_)) : inner_->PutBytes(ctx, key, data, opts);
    upload_returned_ = true;
    return err;
  }
  Error PutBytesPooled(const Context& ctx, const std::string& key, PooledBytesPtr v,
                       const BucketWriterOptions& opts) override {
    return inner_->PutBytesPooled(ctx, key, std::move(v), opts);
  }
  Result<std::string> SignedURL(const Context& ctx, const std::string& key,
                                const SignedURLOptions& o) override {
    return inner_->SignedURL(ctx, key, o);
  }

 private:
  class Switchable final : public WriteCloseStream {
   public:
    Switchable(WriteStreamPtr w, FakeBucket* b) : w_(std::move(w)), b_(b) {}
    stream::streamtypes::IOResult Write(const char* p, size_t n) override {
      if (b_->down) return {0, Error("write failed")};
      return w_->Write(p, n);
    }
    Error WriteByte(uint8_t c) override { return w_->WriteByte(c); }
    Error Close() override { return b_->down ? Error("close failed") : w_->Close(); }

   private:
    WriteStreamPtr w_;
    FakeBucket* b_;
  };

  int id_;
  BucketPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<bool> upload_returned_{false};
};

class CountingBytes final : public PooledBytes {
 public:
  explicit CountingBytes(std::string b) : b_(std::move(b)) {}
  std::string_view Bytes() const override { return b_; }
  Error Close() override {
    closed = true;
    return {};
  }
  std::atomic<bool> closed{false};

 private:
  std::string b_;
};

class MultiBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<instrumentation::testing::CaptureWriter>();
    for (int i = 1; i <= 3; ++i) subs_.push_back(std::make_shared<FakeBucket>(i));
    std::vector<BucketPtr> b(subs_.begin(), subs_.end());
    auto m =
        NewMultiBuckets(b, std::make_shared<instrumentation::Scope>(testing::CaptureScope(log_)));
    ASSERT_TRUE(m.ok());
    multi_ = *m;
    opts_.buffer_size = kMinPartSize;
    opts_.max_concurrency = 1;
    FakeBucket::Order().clear();
  }

  Error Put(const std::string& key, const std::string& data) {
    return multi_->PutBytesPooled(TestCtx(), key, std::make_shared<CountingBytes>(data), opts_);
  }

  std::shared_ptr<instrumentation::testing::CaptureWriter> log_;
  std::vector<std::shared_ptr<FakeBucket>> subs_;
  BucketPtr multi_;
  BucketWriterOptions opts_;
};

TEST_F(MultiBucketTest, NeedsTwoSubBuckets) {
  std::vector<BucketPtr> one{subs_[0]};
  auto m = NewMultiBuckets(one, nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "at least: 2 buckets are required for multi-bucket support, but only: 1 provided");
}

TEST_F(MultiBucketTest, OneDownWritesOnTwoReadsFailOverQuorumLogged) {
  subs_[1]->down = true;
  ASSERT_FALSE(Put("k", "value"));
  ASSERT_TRUE(log_->WaitFor("multi bucket putBytes succeeded with quorum"));
  EXPECT_NE(log_->Matching("succeeded with quorum")[0].find("bucket 2 down"), std::string::npos);
  // The first read after creation starts at sub-bucket 2 (down) and fails over to 3.
  auto r = multi_->NewReader(TestCtx(), "k");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testing::ReadAllOf(**r), "value");
  EXPECT_EQ(subs_[2]->served, 1);
}

TEST_F(MultiBucketTest, ReadsRotateThroughSubBuckets) {
  for (auto& s : subs_) ASSERT_FALSE(s->PutBytes(TestCtx(), "k", "v", opts_));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(multi_->Attributes(TestCtx(), "k").ok());
  EXPECT_EQ(FakeBucket::Order(), (std::vector<int>{2, 3, 1, 2}));
  FakeBucket::Order().clear();
  subs_[0]->down = subs_[1]->down = subs_[2]->down = true;
  auto a = multi_->Attributes(TestCtx(), "k");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "bucket 3 down\nbucket 1 down\nbucket 2 down");
}

TEST_F(MultiBucketTest, TwoDownFailsWrites) {
  subs_[0]->down = subs_[2]->down = true;
  Error err = Put("k", "v");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("min buckets required for success: 2, but only: 1 buckets are "
                                "still available with no error, sample error: bucket ",
                                0),
            0u)
      << err.message();
  auto w = multi_->NewWriter(TestCtx(), "k", opts_);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "min buckets required for success: 2, but only: 1 buckets are still available with "
            "no error, sample error: bucket 1 down");
}

TEST_F(MultiBucketTest, StreamedWriterSurvivesOneFailure) {
  auto w = multi_->NewWriter(TestCtx(), "k", opts_);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("ab", 2).err);
  subs_[0]->down = true;
  ASSERT_FALSE((*w)->Write("cd", 2).err);  // recorded on sub-writer 1
  ASSERT_FALSE((*w)->Close());
  subs_[0]->down = false;
  EXPECT_FALSE(subs_[0]->Attributes(TestCtx(), "k").ok());
  EXPECT_EQ(subs_[1]->Attributes(TestCtx(), "k")->size, 4);

  auto w2 = multi_->NewWriter(TestCtx(), "k2", opts_);
  ASSERT_TRUE(w2.ok());
  subs_[0]->down = subs_[1]->down = true;
  EXPECT_FALSE((*w2)->Write("x", 1).err);  // failures surface from the next call
  auto next = (*w2)->Write("y", 1);
  ASSERT_TRUE(next.err);
  EXPECT_EQ(next.err.message(),
            "min buckets required for success: 2, but only: 1 buckets are still available with "
            "no error, sample error: write failed");
}

TEST_F(MultiBucketTest, PutReturnsAtQuorumAndClosesValueAfterTheLastUpload) {
  subs_[2]->HoldUploads();
  auto v = std::make_shared<CountingBytes>("payload");
  ASSERT_FALSE(multi_->PutBytesPooled(TestCtx(), "k", v, opts_));
  EXPECT_FALSE(subs_[2]->UploadReturned());
  EXPECT_FALSE(v->closed);
  subs_[2]->ReleaseUploads();
  for (int i = 0; i < 1000 && !v->closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(v->closed);
  EXPECT_TRUE(subs_[2]->UploadReturned());
}

// Callers that hold every thread of the network pool (the agent's uploads run there) still get
// their sub-bucket calls run: those never queue behind their own callers.
TEST_F(MultiBucketTest, CallersHoldingEveryNetworkThreadStillFinish) {
  auto& ex = core::Executor::Default();
  const int callers = ex.network_threads();
  struct Outcome {
    explicit Outcome(int n) : all_started(n) {}
    std::latch all_started;
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::string> errors;
  };
  auto out = std::make_shared<Outcome>(callers);
  BucketPtr multi = multi_;
  BucketWriterOptions opts = opts_;
  for (int i = 0; i < callers; ++i) {
    core::asio::post(ex.network_pool(), [out, multi, opts, i] {
      // Every thread of the pool holds a caller before the first sub-bucket call is queued.
      out->all_started.arrive_and_wait();
      const std::string key = core::Sprintf("k%d", i);
      Error err = multi->PutBytesPooled(TestCtx(), key, std::make_shared<CountingBytes>("v"), opts);
      if (!err) {
        auto w = multi->NewWriter(TestCtx(), key + "-streamed", opts);
        err = w.ok() ? (*w)->Close() : w.error();
      }
      std::lock_guard<std::mutex> l(out->mu);
      if (err) out->errors.push_back(err.message());
      ++out->done;
      out->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(out->mu);
  ASSERT_TRUE(out->cv.wait_for(l, std::chrono::seconds(60), [&] { return out->done == callers; }))
      << out->done << " of " << callers << " callers finished";
  EXPECT_TRUE(out->errors.empty()) << out->errors.front();
}

TEST_F(MultiBucketTest, DeleteIgnoresNotFound) {
  ASSERT_FALSE(subs_[1]->PutBytes(TestCtx(), "only-here", "v", opts_));
  EXPECT_FALSE(multi_->Delete(TestCtx(), "only-here"));
  EXPECT_FALSE(subs_[1]->Attributes(TestCtx(), "only-here").ok());
  subs_[0]->down = true;
  Error err = multi_->Delete(TestCtx(), "x");
  EXPECT_EQ(err.message(), "bucket 1 down");
}

TEST_F(MultiBucketTest, ListingGroupsPerSubBucket) {
  for (auto& s : subs_) {
    ASSERT_FALSE(s->PutBytes(TestCtx(), "a", "1", opts_));
    ASSERT_FALSE(s->PutBytes(TestCtx(), "b", "22", opts_));
  }
  ASSERT_FALSE(subs_[0]->PutBytes(TestCtx(), "c-only-in-1", "x", opts_));
  auto it = multi_->List({});
  std::vector<std::string> keys;
  while (true) {
    auto e = it->Next(TestCtx());
    if (!e.ok()) {
      EXPECT_TRUE(core::Is(e.error(), core::ErrEOF()));
      break;
    }
    keys.push_back(e->key);
  }
  ASSERT_EQ(keys.size(), 7u);
  // Each sub-bucket's keys come together and in order.
  std::vector<std::vector<std::string>> groups;
  for (size_t i = 0; i < keys.size();) {
    size_t n = (i + 2 < keys.size() && keys[i + 2] == "c-only-in-1") ? 3 : 2;
    groups.emplace_back(keys.begin() + i, keys.begin() + i + n);
    i += n;
  }
  ASSERT_EQ(groups.size(), 3u);
  for (const auto& g : groups) {
    EXPECT_EQ(g[0], "a");
    EXPECT_EQ(g[1], "b");
  }
}

TEST_F(MultiBucketTest, UnsupportedOperations) {
  EXPECT_EQ(multi_->SignedURL(TestCtx(), "k", {}).error().message(),
            "signed URL is not supported for multi-bucket");
  EXPECT_EQ(multi_->PutBytes(TestCtx(), "k", "v", opts_).message(), "not implemented");
}

TEST(MultiBucketStore, SubBucketsAreSharedWithTheirOwnURLs) {
  auto store = NewStore(testing::NoopScope());
  const std::string multi = "vellumtide_multi://mem://a<>mem://b<>mem://c";
  ASSERT_FALSE(store->PutBytes(TestCtx(), multi, "k", NewUnpooledBytes("v"), {}));
  for (const char* sub : {"mem://a", "mem://b", "mem://c"}) {
    // Writes may still be finishing on the third bucket; give them a bounded moment.
    Result<std::string> got = Error("not yet");
    for (int i = 0; i < 500 && !got.ok(); ++i) {
      got = store->GetBytes(TestCtx(), sub, "k");
      if (!got.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(got.ok()) << sub;
    EXPECT_EQ(*got, "v");
  }
  EXPECT_EQ(*store->GetBytes(TestCtx(), multi, "k"), "v");
}

}  // namespace
}  // namespace vt::blob
