/*
 * Turns a control-plane answer into page bytes in three steps. FetchRequestFooters loads each
 * pointer's footer and lists its pages, PointerReaders::Make picks the byte ranges that the fetch
 * offset and byte limit call for, and Read takes those ranges off one stream per run of pointers
 * into the same file. PartitionPointers carries the state between the first two steps, and Make
 * writes seekOffset back into it. Readers keep the index of their pointer, so index i means the
 * same pointer in all three steps.
 */
#include "pkg/kafka/agent/fetch/pointers.h"

#include <algorithm>
#include <chrono>

#include "pkg/chaos/chaos_async.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future_async.h"
#include "pkg/logging/stage_timer.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/weighted.h"

namespace vt::kafka::agent::fetch {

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
  // Added in 64 bits, so that a narrower offset and count cannot wrap around and pass the check
  // below.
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
    // Compared by subtraction, since offset plus length could wrap; the first test keeps the
    // difference from going below zero. With the footer at 313, a page at 213 of 100 bytes just
    // fits, and with the footer at 312 it is refused.
    if (p.PageOffset > ptr.file_index_offset() ||
        p.PageLength > ptr.file_index_offset() - p.PageOffset) {
      return core::Errorf("page %d [%d, +%d) does not end before the footer at %d", i, p.PageOffset,
                          p.PageLength, ptr.file_index_offset());
    }
    // Kafka offsets are a running sum of the record counts: a pointer at 100 whose pages hold 5, 7
    // and 2 records gets pages that start at 100, 105 and 112.
    pages.push_back({ptr.offset() + running, p.PageRecordCount, p.PageUncompressedSizeHint,
                     p.PageOffset, p.PageLength});
    running += p.PageRecordCount;
  }
  return pages;
}

namespace {

// Each failing exit of LoadPointer goes through here, so the message names the pointer's index
// whichever step failed.
core::Error FooterLoadError(int i, const core::Error& cause) {
  return core::Errorf("error fetching segment footers: pointer %d: %w", i,
                      core::Errorf("error getting segment footer: %w", cause));
}

core::Task<core::Result<PartitionPointer>> LoadPointer(
    core::Context ctx, std::shared_ptr<filecache::FooterCache> footers, std::string cluster_id,
    std::shared_ptr<const streampb::GetRecordsResponse> resp, int i) {
  // Stays valid across the awaits below because the coroutine's frame holds its own share of resp.
  const streampb::GetRecordsPointer& ptr = resp->pointers(i);
  auto bucket = BucketURLFor(*resp, ptr.bucket_id());
  if (!bucket.ok()) co_return FooterLoadError(i, bucket.error());
  std::string key = stream::segmentpath::Path(cluster_id, ptr.file_id(), *bucket);
  filecache::FooterCacheKey fkey;
  fkey.BucketURL = *bucket;
  fkey.FileName = key;
  fkey.Offset = static_cast<int64_t>(ptr.file_index_offset());
  fkey.Length = static_cast<int64_t>(ptr.file_index_length());
  logging::StageTimer timer;
  auto e = co_await footers->Get(ctx, std::move(fkey));
  // Recorded before the result is looked at, so failed loads are timed too.
  timer.Done(ctx, "footer_load", [&] {
    return std::vector<logging::Attr>{logging::StringAttr("file", key),
                                      logging::Int64Attr("shard", ptr.shard_id())};
  });
  if (!e.ok()) {
    co_return FooterLoadError(
        i, core::Errorf("error loading segment footer from cache: %w", e.error()));
  }
  if (!e->Exists) {
    co_return FooterLoadError(i, xerrors::NewInvariantViolation(core::Errorf(
                                     "segment footer cache returned not exist for file: %s, "
                                     "which should never happen",
                                     key)));
  }
  // An injected fault lands after a good load and leaves by the same wrapping as a real failure.
  core::Task<core::Error> fault = chaos::MaybeFaultAsync(chaos::FaultKafkaFetchReadBatch, ctx);
  if (core::Error err = co_await std::move(fault)) co_return FooterLoadError(i, err);
  auto pages = PagesOfPointer(ptr, *e->Value);
  if (!pages.ok()) co_return FooterLoadError(i, pages.error());
  PartitionPointer pp;
  pp.pointer = ptr;
  pp.segmentFooter = e->Value;
  pp.fileName = std::move(key);
  pp.pages = std::move(*pages);
  co_return pp;
}

// One footer load of a partition, holding a slot of the partition's 16 until it ends.
core::Task<void> RunLoad(futures::Future<std::optional<PartitionPointer>> out,
                         std::shared_ptr<xsync::WeightedSemaphore> slots, core::Context ctx,
                         std::shared_ptr<filecache::FooterCache> footers, std::string cluster_id,
                         std::shared_ptr<const streampb::GetRecordsResponse> resp, int i) {
  auto load =
      LoadPointer(std::move(ctx), std::move(footers), std::move(cluster_id), std::move(resp), i);
  core::Result<PartitionPointer> r = co_await std::move(load);
  // Given back on failure as well as success, and before the future settles. Slots that were kept
  // would leave FetchRequestFooters stuck in Acquire once 16 were gone.
  slots->Release(1);
  if (r.ok()) {
    out.Resolve(std::move(*r));
  } else {
    out.Reject(r.error());
  }
}

// The limit holds per call of FetchRequestFooters, which makes a new semaphore each time.
constexpr int kMaxFooterLoads = 16;

}  // namespace

