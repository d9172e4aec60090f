/*
 * Turns a footer key into decoded batch and page tables and keeps them in a least-recently-used
 * list with a hash index over it. Get checks the key, then answers from the list, joins a load
 * already running for that key, or starts one through RunLoad. RunLoad awaits Load, which collects
 * the bytes with ReadFooterBytes and decodes them with ParseFooter, then files the outcome and
 * wakes the waiters. The list, the index, the table of running loads and the load counter are
 * guarded by mu_, which is released before any await.
 */
#include "pkg/filecache/footer_cache.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>

#include "pkg/core/clock.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/element.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/wait.h"

namespace vt::filecache {

// Negative numbers pass here; Get refuses them in its own range check.
core::Error FooterCacheKey::Validate() const {
  if (BucketURL.empty() || FileName.empty() || Offset == 0 || Length == 0) {
    return core::Errorf("illegal footer key: &{%s %s %d %d}", BucketURL, FileName, Offset, Length);
  }
  return {};
}

// Both footer layouts come out as the same two tables, so callers need not know which one the file
// used. Field sizes are compared before a loop indexes them, because protobuf's indexed accessors
// do not report an index past the end as an error.
core::Result<FooterCacheValue> ParseFooter(std::string_view element_bytes) {
  segmentpb::SegmentFooterLite foot;
  if (core::Error err = stream::segment::ReadFooterLiteRange(element_bytes, &foot)) {
    return core::Errorf("error unmarshaling segment footer: %w", err);
  }
  if (foot.batch_offsets_size() != foot.batch_lengths_size()) {
    return xerrors::NewInvariantViolation(
        core::Errorf("footer slices are not all same size len(foot.BatchOffsets)==%d "
                     "len(foot.BatchLengths)==%d",
                     foot.batch_offsets_size(), foot.batch_lengths_size()));
  }
  const int nbatches = foot.batch_offsets_size();
  // One entry in batch_page_counts is enough to select the paged layout. With counts {2, 1} and
  // page offsets {0, 2}, batch 0 owns pages 0 and 1, and batch 1 owns page 2.
  const bool has_pages = foot.batch_page_counts_size() > 0;
  FooterCacheValue v;
  v.Batches.reserve(nbatches);
  if (has_pages) {
    if (foot.batch_page_offsets_size() < nbatches || foot.batch_page_counts_size() < nbatches) {
      return core::Errorf("segment footer lists %d batches but %d page offsets and %d page counts",
                          nbatches, foot.batch_page_offsets_size(), foot.batch_page_counts_size());
    }
    // page_offsets sets the number of pages; the other page tables may be longer, and their
    // surplus is ignored.
    const int npages = foot.page_offsets_size();
    if (foot.page_lengths_size() < npages || foot.page_uncompressed_size_hints_size() < npages ||
        foot.page_record_counts_size() < npages) {
      return core::Errorf("segment footer lists %d pages but shorter page tables", npages);
    }
    for (int i = 0; i < nbatches; ++i) {
      v.Batches.push_back({foot.batch_offsets(i), foot.batch_lengths(i), foot.batch_page_offsets(i),
                           foot.batch_page_counts(i)});
    }
    v.Pages.reserve(npages);
    for (int i = 0; i < npages; ++i) {
      v.Pages.push_back({foot.page_offsets(i), foot.page_lengths(i),
                         foot.page_uncompressed_size_hints(i), foot.page_record_counts(i)});
    }
  } else {
    if (foot.uncompressed_size_hints_size() < nbatches || foot.counts_size() < nbatches) {
      return core::Errorf("segment footer lists %d batches but %d size hints and %d counts",
                          nbatches, foot.uncompressed_size_hints_size(), foot.counts_size());
    }
    v.Pages.reserve(nbatches);
    // Batch i points at page i with a count of 1, and that page repeats the batch's range: batches
    // at 13, 40 and 90 give pages at 13, 40 and 90.
    for (int i = 0; i < nbatches; ++i) {
      v.Batches.push_back(
          {foot.batch_offsets(i), foot.batch_lengths(i), static_cast<uint32_t>(i), 1});
      v.Pages.push_back({foot.batch_offsets(i), foot.batch_lengths(i),
                         foot.uncompressed_size_hints(i), foot.counts(i)});
    }
  }
  return v;
}

namespace {

// A footer's length comes with its pointer, before any of its bytes: the buffer grows with what
// arrives, a read at a time, so a pointer announcing more than the file holds costs only what
// came.
constexpr size_t kFooterReadBytes = 65536;

// For a want of 150000 the buffer grows by 65536, 65536 and 18928 bytes if each read is filled.
core::Task<core::Error> ReadFooterBytes(RangeStream& s, size_t want, std::string* out) {
  while (out->size() < want) {
    const size_t at = out->size();
    const size_t n = std::min(want - at, kFooterReadBytes);
    try {
      out->resize(at + n);
    } catch (const std::bad_alloc&) {
      co_return core::Errorf("out of memory for a footer of %d bytes", want);
    }
    core::Result<size_t> r = co_await s.Read(out->data() + at, n);
    if (!r.ok()) {
      // Drops the part of the buffer that this read was meant to fill. An end of stream here means
      // fewer than want bytes came, so it is reported as an unexpected one.
      out->resize(at);
      if (core::Is(r.error(), core::ErrEOF())) co_return core::ErrUnexpectedEOF();
      co_return r.error();
    }
    // A read may deliver less than n; shrinking to what came keeps out->size() equal to the bytes
    // received, which is where the next read writes.
    out->resize(at + *r);
  }
  co_return core::Error();
}

}  // namespace

// Covers the same four fields that operator== compares.
size_t FooterCache::KeyHash::operator()(const FooterCacheKey& k) const {
  size_t h = std::hash<std::string>()(k.BucketURL);
  h = h * 31 + std::hash<std::string>()(k.FileName);
  h = h * 31 + std::hash<int64_t>()(k.Offset);
  return h * 31 + std::hash<int64_t>()(k.Length);
}

// A capacity of 0 becomes 1, so the eviction loop in RunLoad never drops the entry it has just put
// in front.
FooterCache::FooterCache(std::shared_ptr<FileCache> files, size_t max_entries,
                         FooterCacheOptions opts)
    : files_(std::move(files)), max_entries_(max_entries == 0 ? 1 : max_entries), opts_(opts) {}

size_t FooterCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// Counts loads started, failed ones included; hits and Gets that join a running load do not add to
// it.
int64_t FooterCache::Loads() const {
  std::lock_guard lock(mu_);
  return loads_;
}

core::Task<core::Result<FooterCache::Entry>> FooterCache::Get(core::Context ctx,
                                                              FooterCacheKey key) {
  if (core::Error err = key.Validate()) {
    co_return core::Errorf("error validating footer key: %w", err);
  }
  // The order matters: Length is known to be non-negative before it is subtracted, so the
  // subtraction cannot overflow, and Load can later add Offset and Length without overflow.
  if (key.Length < 0 || key.Length > opts_.MaxFooterBytes || key.Offset < 0 ||
      key.Offset > INT64_MAX - key.Length) {
    co_return core::Errorf(
        "error validating footer key: footer of %d bytes at offset %d refused (at most %d bytes)",
        key.Length, key.Offset, opts_.MaxFooterBytes);
  }
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    // Both lookups happen under one lock. RunLoad moves a key from flights_ to the list under the
    // same mutex, so no Get can fall between the two and load a finished key again.
    std::unique_lock lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // splice moves the node without invalidating iterators, so index_ needs no update.
      lru_.splice(lru_.begin(), lru_, it->second);
      Entry hit;
      hit.Value = it->second->second;
      hit.Exists = true;
      co_return hit;
    }
    if (auto it = flights_.find(key); it != flights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      leader = true;
      ++loads_;
    }
  }
  // Started after mu_ is released, since RunLoad locks it too.
  if (leader) core::Spawn(RunLoad(shared_from_this(), ctx, key, flight));
  // Every caller, the one that started the load included, stops waiting when its context ends;
  // the load goes on for the others.
  core::Error werr = co_await xsync::AwaitEvent(flight->done, ctx);
  // If the load finished just as the context ended, the event is set and the result is used
  // anyway. Without the event set, result must not be read, as RunLoad may still be writing it.
  if (werr && !flight->done.IsSet()) co_return core::Errorf("error waiting for footer: %w", werr);
  if (!flight->result.ok()) co_return flight->result.error();
  Entry loaded;
  loaded.Value = *flight->result;
  loaded.Exists = true;
  co_return loaded;
}

