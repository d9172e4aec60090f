#include "pkg/filecache/file_cache.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"

namespace vt::filecache {

using stream::streamtypes::IOResult;
using stream::streamtypes::ReadCloseStream;

core::Error ValidateStreamRequestList(const std::vector<StreamRequest>& stream_reqs) {
  if (stream_reqs.empty()) return core::Error("streamReqs cannot be empty");
  for (size_t i = 0; i < stream_reqs.size(); ++i) {
    if (stream_reqs[i].Offset < 0 || stream_reqs[i].Length < 0) {
      return core::Errorf("invalid stream request: offset %d, length %d", stream_reqs[i].Offset,
                          stream_reqs[i].Length);
    }
    if (i > 0 && stream_reqs[i].Offset < stream_reqs[i - 1].Offset) {
      return core::Error("streamReqs must be sorted ASC by offset, but were not");
    }
  }
  return core::Error();
}

core::Error ValidateStreamRequests(const core::Context& ctx,
                                   const std::vector<StreamRequest>& stream_reqs) {
  if (!ctx.Deadline()) {
    return xerrors::NewInvariantViolation(
        core::Error("all contexted passed to GetStreamRangeMulti must have a deadline"));
  }
  VT_RETURN_IF_ERROR(ValidateStreamRequestList(stream_reqs));
  return {};
}

core::Error ShortRangeError(int64_t want, int64_t got) {
  return core::Errorf(
      "received io.EOF after reading: %d bytes, but expected to read: %d before receiving io.EOF, "
      "so error was automatically upgraded to %w",
      got, want, core::ErrUnexpectedEOF());
}

core::Task<core::Error> ReadFull(RangeStream& s, char* p, size_t len) {
  size_t got = 0;
  while (got < len) {
    core::Result<size_t> r = co_await s.Read(p + got, len - got);
    if (!r.ok()) {
      if (core::Is(r.error(), core::ErrEOF())) co_return core::ErrUnexpectedEOF();
      co_return r.error();
    }
    got += *r;
  }
  co_return core::Error();
}

namespace {

// One store range, read a chunk per network-pool call. The store's stream is shared with the
// pool calls, which may outlive a read whose caller went away.
class StoreRangeStream final : public RangeStream {
 public:
  StoreRangeStream(core::Context ctx, std::shared_ptr<ReadCloseStream> s, int64_t length)
      : ctx_(std::move(ctx)), s_(std::move(s)), length_(length) {}
  ~StoreRangeStream() override { Close(); }

  core::Task<core::Result<size_t>> Read(char* p, size_t len) override {
    if (!s_) co_return core::Error("reader is already closed");
    if (core::Error err = ctx_.Err()) co_return err;
    if (failed_) co_return failed_;
    if (done_ >= length_) co_return core::ErrEOF();
    const size_t want = std::min({len, kStoreChunkBytes, static_cast<size_t>(length_ - done_)});
    std::shared_ptr<ReadCloseStream> s = s_;
    auto read = [s, p, want] { return stream::streamtypes::ReadFull(*s, p, want); };
    auto work = core::RunBlockingIO(std::move(read));
    IOResult r = co_await std::move(work);
    done_ += static_cast<int64_t>(r.n);
    if (r.err) {
      failed_ = core::Is(r.err, core::ErrEOF()) || core::Is(r.err, core::ErrUnexpectedEOF())
                    ? ShortRangeError(length_, done_)
                    : r.err;
      // The bytes that came before the failure are delivered; the next read reports it.
      if (r.n == 0) co_return failed_;
    }
    co_return r.n;
  }

  void Close() override {
    if (!s_) return;
    // Closing a store stream may wait on its connection: never on the event loop.
    auto close = [s = std::move(s_)] { (void)s->Close(); };
    core::asio::post(core::Executor::Default().network_pool(), std::move(close));
  }

 private:
  core::Context ctx_;
  std::shared_ptr<ReadCloseStream> s_;
  int64_t length_;
  int64_t done_ = 0;
  core::Error failed_;
};

// Concatenates the ranges, opening each one when the previous is used up.
class MultiRangeStream final : public RangeStream {
 public:
  MultiRangeStream(core::Context ctx, std::shared_ptr<RangeReader> store, std::string bucket,
                   std::string name, std::vector<StreamRequest> reqs)
      : ctx_(std::move(ctx)),
        store_(std::move(store)),
        bucket_(std::move(bucket)),
        name_(std::move(name)),
        reqs_(std::move(reqs)) {}

  core::Task<core::Result<size_t>> Read(char* p, size_t len) override {
    if (closed_) co_return core::Error("reader is already closed");
    if (core::Error err = ctx_.Err()) co_return err;
    for (;;) {
      if (cur_) {
        core::Result<size_t> r = co_await cur_->Read(p, len);
        if (r.ok() || !core::Is(r.error(), core::ErrEOF())) co_return r;
        cur_->Close();
        cur_.reset();
      }
      if (next_ == reqs_.size()) co_return core::ErrEOF();
      const StreamRequest& r = reqs_[next_++];
      if (r.Length == 0) continue;
      auto opening = OpenStoreRange(ctx_, store_, bucket_, name_, r);
      core::Result<std::unique_ptr<RangeStream>> s = co_await std::move(opening);
      if (!s.ok()) co_return s.error();
      cur_ = std::move(*s);
    }
  }

  void Close() override {
    closed_ = true;
    if (cur_) cur_->Close();
  }

 private:
  core::Context ctx_;
  std::shared_ptr<RangeReader> store_;
  std::string bucket_, name_;
  std::vector<StreamRequest> reqs_;
  size_t next_ = 0;
  std::unique_ptr<RangeStream> cur_;
  bool closed_ = false;
};

}  // namespace

core::Task<core::Result<std::unique_ptr<RangeStream>>> OpenStoreRange(
    core::Context ctx, std::shared_ptr<RangeReader> store, std::string bucket, std::string key,
    StreamRequest range) {
  auto open = [store, ctx, bucket, key, range] {
    return store->GetStreamRange(ctx, bucket, key, range.Offset, range.Length);
  };
  auto work = core::RunBlockingIO(std::move(open));
  core::Result<std::unique_ptr<ReadCloseStream>> s = co_await std::move(work);
  if (!s.ok()) co_return s.error();
  std::shared_ptr<ReadCloseStream> shared = std::move(*s);
  co_return std::unique_ptr<RangeStream>(
      std::make_unique<StoreRangeStream>(std::move(ctx), std::move(shared), range.Length));
}

core::Result<std::unique_ptr<RangeStream>> DirectFileCache::GetStreamRangeMulti(
    const core::Context& ctx, std::string_view bucket, std::string_view name, int64_t file_size,
    const std::vector<StreamRequest>& stream_reqs) {
  VT_RETURN_IF_ERROR(ValidateStreamRequests(ctx, stream_reqs));
  for (const StreamRequest& r : stream_reqs) {
    if (file_size > 0 && r.Offset + r.Length > file_size) {
      return core::Errorf("stream request [%d, %d) runs past the file's size %d", r.Offset,
                          r.Offset + r.Length, file_size);
    }
  }
  // Ranges that follow each other in the file are read with one request.
  std::vector<StreamRequest> merged;
  for (const StreamRequest& r : stream_reqs) {
    if (!merged.empty() && merged.back().Offset + merged.back().Length == r.Offset) {
      merged.back().Length += r.Length;
    } else {
      merged.push_back(r);
    }
  }
  return std::unique_ptr<RangeStream>(std::make_unique<MultiRangeStream>(
      ctx, store_, std::string(bucket), std::string(name), std::move(merged)));
}

}  // namespace vt::filecache
