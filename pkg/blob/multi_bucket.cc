#include "pkg/blob/multi_bucket.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future.h"
#include "pkg/logging/logger.h"
#include "pkg/xerrors/invariant.h"

namespace vt::blob {

namespace {

using stream::streamtypes::IOResult;

constexpr auto kUploadTimeout = std::chrono::seconds(10);

Error MinBucketsError(int64_t count, const Error& sample) {
  return core::Errorf(
      "min buckets required for success: %d, but only: %d buckets are still available with no "
      "error, sample error: %w",
      kMultiBucketQuorum, count, sample);
}

struct WriterState {
  WriteStreamPtr writer;
  Error err;
};

class MultiWriter final : public WriteCloseStream {
 public:
  explicit MultiWriter(std::vector<WriterState> writers) : writers_(std::move(writers)) {}

  IOResult Write(const char* p, size_t len) override {
    int64_t healthy = 0;
    Error first;
    for (const auto& w : writers_) {
      if (!w.err)
        ++healthy;
      else if (!first)
        first = w.err;
    }
    if (healthy < kMultiBucketQuorum) return {0, MinBucketsError(healthy, first)};
    for (auto& w : writers_) {
      if (w.err) continue;
      IOResult r = w.writer->Write(p, len);
      if (r.err) {
        w.err = r.err;
      } else if (r.n != len) {
        w.err = Error(core::Sprintf("expected to write: %d bytes, but wrote: %d", len, r.n));
      }
    }
    return {len, {}};
  }

  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    IOResult r = Write(&c, 1);
    if (r.err) return r.err;
    if (r.n != 1) return Error(core::Sprintf("expected to write 1 byte, but wrote: %d", r.n));
    return {};
  }

  Error Close() override {
    std::call_once(once_, [this] {
      int64_t closed = 0;
      Error first;
      for (auto& w : writers_) {
        if (w.err) continue;
        w.err = w.writer->Close();
        if (!w.err) {
          ++closed;
        } else if (!first) {
          first = w.err;
        }
      }
      if (closed < kMultiBucketQuorum) close_err_ = MinBucketsError(closed, first);
    });
    return close_err_;
  }

 private:
  std::vector<WriterState> writers_;
  std::once_flag once_;
  Error close_err_;
};

class MultiListIterator final : public ListIterator {
 public:
  MultiListIterator(std::vector<BucketPtr> buckets, BucketListOptions opts)
      : buckets_(std::move(buckets)), opts_(std::move(opts)) {}

  Result<ListEntry> Next(const Context& ctx) override {
    while (true) {
      if (!curr_) {
        if (idx_ >= buckets_.size()) return core::ErrEOF();
        curr_ = buckets_[idx_++]->List(opts_);
      }
      auto r = curr_->Next(ctx);
      if (r.ok()) return r;
      if (core::Is(r.error(), core::ErrEOF()) && idx_ < buckets_.size()) {
        curr_.reset();
        continue;
      }
      return r;
    }
  }

 private:
  std::vector<BucketPtr> buckets_;
  BucketListOptions opts_;
  ListIteratorPtr curr_;
  size_t idx_ = 0;
};

// Calls on the sub-buckets run on a pool of their own, sized like the network pool: their callers
// often hold a thread of the network pool while they wait, and calls queued behind their own
// callers there would never start.
core::asio::thread_pool& SubBucketPool() {
  static auto* pool = new core::asio::thread_pool(static_cast<size_t>(core::NetworkThreadsFor(
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))));
  return *pool;
}

void StartSubCalls(std::vector<std::function<void()>> calls) {
  for (auto& c : calls) core::asio::post(SubBucketPool(), std::move(c));
}

// Results of the uploads of one PutBytes; the last upload to return settles what is left.
struct UploadState {
  std::mutex mu;
  std::vector<Error> results;  // in order of arrival
  bool resolved = false;
};

