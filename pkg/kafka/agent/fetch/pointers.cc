#include "pkg/kafka/agent/fetch/pointers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent::fetch {

using stream::streamtypes::IOResult;

core::Result<std::string> BucketURLFor(const streampb::GetRecordsResponse& resp, uint32_t id) {
  for (const auto& b : resp.buckets()) {
    if (b.bucket_id() == id) return b.bucket_url();
  }
  return xerrors::NewInvariantViolation(core::Errorf("missing BucketURL for BucketID: %d", id));
}

core::Result<std::vector<PagePointer>> PagesOfPointer(const streampb::GetRecordsPointer& ptr,
                                                      const filecache::FooterCacheValue& footer) {
  if (ptr.batch_index() >= footer.Batches.size()) {
    return core::Errorf("batch index %d is outside the footer's %d batches", ptr.batch_index(),
                        footer.Batches.size());
  }
  const filecache::FooterBatchEntry& b = footer.Batches[ptr.batch_index()];
  uint64_t end = uint64_t{b.BatchPageOffset} + b.BatchPageCount;
  if (end > footer.Pages.size()) {
    return core::Errorf("batch %d lists pages [%d, %d) beyond the footer's %d pages",
                        ptr.batch_index(), b.BatchPageOffset, end, footer.Pages.size());
  }
  std::vector<PagePointer> pages;
  pages.reserve(b.BatchPageCount);
  uint64_t running = 0;
  for (uint64_t i = b.BatchPageOffset; i < end; ++i) {
    const filecache::FooterPageEntry& p = footer.Pages[i];
    pages.push_back({ptr.offset() + running, p.PageRecordCount, p.PageUncompressedSizeHint,
                     p.PageOffset, p.PageLength});
    running += p.PageRecordCount;
  }
  return pages;
}

namespace {

core::Result<PartitionPointer> LoadPointer(const core::Context& ctx,
                                           filecache::FooterCache& footers,
                                           std::string_view cluster_id,
                                           const streampb::GetRecordsResponse& resp, int i) {
  const streampb::GetRecordsPointer& ptr = resp.pointers(i);
  auto fail = [&](const core::Error& cause) {
    return core::Errorf("error fetching segment footers: pointer %d: %w", i,
                        core::Errorf("error getting segment footer: %w", cause));
  };
  auto bucket = BucketURLFor(resp, ptr.bucket_id());
  if (!bucket.ok()) return fail(bucket.error());
  std::string key = stream::segmentpath::Path(cluster_id, ptr.file_id(), *bucket);
  auto e = footers.Get(ctx, {*bucket, key, static_cast<int64_t>(ptr.file_index_offset()),
                             static_cast<int64_t>(ptr.file_index_length())});
  if (!e.ok()) return fail(core::Errorf("error loading segment footer from cache: %w", e.error()));
  if (!e->Exists) {
    return fail(xerrors::NewInvariantViolation(core::Errorf(
        "segment footer cache returned not exist for file: %s, which should never happen", key)));
  }
  if (core::Error err = chaos::MaybeFault(chaos::FaultKafkaFetchReadBatch)) return fail(err);
  auto pages = PagesOfPointer(ptr, *e->Value);
  if (!pages.ok()) return fail(pages.error());
  return PartitionPointer{ptr, e->Value, std::move(key), 0, std::move(*pages)};
}

constexpr int kMaxFooterLoads = 16;

}  // namespace

core::Result<PartitionPointers> FetchRequestFooters(const core::Context& ctx,
                                                    filecache::FooterCache& footers,
                                                    std::string_view cluster_id,
                                                    const streampb::GetRecordsResponse& resp,
                                                    const Spawner& spawn) {
  PartitionPointers out;
  out.resp = &resp;
  const int n = resp.pointers_size();
  out.pointers.reserve(n);
  if (!spawn || n <= 1) {
    for (int i = 0; i < n; ++i) {
      if (core::Error err = ctx.Err()) {
        return core::Errorf("error fetching segment footers: %w", err);
      }
      auto p = LoadPointer(ctx, footers, cluster_id, resp, i);
      if (!p.ok()) return p.error();
      out.pointers.push_back(std::move(*p));
    }
    return out;
  }
  // The loads refer to this frame, so it waits for every load it started, also on failure.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::vector<std::optional<core::Result<PartitionPointer>>> results;
  };
  auto st = std::make_shared<State>();
  st->results.resize(n);
  core::Error stop;
  int started = 0;
  for (; started < n; ++started) {
    std::unique_lock lock(st->mu);
    while (st->running >= kMaxFooterLoads && !ctx.Err()) {
      st->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (core::Error err = ctx.Err()) {
      stop = core::Errorf("error acquiring semaphore: %w", err);
      break;
    }
    ++st->running;
    lock.unlock();
    const int i = started;
    spawn([st, i, &ctx, &footers, cluster_id, &resp] {
      auto r = LoadPointer(ctx, footers, cluster_id, resp, i);
      std::lock_guard l(st->mu);
      st->results[i] = std::move(r);
      --st->running;
      st->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->running == 0; });
  }
  if (stop) return stop;
  for (int i = 0; i < n; ++i) {
    if (!st->results[i]->ok()) return st->results[i]->error();
    out.pointers.push_back(std::move(**st->results[i]));
  }
  return out;
}

