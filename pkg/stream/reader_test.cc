/*
 * Checks that a reader over a failing source hands out every byte once and in order, and that the
 * right errors come through. A fake object opens connections that fail after a set number of bytes
 * and notes the offset of each open; a drain helper reads up to the first error, and the tests
 * compare bytes, offsets and error with what they expect. Other tests cover failed opens, early
 * ends, closing, cancellation and what the circuit breaker hears. Readers refer to the fakes and
 * to the fixture's pool, so those must outlive them.
 */
#include "pkg/stream/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>

#include "pkg/core/sprintf.h"
#include "pkg/core/system_error.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/handler.h"
#include "pkg/ratelimit/circuit_breaker.h"

namespace vt::stream {
namespace {

using instrumentation::BucketSet;
using instrumentation::MetricsClientPtr;
using instrumentation::TagSet;
using streamtypes::IOResult;

// Adds up the resume counter and ignores all other metrics. The interface's methods are const,
// hence the mutable total.
class CountingMetrics final : public instrumentation::InternalMetricsClient {
 public:
  void Distribution(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void DistributionLowCard(std::string_view, const TagSet&, double,
                           const BucketSet&) const override {}
  void DistributionRaw(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void IncCounter(std::string_view name, const TagSet&, int64_t n) const override {
    if (name == "blob_store_resume_get") resumes += n;
  }
  void IncCounterLowCard(std::string_view, const TagSet&, int64_t) const override {}
  void IncCounterRaw(std::string_view, const TagSet&, int64_t) const override {}
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const TagSet&, core::Duration,
                      const BucketSet&) const override {}
  void LatencyRaw(std::string_view, const TagSet&, core::Duration,
                  const BucketSet&) const override {}
  void SetGauge(std::string_view, const TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const TagSet&, double) const override {}
  TagSet Tags() const override { return {}; }
  MetricsClientPtr With(std::vector<logging::Attr>) const override { return nullptr; }
  MetricsClientPtr WithoutTags() const override { return nullptr; }
  mutable std::atomic<int64_t> resumes{0};
};

// One connection to a fake object: delivers from `offset` in reads of at most `chunk` bytes and
// fails with `fail` once it has sent `budget` bytes.
class FakeConnection final : public streamtypes::ReadCloseStream {
 public:
  FakeConnection(const std::string& data, size_t offset, size_t budget, core::Error fail,
                 size_t chunk)
      : data_(data), pos_(offset), budget_(budget), fail_(std::move(fail)), chunk_(chunk) {}
  IOResult Read(char* p, size_t len) override {
    // Tested before the budget, so a connection whose budget runs out exactly at the end of the
    // data reports EOF and not fail_.
    if (pos_ >= data_.size()) return {0, core::ErrEOF()};
    if (budget_ == 0) return {0, fail_};
    // The smallest limit wins: with len 978, a chunk of 700 and 300 bytes of budget left, 300
    // bytes go out.
    const size_t n = std::min({len, chunk_, budget_, data_.size() - pos_});
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    budget_ -= n;
    return {n, {}};
  }
  core::Result<uint8_t> ReadByte() override {
    char c;
    auto r = Read(&c, 1);
    if (r.n == 0) return r.err;
    return static_cast<uint8_t>(c);
  }
  core::Error Close() override { return close_err; }
  core::Error close_err;

 private:
  // Held by reference, so the string must outlive the connection.
  const std::string& data_;
  size_t pos_;
  size_t budget_;
  core::Error fail_;
  size_t chunk_;
};

// An object whose connections fail after the byte budgets in `budgets` (one per connection).
struct FakeObject {
  explicit FakeObject(std::string d, std::deque<size_t> b = {},
                      core::Error f = core::SystemError("read tcp: connection reset", ECONNRESET))
      : data(std::move(d)), budgets(std::move(b)), fail(std::move(f)) {}
  std::string data;
  std::deque<size_t> budgets;
  core::Error fail;
  size_t chunk = 700;
  std::vector<int64_t> opens;