core::Task<core::Result<PartitionPointers>> FetchRequestFooters(
    core::Context ctx, std::shared_ptr<filecache::FooterCache> footers, std::string cluster_id,
    std::shared_ptr<const streampb::GetRecordsResponse> resp) {
  PartitionPointers out;
  // Borrowed, not shared: the caller's resp has to live for as long as the result's resp is used,
  // which includes the bucket lookup in Make.
  out.resp = resp.get();
  const int n = resp->pointers_size();
  out.pointers.reserve(static_cast<size_t>(n));
  // A single pointer needs no semaphore, future or spawned task. An answer without pointers takes
  // the general path and gives an empty list.
  if (n == 1) {
    auto one = LoadPointer(ctx, footers, cluster_id, resp, 0);
    core::Result<PartitionPointer> p = co_await std::move(one);
    if (!p.ok()) co_return p.error();
    out.pointers.push_back(std::move(*p));
    co_return out;
  }
  // The loads own what they read, so that they may outlive this call when ctx ends first.
  auto slots = std::make_shared<xsync::WeightedSemaphore>(kMaxFooterLoads);
  std::vector<futures::Future<std::optional<PartitionPointer>>> loads;
  loads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Taken before the spawn, so a 17th load does not even start until an earlier one ends;
    // RunLoad gives the slot back.
    core::Error aerr = co_await slots->Acquire(ctx, 1);
    if (aerr) co_return core::Errorf("error acquiring semaphore: %w", aerr);
    loads.emplace_back();
    core::Spawn(RunLoad(loads.back(), slots, ctx, footers, cluster_id, resp, i));
  }
  // Awaited in pointer order, not in order of completion, so that out.pointers[i] belongs to
  // pointer i of the response. While ctx lives, the failure reported is that of the lowest failing
  // index, even if a later pointer failed sooner.
  for (auto& f : loads) {
    futures::Outcome<std::optional<PartitionPointer>> o = co_await futures::AwaitCtx(f, ctx);
    if (o.second) {
      // A future that is not done means the wait itself ended, so the error still needs its
      // context; a settled one already carries the wrapping of FooterLoadError.
      if (!f.IsDone()) co_return core::Errorf("error fetching segment footers: %w", o.second);
      co_return o.second;
    }
    out.pointers.push_back(std::move(*o.first));
  }
  co_return out;
}

// Closes the streams whose last pointer was not read, as when a caller stops early. Read resets
// the streams it closes, so those are skipped here.
PointerReaders::~PointerReaders() {
  for (Group& g : groups_) {
    if (g.stream) g.stream->Close();
  }
}