// Reads at most `left` bytes of the group's shared stream; the stream is opened on first use.
class PointerReaders::LimitedReader final : public stream::streamtypes::ReadStream {
 public:
  LimitedReader(stream::streamtypes::ReadStream* s, int64_t left) : s_(s), left_(left) {}
  IOResult Read(char* p, size_t len) override {
    if (left_ <= 0) return {0, core::ErrEOF()};
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(len)));
    IOResult r = s_->Read(p, want);
    left_ -= static_cast<int64_t>(r.n);
    if (r.err && core::Is(r.err, core::ErrEOF()) && left_ > 0) {
      r.err = core::ErrUnexpectedEOF();
    }
    return r;
  }
  core::Result<uint8_t> ReadByte() override {
    char c;
    IOResult r = Read(&c, 1);
    if (r.n == 1) return static_cast<uint8_t>(c);
    return r.err;
  }
  // Skips what is left, so that the next reader of the group starts at its own range.
  void Drain() {
    char buf[4096];
    while (left_ > 0) {
      IOResult r = Read(buf, sizeof buf);
      if (r.err) break;
    }
  }

 private:
  stream::streamtypes::ReadStream* s_;
  int64_t left_;
};

PointerReaders::~PointerReaders() {
  for (Group& g : groups_) {
    if (g.stream) (void)g.stream->Close();
  }
}

core::Result<std::unique_ptr<PointerReaders>> PointerReaders::Make(
    const core::Context& ctx, filecache::FileCache* files,
    const kafkaproto::FetchRequest::FetchPartition& req, PartitionPointers& ptrs) {
  auto out = std::unique_ptr<PointerReaders>(new PointerReaders());
  out->ctx_ = ctx;
  out->files_ = files;
  // Runs of consecutive pointers into one file.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < ptrs.pointers.size(); ++i) {
    if (runs.empty() || ptrs.pointers[i].fileName != ptrs.pointers[runs.back().first].fileName) {
      runs.push_back({i, i + 1});
    } else {
      runs.back().second = i + 1;
    }
  }
  int32_t remaining = req.PartitionMaxBytes;
  bool emitted = false;
  for (size_t g = 0; g < runs.size(); ++g) {
    const bool last_group = g + 1 == runs.size();
    Group group;
    for (size_t i = runs[g].first; i < runs[g].second; ++i) {
      PartitionPointer& pp = ptrs.pointers[i];
      size_t start = 0;
      if (i == 0) {
        start = pp.pages.size();
        for (size_t k = 0; k < pp.pages.size(); ++k) {
          if (pp.pages[k].Offset + pp.pages[k].Count > static_cast<uint64_t>(req.FetchOffset)) {
            start = k;
            break;
          }
        }
        if (start == pp.pages.size()) start = 0;
      }
      if (start >= pp.pages.size()) {
        return xerrors::NewInvariantViolation(
            core::Errorf("read zero pages from pointer, ptr:%s", pp.pointer.ShortDebugString()));
      }
      pp.seekOffset = pp.pages[start].Offset;
      int64_t length = 0;
      for (size_t k = start; k < pp.pages.size(); ++k) {
        if (last_group && remaining < 0 && emitted) break;
        remaining = static_cast<int32_t>(static_cast<int64_t>(remaining) - pp.pages[k].SizeHint);
        emitted = true;
        length += pp.pages[k].PageLength;
      }
      filecache::StreamRequest range{static_cast<int64_t>(pp.pages[start].PageOffset), length};
      group.reqs.push_back(range);
      out->readers_.push_back({g, range, nullptr});
    }
    const PartitionPointer& first = ptrs.pointers[runs[g].first];
    auto bucket = BucketURLFor(*ptrs.resp, first.pointer.bucket_id());
    if (!bucket.ok()) return bucket.error();
    group.bucket = *bucket;
    group.name = first.fileName;
    group.fileSize =
        static_cast<int64_t>(first.pointer.file_index_offset() + first.pointer.file_index_length());
    group.lastReader = runs[g].second - 1;
    out->groups_.push_back(std::move(group));
  }
  return out;
}

core::Result<stream::streamtypes::ReadStream*> PointerReaders::GetReader(size_t i) {
  Reader& r = readers_.at(i);
  if (r.limited) return static_cast<stream::streamtypes::ReadStream*>(r.limited.get());
  Group& g = groups_[r.group];
  if (!g.opened) {
    g.opened = true;
    auto s = files_->GetStreamRangeMulti(ctx_, g.bucket, g.name, g.fileSize, g.reqs);
    if (s.ok()) {
      g.stream = std::move(*s);
    } else {
      g.openErr = s.error();
    }
  }
  if (g.openErr) return g.openErr;
  r.limited = std::make_unique<LimitedReader>(g.stream.get(), r.range.Length);
  return static_cast<stream::streamtypes::ReadStream*>(r.limited.get());
}

void PointerReaders::CloseReader(size_t i) {
  Reader& r = readers_.at(i);
  Group& g = groups_[r.group];
  if (g.lastReader != i && r.limited) r.limited->Drain();
  if (g.lastReader == i && g.stream) {
    (void)g.stream->Close();
    g.stream.reset();
  }
}

}  // namespace vt::kafka::agent::fetch