core::Task<void> FooterCache::RunLoad(std::shared_ptr<FooterCache> self, core::Context ctx,
                                      FooterCacheKey key, std::shared_ptr<Flight> flight) {
  auto load = Load(self->files_, ctx, key);
  core::Result<std::shared_ptr<const FooterCacheValue>> res = co_await std::move(load);
  {
    std::lock_guard lock(self->mu_);
    // Removed on failure as well, so that the next Get starts a new load. Waiters still hold the
    // Flight through their own pointers.
    self->flights_.erase(key);
    if (res.ok()) {
      self->lru_.emplace_front(key, *res);
      // The key cannot be in the list already: a load starts only when it is absent, and its
      // flight bars a second one until now.
      self->index_[key] = self->lru_.begin();
      while (self->lru_.size() > self->max_entries_) {
        self->index_.erase(self->lru_.back().first);
        self->lru_.pop_back();
      }
    }
  }
  // Set comes last: waiters read result without a lock once the event fires.
  flight->result = std::move(res);
  flight->done.Set();
}

core::Task<core::Result<std::shared_ptr<const FooterCacheValue>>> FooterCache::Load(
    std::shared_ptr<FileCache> files, core::Context ctx, FooterCacheKey key) {
  // Shared loads must not fail because the first caller went away.
  auto p =
      core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(5), core::SystemClock());
  core::Context lctx = p.first;
  auto cancel = p.second;
  std::vector<StreamRequest> reqs{{key.Offset, key.Length}};
  auto s =
      files->GetStreamRangeMulti(lctx, key.BucketURL, key.FileName, key.Offset + key.Length, reqs);
  if (!s.ok()) {
    cancel();
    co_return core::Errorf("error getting stream range from file cache: %w", s.error());
  }
  std::string buf;
  // The stream is closed and the timer cancelled before the error is looked at, so both outcomes
  // release them.
  core::Error rerr = co_await ReadFooterBytes(**s, static_cast<size_t>(key.Length), &buf);
  (*s)->Close();
  cancel();
  if (rerr) co_return core::Errorf("error copying footer bytes from stream: %w", rerr);
  auto v = ParseFooter(buf);
  if (!v.ok()) co_return v.error();
  co_return std::shared_ptr<const FooterCacheValue>(
      std::make_shared<FooterCacheValue>(std::move(*v)));
}

}  // namespace vt::filecache