core::Result<std::unique_ptr<PointerReaders>> PointerReaders::Make(
    const core::Context& ctx, std::shared_ptr<filecache::FileCache> files,
    const kafkaproto::FetchRequest::FetchPartition& req, PartitionPointers& ptrs) {
  auto out = std::unique_ptr<PointerReaders>(new PointerReaders());
  out->ctx_ = ctx;
  out->files_ = std::move(files);
  // Runs of consecutive pointers into one file.
  std::vector<std::pair<size_t, size_t>> runs;
  // Only neighbours are merged: files A, A, B, A give the half-open index runs [0, 2), [2, 3) and
  // [3, 4).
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
    // The first group counts whatever the limit, as nothing has been emitted yet. A remainder of
    // exactly zero still admits the next group: a limit of 240 against three hints of 80 leaves 0,
    // so the second file is counted as well.
    if (!(remaining < 0 && emitted)) out->in_budget_ = g + 1;
    Group group;
    for (size_t i = runs[g].first; i < runs[g].second; ++i) {
      PartitionPointer& pp = ptrs.pointers[i];
      size_t start = 0;
      // Only the first pointer is trimmed to the fetch offset, by taking the first page that ends
      // past it. With pages of 10 records from offset 0 and a fetch at 25, the ends are 10, 20 and
      // 30, so start is 2 and seekOffset becomes 20.
      if (i == 0) {
        start = pp.pages.size();
        for (size_t k = 0; k < pp.pages.size(); ++k) {
          if (pp.pages[k].Offset + pp.pages[k].Count > static_cast<uint64_t>(req.FetchOffset)) {
            start = k;
            break;
          }
        }
        // A fetch offset past every page falls back to the whole batch. An empty page list still
        // fails the check below, as 0 >= 0.
        if (start == pp.pages.size()) start = 0;
      }
      if (start >= pp.pages.size()) {
        return xerrors::NewInvariantViolation(
            core::Errorf("read zero pages from pointer, ptr:%s", pp.pointer.ShortDebugString()));
      }
      pp.seekOffset = pp.pages[start].Offset;
      int64_t length = 0;
      size_t taken = 0;
      for (size_t k = start; k < pp.pages.size(); ++k) {
        // The limit trims pages in the last file only. It is tested before a page is charged, so
        // the page that crosses it is kept: a limit of 100 with hints of 80 runs 100, 20, -60 and
        // takes two pages.
        if (last_group && remaining < 0 && emitted) break;
        remaining = static_cast<int32_t>(static_cast<int64_t>(remaining) - pp.pages[k].SizeHint);
        emitted = true;
        // The range grows by the page's length in the file, while the budget above is charged with
        // its uncompressed size hint.
        length += pp.pages[k].PageLength;
        ++taken;
      }
      // A single span with the summed length, which relies on the pages lying back to back in the
      // file. A pointer that took no page still gets a reader, with length 0, to keep the indexes
      // aligned.
      filecache::StreamRequest range{static_cast<int64_t>(pp.pages[start].PageOffset), length};
      group.reqs.push_back(range);
      out->readers_.push_back({g, range, taken, taken == pp.pages.size() - start});
    }
    const PartitionPointer& first = ptrs.pointers[runs[g].first];
    auto bucket = BucketURLFor(*ptrs.resp, first.pointer.bucket_id());
    if (!bucket.ok()) return bucket.error();
    group.bucket = *bucket;
    group.name = first.fileName;
    // The footer index is taken as the end of the file, so an index at 1000 of 10 bytes means 1010
    // bytes in all.
    group.fileSize =
        static_cast<int64_t>(first.pointer.file_index_offset() + first.pointer.file_index_length());
    group.lastReader = runs[g].second - 1;
    out->groups_.push_back(std::move(group));
  }
  return out;
}

core::Task<core::Result<std::shared_ptr<const PointerBytes>>> PointerReaders::Read(size_t i) {
  const Reader& r = readers_.at(i);
  Group& g = groups_[r.group];
  if (!g.opened) {
    // Set before the open, so that a failed open is kept in openErr and returned to each later
    // reader of the group instead of being tried again.
    g.opened = true;
    auto s = files_->GetStreamRangeMulti(ctx_, g.bucket, g.name, g.fileSize, g.reqs);
    if (s.ok()) {
      g.stream = std::move(*s);
    } else {
      g.openErr = s.error();
    }
  }
  if (g.openErr) co_return core::Errorf("error getting reader from pointerReader: %w", g.openErr);
  const auto size = static_cast<size_t>(r.range.Length);
  // A null stream here means that the group's last reader has already closed it. Empty ranges need
  // no stream and pass.
  if (size > 0 && !g.stream) co_return core::Error("the pointer's ranged read is already closed");
  logging::StageTimer timer;
  auto bytes = std::make_shared<PointerBytes>(size);
  core::Error err;
  if (size > 0) {
    err = co_await filecache::ReadFull(*g.stream, bytes->data(), size);
  }
  timer.Done(ctx_, "pointer_range_read", [&] {
    return std::vector<logging::Attr>{logging::StringAttr("file", g.name),
                                      logging::Int64Attr("offset", r.range.Offset),
                                      logging::Int64Attr("bytes", r.range.Length)};
  });
  // Comes before err is returned, so that the stream is closed even when the group's final read
  // fails.
  if (g.lastReader == i && g.stream) {
    g.stream->Close();
    g.stream.reset();
  }
  if (err) co_return core::Errorf("error reading the pointer's pages: %w", err);
  co_return std::shared_ptr<const PointerBytes>(std::move(bytes));
}

}  // namespace vt::kafka::agent::fetch