class MultiBucket final : public Bucket {
 public:
  MultiBucket(std::vector<BucketPtr> buckets, std::shared_ptr<const instrumentation::Scope> scope)
      : buckets_(std::move(buckets)),
        scope_(std::move(scope)),
        rand_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {}

  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    return WithFailover<ObjectAttributes>([&](Bucket& b) { return b.Attributes(ctx, key); });
  }

  Error Delete(const Context& ctx, const std::string& key) override {
    std::vector<Error> errs;
    for (const auto& b : buckets_) {
      Error e = b->Delete(ctx, key);
      if (e && !core::Is(e, ErrNotFound())) errs.push_back(e);
    }
    return Error::Join(errs);
  }

  ListIteratorPtr List(const BucketListOptions& opts) override {
    std::vector<BucketPtr> copy = buckets_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::shuffle(copy.begin(), copy.end(), rand_);
    }
    return std::make_unique<MultiListIterator>(std::move(copy), opts);
  }

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    return WithFailover<ReadStreamPtr>(
        [&](Bucket& b) { return b.NewRangeReader(ctx, key, offset, length); });
  }

  Result<ReadStreamPtr> NewReader(const Context& ctx, const std::string& key) override {
    return WithFailover<ReadStreamPtr>([&](Bucket& b) { return b.NewReader(ctx, key); });
  }

  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    std::vector<futures::Future<std::shared_ptr<WriteCloseStream>>> cells;
    std::vector<std::function<void()>> calls;
    for (const auto& b : buckets_) {
      futures::Future<std::shared_ptr<WriteCloseStream>> f;
      calls.push_back([f, b, ctx, key, opts] {
        auto r = b->NewWriter(ctx, key, opts);
        if (r.ok()) {
          f.Resolve(std::shared_ptr<WriteCloseStream>(std::move(*r)));
        } else {
          f.Reject(r.error());
        }
      });
      cells.push_back(f);
    }
    StartSubCalls(std::move(calls));
    std::vector<WriterState> opened;
    Error first;
    for (auto& f : cells) {
      auto [w, err] = f.WaitCtx(ctx);
      if (err) {
        if (!first) first = err;
        continue;
      }
      opened.push_back({std::make_unique<SharedWriter>(std::move(w)), {}});
    }
    if (static_cast<int64_t>(opened.size()) < kMultiBucketQuorum) {
      // The writers that opened are dropped unclosed: no object appears for them.
      return MinBucketsError(static_cast<int64_t>(opened.size()), first);
    }
    return WriteStreamPtr(std::make_unique<MultiWriter>(std::move(opened)));
  }

  Error PutBytes(const Context&, const std::string&, std::string_view,
                 const BucketWriterOptions&) override {
    return Error("not implemented");
  }

  Error PutBytesPooled(const Context& ctx, const std::string& key, PooledBytesPtr value,
                       const BucketWriterOptions& opts) override {
    auto state = std::make_shared<UploadState>();
    const size_t n = buckets_.size();
    // Settled at quorum, or once every upload has returned without one.
    futures::Future<bool> cell;
    Context detached = core::WithoutCancel(ctx);
    std::vector<std::function<void()>> calls;
    for (const auto& b : buckets_) {
      calls.push_back([state, cell, n, b, detached, key, value, opts, scope = scope_] {
        auto p = core::WithTimeout(detached, kUploadTimeout);
        Error err = b->PutBytes(p.first, key, value->Bytes(), opts);
        p.second();
        std::unique_lock<std::mutex> lock(state->mu);
        state->results.push_back(err);
        const int64_t ok = Successes(*state);
        if (!state->resolved && ok >= kMultiBucketQuorum) {
          state->resolved = true;
          cell.Resolve(true);
        }
        if (state->results.size() < n) return;
        Error first_failure;
        for (const auto& e : state->results) {
          if (e) {
            first_failure = e;
            break;
          }
        }
        const bool resolved = state->resolved;
        lock.unlock();
        if (!resolved) {
          cell.Reject(MinBucketsError(ok, first_failure));
        } else if (first_failure) {
          scope->Logger().Error(core::Context::Background(),
                                "multi bucket putBytes succeeded with quorum, but at least one "
                                "bucket write failed. This is usually transient and not a cause "
                                "for concern.",
                                logging::Error(first_failure), logging::StringAttr("key", key));
        }
        // Every upload has returned: nothing reads the bytes any more.
        (void)value->Close();
      });
    }
    StartSubCalls(std::move(calls));
    auto [ok, err] = cell.WaitCtx(ctx);
    (void)ok;
    return err;
  }

  Result<std::string> SignedURL(const Context&, const std::string&,
                                const SignedURLOptions&) override {
    return Error("signed URL is not supported for multi-bucket");
  }

 private:
  // Owns a sub-writer that was handed over from its opening thread.
  class SharedWriter final : public WriteCloseStream {
   public:
    explicit SharedWriter(std::shared_ptr<WriteCloseStream> w) : w_(std::move(w)) {}
    IOResult Write(const char* p, size_t len) override { return w_->Write(p, len); }
    Error WriteByte(uint8_t b) override { return w_->WriteByte(b); }
    Error Close() override { return w_->Close(); }

   private:
    std::shared_ptr<WriteCloseStream> w_;
  };

  static int64_t Successes(const UploadState& s) {
    return std::count_if(s.results.begin(), s.results.end(), [](const Error& e) { return !e; });
  }

  std::pair<int64_t, BucketPtr> SelectBucket(int64_t prev) {
    int64_t idx;
    if (prev <= 0) {
      std::lock_guard<std::mutex> lock(mu_);
      idx = ++selector_;
    } else {
      idx = prev + 1;
    }
    return {idx, buckets_[static_cast<size_t>(idx) % buckets_.size()]};
  }

  template <class T, class F>
  Result<T> WithFailover(F&& op) {
    std::vector<Error> errs;
    int64_t prev = -1;
    for (size_t attempt = 0; attempt < buckets_.size(); ++attempt) {
      auto sel = SelectBucket(prev);
      prev = sel.first;
      Result<T> r = op(*sel.second);
      if (r.ok()) return r;
      errs.push_back(r.error());
    }
    if (errs.empty()) {
      return xerrors::NewInvariantViolation(Error("retry loop exited with no result or error"));
    }
    return Error::Join(errs);
  }

  std::vector<BucketPtr> buckets_;
  std::shared_ptr<const instrumentation::Scope> scope_;
  std::mutex mu_;
  std::mt19937_64 rand_;
  int64_t selector_ = 0;
};

}  // namespace

Result<BucketPtr> NewMultiBuckets(std::vector<BucketPtr> buckets,
                                  std::shared_ptr<const instrumentation::Scope> scope) {
  if (static_cast<int64_t>(buckets.size()) < kMultiBucketQuorum) {
    return Error(core::Sprintf(
        "at least: %d buckets are required for multi-bucket support, but only: %d provided",
        kMultiBucketQuorum, buckets.size()));
  }
  return BucketPtr(std::make_shared<MultiBucket>(std::move(buckets), std::move(scope)));
}

}  // namespace vt::blob
