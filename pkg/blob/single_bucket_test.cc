/*
 * Runs the single bucket against a scripted driver that can cut a read connection, refuse reads or
 * fail writes on demand. The fixture puts a ScriptedDriver over a memory bucket, wraps it with
 * NewSingleBucket and keeps hold of both the driver and the breakers. A test sets a flag on the
 * driver, calls the bucket, then looks at what reached the driver or at a breaker's state. The
 * flags are plain fields read at call time without a lock, so set them between bucket calls on the
 * test's own thread.
 */
#include "pkg/blob/single_bucket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "pkg/blob/test_util.h"
#include "pkg/chaos/chaos.h"
#include "pkg/core/clock.h"
#include "pkg/core/system_error.h"
#include "pkg/xerrors/invariant.h"

namespace vt::blob {
namespace {

using stream::streamtypes::IOResult;
using testing::NoopScope;
using testing::TestCtx;

TEST(CheckRemainingLength, Table) {
  struct Case {
    int64_t length, read, want;
  };
  // A length of -1 or 0 comes back unchanged whatever has been read. Reading exactly the length,
  // 100 of 100, is still fine and leaves 0; 101 of 100 below is the first count refused.
  const Case ok[] = {{-1, 0, -1},   {-1, 500, -1}, {0, 0, 0},    {0, 7, 0},
                     {100, 0, 100}, {100, 40, 60}, {100, 100, 0}};
  for (const auto& c : ok) {
    auto r = CheckRemainingLength(c.length, c.read);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.length << " " << c.read;
  }
  auto bad = CheckRemainingLength(100, 101);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(xerrors::IsInvariantViolation(bad.error()));
  EXPECT_EQ(bad.error().message(),
            "[invariant violation] this reader has already read more than its length: read 101 "
            "but length is 100");
}

// A driver over a memory bucket that records range opens, can reset a read after a number of
// bytes, and can fail writes.
class ScriptedDriver final : public Driver {
 public:
  ScriptedDriver() : inner_(NewMemDriver()) {}

  struct Open {
    int64_t offset, length;
  };
  std::vector<Open> Opens() {
    std::lock_guard<std::mutex> l(mu_);
    return opens_;
  }

  int64_t reset_after = -1;  // the first read connection resets after this many bytes
  bool fail_reads = false;
  bool fail_writes = false;
  bool writer_closed = false;

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    {
      // The open is recorded before fail_reads is looked at, so opens that the driver refuses
      // count too. The breaker test relies on this to tell a driver failure from a call that never
      // got here.
      std::lock_guard<std::mutex> l(mu_);
      opens_.push_back({offset, length});
    }
    if (fail_reads) return Error("backend down");
    VT_ASSIGN_OR_RETURN(ReadStreamPtr r, inner_->NewRangeReader(ctx, key, offset, length));
    // The reset is handed to one connection and then disarmed. Otherwise the connection opened by
    // a resume would be cut as well, and the read would keep failing instead of finishing.
    int64_t reset = reset_after;
    reset_after = -1;
    return ReadStreamPtr(std::make_unique<ResettingReader>(std::move(r), reset));
  }
  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    VT_ASSIGN_OR_RETURN(WriteStreamPtr w, inner_->NewWriter(ctx, key, opts));
    return WriteStreamPtr(std::make_unique<FailingWriter>(std::move(w), this));
  }
  Error Upload(const Context& ctx, const std::string& key, std::string_view data,
               const BucketWriterOptions& opts) override {
    if (fail_writes) return Error("upload failed");
    return inner_->Upload(ctx, key, data, opts);
  }
  Error Delete(const Context& ctx, const std::string& key) override {
    return inner_->Delete(ctx, key);
  }
  ListIteratorPtr List(const BucketListOptions& opts) override { return inner_->List(opts); }
  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    return inner_->Attributes(ctx, key);
  }
  Result<std::string> SignedURL(const Context& ctx, const std::string& key,
                                const SignedURLOptions& opts) override {
    return inner_->SignedURL(ctx, key, opts);
  }

 private:
  class ResettingReader final : public ReadCloseStream {
   public:
    ResettingReader(ReadStreamPtr r, int64_t reset) : r_(std::move(r)), left_(reset) {}
    IOResult Read(char* p, size_t len) override {
      // Zero means the budget is used up and the connection is cut, and it stays cut for later
      // reads. A negative value never counts down, so such a reader passes everything through.
      if (left_ == 0) {
        return {0, core::SystemError("read: connection reset by peer", ECONNRESET)};
      }
      // Capping the request makes the cut fall on the exact byte: with 300 left, a read of 4096
      // asks the inner reader for 300, and the next read gets the reset.
      if (left_ > 0) len = std::min<size_t>(len, static_cast<size_t>(left_));
      IOResult r = r_->Read(p, len);
      if (left_ > 0) left_ -= static_cast<int64_t>(r.n);
      return r;
    }
    Result<uint8_t> ReadByte() override {
      char c;
      // Going through Read makes single bytes count towards the reset as well.
      IOResult r = Read(&c, 1);
      if (r.n == 0) return r.err;
      return static_cast<uint8_t>(c);
    }
    Error Close() override { return r_->Close(); }

   private:
    ReadStreamPtr r_;
    int64_t left_;
  };
  class FailingWriter final : public WriteCloseStream {
   public:
    FailingWriter(WriteStreamPtr w, ScriptedDriver* d) : w_(std::move(w)), d_(d) {}
    IOResult Write(const char* p, size_t len) override {
      // The flag is looked up on each write, so a test can open a writer first and make it fail
      // later.
      if (d_->fail_writes) {
        failed_ = true;
        return {0, Error("part upload failed")};
      }
      return w_->Write(p, len);
    }
    Error WriteByte(uint8_t b) override { return w_->WriteByte(b); }
    Error Close() override {
      d_->writer_closed = true;
      // Like a real upload, a writer whose write failed aborts instead of storing.
      if (failed_) return Error("upload aborted");
      return w_->Close();
    }

   private:
    WriteStreamPtr w_;
    // Not owned: the driver must outlive its writers, which holds here because the fixture keeps a
    // shared pointer to it.
    ScriptedDriver* d_;
    bool failed_ = false;
  };

  DriverPtr inner_;
  std::mutex mu_;
  std::vector<Open> opens_;
};

class SingleBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scope = NoopScope();
    auto make = [scope, this](const char* name) {
      // The breakers run on the fixture's fake clock, which no test here advances, so an open
      // breaker does not get a chance to change state as real time passes.
      return [scope, name, this] {
        return ratelimit::NewDefaultCircuitBreaker(scope, name, {}, clock_);
      };
    };
    CircuitBreakerBuilders b{make("bucket_read"), make("bucket_write"), make("bucket_delete")};
    // Kept in the fixture so that a test can read the state of the same breakers the bucket uses.
    cb_ = b.Build();
    driver_ = std::make_shared<ScriptedDriver>();
    bucket_ = NewSingleBucket(driver_, cb_, std::make_shared<instrumentation::Scope>(scope));
    opts_.buffer_size = kMinPartSize;
    opts_.max_concurrency = 1;
  }

  // Stores n patterned bytes through the bucket itself, so call it before turning faults on. The
  // values i * 7 repeat only after 256 bytes, so a resume at a wrong offset shows up as different
  // data unless it is off by a multiple of 256.
  std::string Put(const std::string& key, size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7);
    EXPECT_FALSE(bucket_->PutBytes(TestCtx(), key, data, opts_));
    return data;
  }

  core::FakeClock clock_;
  BucketCircuitBreakers cb_;
  std::shared_ptr<ScriptedDriver> driver_;
  BucketPtr bucket_;
  BucketWriterOptions opts_;
};

// The first connection gives bytes 0 to 299 and is cut. The second must start at 300 with the
// length still -1, since an open-ended read has no remaining length to work out.
TEST_F(SingleBucketTest, WholeReadResumesAfterReset) {
  const std::string data = Put("k", 1000);
  driver_->reset_after = 300;
  auto r = bucket_->NewReader(TestCtx(), "k");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testing::ReadAllOf(**r), data);
  auto opens = driver_->Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].offset, 0);
  EXPECT_EQ(opens[0].length, -1);
  EXPECT_EQ(opens[1].offset, 300);
  EXPECT_EQ(opens[1].length, -1);
}

// The range covers bytes 100 to 299 and is cut after 50, so the resume must open at 100 + 50 = 150
// for 200 - 50 = 150 bytes. Keeping the old length of 200 would read past the range.
TEST_F(SingleBucketTest, RangeReadResumesWithRemainingLength) {
  const std::string data = Put("k", 1000);
  driver_->reset_after = 50;
  auto r = bucket_->NewRangeReader(TestCtx(), "k", 100, 200);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testing::ReadAllOf(**r), data.substr(100, 200));
  auto opens = driver_->Opens();
  ASSERT_GE(opens.size(), 2u);
  EXPECT_EQ(opens[0].offset, 100);
  EXPECT_EQ(opens[0].length, 200);
  EXPECT_EQ(opens[1].offset, 150);
  EXPECT_EQ(opens[1].length, 150);
}

