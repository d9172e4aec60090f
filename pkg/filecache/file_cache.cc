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

namespace {

// Concatenates the ranges, opening each one when the previous is used up. Each range must
// deliver exactly its length.
class MultiRangeStream final : public ReadCloseStream {
 public:
  MultiRangeStream(core::Context ctx, std::shared_ptr<RangeReader> store, std::string bucket,
                   std::string name, std::vector<StreamRequest> reqs)
      : ctx_(std::move(ctx)),
        store_(std::move(store)),
        bucket_(std::move(bucket)),
        name_(std::move(name)),
        reqs_(std::move(reqs)) {}
  ~MultiRangeStream() override { (void)Close(); }

  IOResult Read(char* p, size_t len) override {
    if (closed_) return {0, core::Error("reader is already closed")};
    if (core::Error err = ctx_.Err()) return {0, err};
    if (len == 0) return {0, {}};
    for (;;) {
      if (next_ > reqs_.size() || (next_ == reqs_.size() && left_ == 0)) {
        return {0, core::ErrEOF()};
      }
      if (left_ == 0) {
        if (core::Error err = OpenNext()) return {0, err};
        continue;
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(len)));
      IOResult r = cur_->Read(p, want);
      left_ -= static_cast<int64_t>(r.n);
      if (r.err) {
        if (core::Is(r.err, core::ErrEOF()) && left_ > 0) {
          return {r.n,
                  core::Errorf("received io.EOF after reading: %d bytes, but expected to read: "
                               "%d before receiving io.EOF, so error was automatically "
                               "upgraded to %w",
                               reqs_[next_ - 1].Length - left_, reqs_[next_ - 1].Length,
                               core::ErrUnexpectedEOF())};
        }
        if (!core::Is(r.err, core::ErrEOF())) return r;
        if (r.n > 0) return {r.n, {}};
        continue;
      }
      if (r.n > 0) return {r.n, {}};
    }
  }

  core::Result<uint8_t> ReadByte() override {
    char c;
    IOResult r = Read(&c, 1);
    if (r.n == 1) return static_cast<uint8_t>(c);
    return r.err;
  }

  core::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (cur_) return cur_->Close();
    return {};
  }

 private:
  core::Error OpenNext() {
    if (cur_) {
      core::Error err = cur_->Close();
      cur_.reset();
      if (err) return err;
    }
    const StreamRequest& r = reqs_[next_++];
    left_ = r.Length;
    if (r.Length == 0) return {};
    auto s = store_->GetStreamRange(ctx_, bucket_, name_, r.Offset, r.Length);
    if (!s.ok()) return s.error();
    cur_ = std::move(*s);
    return {};
  }

  core::Context ctx_;
  std::shared_ptr<RangeReader> store_;
  std::string bucket_, name_;
  std::vector<StreamRequest> reqs_;
  size_t next_ = 0;
  int64_t left_ = 0;
  std::unique_ptr<ReadCloseStream> cur_;
  bool closed_ = false;
};

}  // namespace

core::Result<std::unique_ptr<ReadCloseStream>> DirectFileCache::GetStreamRangeMulti(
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
  return std::unique_ptr<ReadCloseStream>(std::make_unique<MultiRangeStream>(
      ctx, store_, std::string(bucket), std::string(name), std::move(merged)));
}

}  // namespace vt::filecache