  // The returned function captures this, so the object must stay in place as long as a reader may
  // reopen it. Each call takes the next budget: with {1,000} the first connection fails after
  // 1,000 bytes, and the second finds the queue empty and gets no limit.
  OpenFunc Open() {
    return [this](int64_t offset) -> core::Result<std::unique_ptr<streamtypes::ReadCloseStream>> {
      opens.push_back(offset);
      size_t budget = budgets.empty() ? SIZE_MAX : budgets.front();
      if (!budgets.empty()) budgets.pop_front();
      return std::unique_ptr<streamtypes::ReadCloseStream>(
          std::make_unique<FakeConnection>(data, static_cast<size_t>(offset), budget, fail, chunk));
    };
  }
};

// Bytes change with their position (the first three are 0, 221 and 187), so a piece skipped or
// delivered twice shows up when the result is compared.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

// Reads everything in reads of varying sizes; the last error is returned through *err.
std::string Drain(streamtypes::ReadStream& r, core::Error* err) {
  std::string out;
  char buf[3000];
  for (size_t i = 0;; ++i) {
    // Sizes run 1, 978, 1,955, 2,932, 909 and so on, and cannot exceed the 3,000 bytes of buf. The
    // uneven steps make resets fall at different places within a read.
    const size_t want = 1 + (i * 977) % sizeof buf;
    IOResult res = r.Read(buf, want);
    // Appended before the error is looked at, because a read may return bytes together with an
    // error.
    out.append(buf, res.n);
    if (res.err) {
      *err = res.err;
      return out;
    }
  }
}

class ReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingMetrics> metrics_ = std::make_shared<CountingMetrics>();
  instrumentation::Scope scope_{logging::Logger(), metrics_, nullptr};
  // The budgets 4,095, 4,096 and 4,097 in the test of many resets sit just around this number.
  BufferedReaderPool pool_{4096};
  core::Context ctx_;
};

// The first connection breaks after 1,000 of 10,000 bytes, so the second open must ask for offset
// 1,000. This test passes a scope, which the reader needs to count the resume.
TEST_F(ReaderTest, ResetAfterThousandBytesDeliversEveryByteOnce) {
  FakeObject obj{Pattern(10'000), {1'000}};
  auto r =
      NewResumableReader(ctx_, &scope_, "fault_blob_storage_read", pool_, obj.Open(), nullptr, 5);
  ASSERT_TRUE(r.ok()) << r.error().message();
  core::Error err;
  EXPECT_EQ(Drain(**r, &err), obj.data);
  EXPECT_TRUE(err.SameAs(core::ErrEOF())) << err.message();
  EXPECT_EQ(obj.opens, (std::vector<int64_t>{0, 1'000}));
  EXPECT_EQ(metrics_->resumes.load(), 1);
}

TEST_F(ReaderTest, ManyResetsAtOddPlacesAndTheLimit) {
  // Resets while the buffer holds bytes the caller has not read yet: the next connection starts
  // after the delivered bytes, so nothing is delivered twice or skipped.
  for (size_t budget : {1, 333, 4095, 4096, 4097}) {
    // Six budgets make the first six connections fail. Even the largest, 6 x 4,097 = 24,582, stays
    // below 30,000, so no connection reaches the end of the data early and all six resets happen.
    FakeObject obj{Pattern(30'000), {budget, budget, budget, budget, budget, budget}};
    auto r =
        NewResumableReader(ctx_, nullptr, "fault_blob_storage_read", pool_, obj.Open(), nullptr, 5);
    ASSERT_TRUE(r.ok());
    core::Error err;
    EXPECT_EQ(Drain(**r, &err), obj.data) << budget;
    EXPECT_TRUE(err.SameAs(core::ErrEOF()));
    // The first open plus the six reopens that max_resumes 5 allows. Each connection delivers at
    // least one byte, so the offsets must rise strictly.
    ASSERT_EQ(obj.opens.size(), 7u);
    for (size_t i = 1; i < obj.opens.size(); ++i) EXPECT_GT(obj.opens[i], obj.opens[i - 1]);
  }
  // The seventh reset reaches the caller.
  FakeObject obj{Pattern(30'000), {100, 100, 100, 100, 100, 100, 100}};
  // Seven connections of 100 bytes each deliver 700. By then six resumes are used, 6 <= 5 fails in
  // CanResume, and the reset is returned as it is.
  auto r =
      NewResumableReader(ctx_, nullptr, "fault_blob_storage_read", pool_, obj.Open(), nullptr, 5);
  ASSERT_TRUE(r.ok());
  core::Error err;
  EXPECT_EQ(Drain(**r, &err), obj.data.substr(0, 700));
  EXPECT_TRUE(core::IsConnectionReset(err));
}

TEST_F(ReaderTest, OnlyResetCodesResume) {
  struct Case {
    core::Error fail;
    bool resumes;
  };
  // A reset is recognised by its code and category, also when another error wraps it.
  const Case cases[] = {
      {core::SystemError("write: broken pipe", EPIPE), true},
      {core::Errorf("GetObject failed: %w", core::SystemError("x", ECONNRESET)), true},
      // The text alone does not count.
      {core::Error("read: connection reset by peer"), false},
      {core::SystemError("timed out", ETIMEDOUT), false},
      {core::SystemError("other category", ECONNRESET, "asio.ssl"), false},
  };
  for (const Case& c : cases) {
    FakeObject obj{Pattern(5'000), {1'000}, c.fail};
    auto r =
        NewResumableReader(ctx_, nullptr, "fault_blob_storage_read", pool_, obj.Open(), nullptr, 5);
    ASSERT_TRUE(r.ok());
    core::Error err;
    std::string got = Drain(**r, &err);
    // A resumed read gets all 5,000 bytes from two connections; otherwise the reader stops at the
    // 1,000 the first one gave.
    EXPECT_EQ(got.size(), c.resumes ? 5'000u : 1'000u) << c.fail.message();
    EXPECT_EQ(obj.opens.size(), c.resumes ? 2u : 1u);
  }
}

TEST_F(ReaderTest, OpenFailuresAndFaultName) {
  FakeObject obj{Pattern(10)};
  // The name is checked before anything is opened, so this call fails without using obj.
  auto bad_name =
      NewResumableReader(ctx_, nullptr, "fault_file_cache", pool_, obj.Open(), nullptr, 5);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().message().rfind("[invariant violation] the resumable stream uses", 0),
            0u);
  OpenFunc failing = [](int64_t) -> core::Result<std::unique_ptr<streamtypes::ReadCloseStream>> {
    return core::Error("403");
  };
  auto r = NewResumableReader(ctx_, nullptr, "fault_blob_storage_read", pool_, failing, nullptr, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not create resumable reader: could not open stream: 403");

  // Counts opens so that the first succeeds and each later one fails, which puts the failure
  // inside ReopenAndResume.
  int calls = 0;
  OpenFunc second_fails =
      [&](int64_t) -> core::Result<std::unique_ptr<streamtypes::ReadCloseStream>> {
    if (calls++ > 0) return core::Error("gone");
    return std::unique_ptr<streamtypes::ReadCloseStream>(std::make_unique<FakeConnection>(
        obj.data, 0, 5, core::SystemError("reset", ECONNRESET), 100));
  };
  r = NewResumableReader(ctx_, nullptr, "fault_blob_storage_read", pool_, second_fails, nullptr, 5);
  ASSERT_TRUE(r.ok());
  char buf[64];
  // The connection gives its 5 bytes without an error. The reset comes only with the next read,
  // which tries to reopen, so the caller sees the failed reopen and not the reset.
  IOResult res = (*r)->Read(buf, sizeof buf);
  EXPECT_EQ(res.n, 5u);
  res = (*r)->Read(buf, sizeof buf);
  EXPECT_EQ(res.err.message(), "error while re-opening stream: could not reopen stream: gone");
}

TEST_F(ReaderTest, ExpectedBytesCloseAndContext) {
  const std::string data = Pattern(100);
  // Against 100 expected bytes, a source of 60 ends too early and one of 100 ends on time. Both
  // deliver all they have before the error.
  for (size_t have : {60, 100}) {
    std::string part = data.substr(0, have);
    auto src = std::make_unique<FakeConnection>(part, 0, SIZE_MAX, core::Error(), 1000);
    auto r = NewReader(ctx_, nullptr, "", pool_, std::move(src), 100);
    core::Error err;
    EXPECT_EQ(Drain(*r, &err), part);
    if (have == 60) {
      EXPECT_EQ(err.message(),
                "received io.EOF after reading: 60 bytes, but expected to read: 100 before "
                "receiving io.EOF, so error was automatically upgraded to unexpected EOF");
      EXPECT_TRUE(core::Is(err, core::ErrUnexpectedEOF()));
    } else {
      EXPECT_TRUE(err.SameAs(core::ErrEOF()));
    }
    // The input is used up, so reading one byte fails too, with the prefix that ReadByte adds.
    auto b = r->ReadByte();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message().rfind("could not read byte: ", 0), 0u);
  }
  auto src = std::make_unique<FakeConnection>(data, 0, SIZE_MAX, core::Error(), 1000);
  // Set before the connection is moved into the reader, as src is null afterwards.
  src->close_err = core::Error("close failed");
  auto r = NewReader(ctx_, nullptr, "", pool_, std::move(src), 0);
  EXPECT_EQ(r->Close().message(), "close failed");
  // The source is closed once; the second call returns the stored error.
  EXPECT_EQ(r->Close().message(), "close failed");
  char c;
  EXPECT_EQ(r->Read(&c, 1).err.message(), "reader is already closed");

  auto [ctx, cancel] = core::WithCancel(ctx_);
  auto r2 = NewReader(ctx, nullptr, "", pool_,
                      std::make_unique<FakeConnection>(data, 0, SIZE_MAX, core::Error(), 1000), 0);
  cancel();
  // The context is checked before the source is read, so the data still waiting there is not
  // delivered.
  EXPECT_TRUE(r2->Read(&c, 1).err.SameAs(core::ErrCanceled()));
  EXPECT_TRUE(r2->Close().SameAs(core::ErrCanceled()));
}

// Keeps the message of every error it is given, EOF included, and counts successes, so a test can
// see exactly what the reader reports.
class RecordingBreaker final : public ratelimit::CircuitBreaker {
 public:
  void RecordFailureIfError(const core::Error& err) override {
    if (err) failures.push_back(err.message());
  }
  void RecordSuccess() override { ++successes; }
  void RecordSuccessOrFailure(const core::Error& err) override {
    if (err) {
      failures.push_back(err.message());
    } else {
      ++successes;
    }
  }
  std::string State() const override { return "closed"; }
  core::Error TryAcquirePermitOrError() override { return {}; }
  std::vector<std::string> failures;
  int successes = 0;
};

TEST_F(ReaderTest, ReadFailuresAndClosesReachTheBreaker) {
  auto breaker = std::make_shared<RecordingBreaker>();
  FakeObject obj{Pattern(3'000), {1'000}};
  auto r =
      NewResumableReader(ctx_, nullptr, "fault_blob_storage_read", pool_, obj.Open(), breaker, 5);
  ASSERT_TRUE(r.ok());
  core::Error err;
  EXPECT_EQ(Drain(**r, &err), obj.data);
  // The reset was absorbed: the breaker heard only of the end of input (which it ignores).
  EXPECT_EQ(breaker->failures, (std::vector<std::string>{"EOF"}));
  // An error converts to false when it is empty, so this expects a close without failure, which
  // the breaker then counts as one success.
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ(breaker->successes, 1);

  auto breaker2 = std::make_shared<RecordingBreaker>();
  // A timeout is not a reset, so the reader does not reopen: the caller gets 500 bytes and the
  // breaker hears of the timeout once, as Drain stops at the first error.
  FakeObject slow{Pattern(3'000), {500}, core::SystemError("timed out", ETIMEDOUT)};
  r = NewResumableReader(ctx_, nullptr, "fault_blob_storage_read", pool_, slow.Open(), breaker2, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Drain(**r, &err).size(), 500u);
  EXPECT_EQ(breaker2->failures, (std::vector<std::string>{"timed out"}));
}

// Resuming takes its offset from this count. If bytes that arrive with an error were left out, the
// next connection would deliver them again.
TEST(ByteCountTest, CountsBytesThatComeWithAnError) {
  class FiveAndError : public streamtypes::ReadStream {
   public:
    IOResult Read(char*, size_t) override { return {5, core::Error("boom")}; }
    core::Result<uint8_t> ReadByte() override { return core::Error("boom"); }
  } src;
  ByteCountReader c(&src);
  char buf[10];
  c.Read(buf, 10);
  EXPECT_EQ(c.BytesRead(), 5);
  (void)c.ReadByte();
  // The failed ReadByte delivered nothing, so the count stays at 5.
  EXPECT_EQ(c.BytesRead(), 5);
  std::string out;
  streamtypes::StringWriteStream sink(&out);
  ByteCountWriter w(&sink);
  w.Write("abc", 3);
  (void)w.WriteByte('d');
  // Three bytes from Write and one from WriteByte. Reset then starts the count again from 0, even
  // with the same sink.
  EXPECT_EQ(w.BytesWritten(), 4);
  w.Reset(&sink);
  EXPECT_EQ(w.BytesWritten(), 0);
}

}  // namespace
}  // namespace vt::stream