TEST_F(SingleBucketTest, ReadBreakerOpensWhileWritesGoOn) {
  Put("k", 10);
  driver_->fail_reads = true;
  // Enough failures in a row to open the read breaker with the default settings.
  for (int i = 0; i < 120; ++i) EXPECT_FALSE(bucket_->NewReader(TestCtx(), "k").ok());
  EXPECT_EQ(cb_.read->State(), "open");
  const size_t opens = driver_->Opens().size();
  auto refused = bucket_->NewReader(TestCtx(), "k");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 is a starts-with check; the text after the prefix is a sample of the
  // driver's error and is left unchecked.
  EXPECT_EQ(refused.error().message().rfind("circuitbreaker is open. sample error: ", 0), 0u)
      << refused.error().message();
  EXPECT_EQ(driver_->Opens().size(), opens);  // the bucket was not touched
  // fail_reads is still on and the read breaker still open, yet the write, the delete and the
  // attributes call must go through.
  EXPECT_FALSE(bucket_->PutBytes(TestCtx(), "k2", "v", opts_));
  EXPECT_FALSE(bucket_->Delete(TestCtx(), "k2"));
  EXPECT_TRUE(bucket_->Attributes(TestCtx(), "k").ok());
}

// Three bytes stay in the bucket's buffer, so the driver's failure first appears when Close
// flushes them. The driver's writer must still be closed, and its own "upload aborted" must not
// hide the flush error, which a second Close returns again.
TEST_F(SingleBucketTest, WriterCloseReportsFlushFailureAndRepeatsIt) {
  auto w = bucket_->NewWriter(TestCtx(), "k", opts_);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("abc", 3).err);  // buffered
  driver_->fail_writes = true;
  Error first = (*w)->Close();
  EXPECT_EQ(first.message(), "part upload failed");
  EXPECT_TRUE(driver_->writer_closed);
  EXPECT_EQ((*w)->Close().message(), "part upload failed");
  EXPECT_FALSE(bucket_->Attributes(TestCtx(), "k").ok());
}

// A write failed by fault injection never reached the driver: the upload stays failed and
// stores nothing, rather than storing the bytes around the lost ones at Close.
TEST_F(SingleBucketTest, WriterFailedByInjectedFaultStoresNothing) {
  auto w = bucket_->NewWriter(TestCtx(), "k", opts_);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("abc", 3).err);
  auto scenario = std::make_shared<chaos::Scenario>();
  scenario->Faults[std::string(chaos::FaultBlobStorageWrite)] = chaos::Fault{1.0, {}};
  chaos::SetEnabledForTest(true);
  chaos::ActivateScenario(scenario);
  Error lost = (*w)->Write("def", 3).err;
  // Injection is turned off before the asserts, so a failed assert cannot leave it on for later
  // tests. It also means the errors below come from the writer remembering its failure, not from a
  // new fault.
  chaos::DeactivateScenario();
  chaos::SetEnabledForTest(false);
  ASSERT_TRUE(lost);
  EXPECT_TRUE((*w)->Write("ghi", 3).err);
  EXPECT_TRUE((*w)->Close());
  EXPECT_FALSE(bucket_->Attributes(TestCtx(), "k").ok());
}

// A whole upload gets a default content type, while a streamed one leaves it empty. The stream is
// closed without a write and must still store an object, or reading its attributes would fail.
TEST_F(SingleBucketTest, ContentTypeOnlyForWholeUploads) {
  Put("whole", 5);
  auto w = bucket_->NewWriter(TestCtx(), "streamed", opts_);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(bucket_->Attributes(TestCtx(), "whole")->content_type, "application/octet-stream");
  EXPECT_EQ(bucket_->Attributes(TestCtx(), "streamed")->content_type, "");
}

// A zero buffer size is refused on both the whole and the streamed path; a zero concurrency is
// checked on its own, with the buffer size put back to a valid value.
TEST_F(SingleBucketTest, ZeroOptionsAreRefused) {
  BucketWriterOptions o = opts_;
  o.buffer_size = 0;
  EXPECT_EQ(bucket_->PutBytes(TestCtx(), "k", "v", o).message(), "BufferSize cannot be 0");
  auto w = bucket_->NewWriter(TestCtx(), "k", o);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "BufferSize cannot be 0");
  o = opts_;
  o.max_concurrency = 0;
  EXPECT_EQ(bucket_->PutBytes(TestCtx(), "k", "v", o).message(), "Concurrency cannot be 0");
}

TEST_F(SingleBucketTest, PooledValueClosedWhateverTheOutcome) {
  struct Counting final : PooledBytes {
    std::string_view Bytes() const override { return "x"; }
    Error Close() override {
      ++closes;
      return {};
    }
    int closes = 0;
  };
  auto v = std::make_shared<Counting>();
  EXPECT_FALSE(bucket_->PutBytesPooled(TestCtx(), "k", v, opts_));
  driver_->fail_writes = true;
  EXPECT_TRUE(bucket_->PutBytesPooled(TestCtx(), "k", v, opts_));
  // One close for the upload that worked and one for the upload that failed.
  EXPECT_EQ(v->closes, 2);
}

}  // namespace
}  // namespace vt::blob
