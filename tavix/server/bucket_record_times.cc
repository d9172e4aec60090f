/*
 * Gets the record times of one committed batch with two ranged reads of its segment file: the
 * footer, which tells where the batch lies, and then the batch itself. The batch is decoded page
 * by page into positions and timestamps. An error at either read or in decoding ends the call,
 * with no partial list returned.
 */
#include "tavix/server/bucket_record_times.h"

#include "pkg/blob/store.h"
#include "pkg/core/context.h"
#include "pkg/core/sprintf.h"
#include "pkg/filecache/footer_cache.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace tavix::server {

namespace core = vt::core;
using core::Errorf;

namespace {

core::Result<std::vector<RecordTime>> ReadBatchTimesWithin(const core::Context& ctx,
                                                           vt::blob::Store& store,
                                                           uint64_t max_bytes,
                                                           const std::string& vci,
                                                           const store::BatchPlace& b) {
  // Lengths are checked before the read they size, so an oversized footer is never fetched.
  if (b.index_length == 0 || b.index_length > max_bytes) {
    return Errorf("file %d: footer of %d bytes refused", b.file_id, b.index_length);
  }
  const std::string key = vt::stream::segmentpath::Path(vci, b.file_id, b.bucket_url);
  VT_ASSIGN_OR_RETURN(std::string footer_bytes,
                      store.GetBytesRange(ctx, b.bucket_url, key, b.index_offset, b.index_length));
  VT_ASSIGN_OR_RETURN(vt::filecache::FooterCacheValue footer,
                      vt::filecache::ParseFooter(footer_bytes));
  // The index comes from the caller's batch place, the count from the file; they must agree before
  // the entry is used.
  if (b.batch_index >= footer.Batches.size()) {
    return Errorf("file %d has %d batches, not batch %d", b.file_id, footer.Batches.size(),
                  b.batch_index);
  }
  const vt::filecache::FooterBatchEntry& entry = footer.Batches[b.batch_index];
  // The limit applies to footer and batch separately, not to their sum.
  if (entry.BatchLength > max_bytes) {
    return Errorf("file %d: batch of %d bytes refused", b.file_id, entry.BatchLength);
  }
  VT_ASSIGN_OR_RETURN(
      std::string batch_bytes,
      store.GetBytesRange(ctx, b.bucket_url, key, entry.BatchOffset, entry.BatchLength));
  vt::stream::streamtypes::BytesReadStream in(batch_bytes);
  vt::stream::segment::PageIter pages("");
  if (core::Error e = pages.Reset({.InteriorRead = true}, &in)) return e;
  auto records = vt::stream::segment::RecordIter::NewRecordIter();
  std::vector<RecordTime> out;
  // Turns positions within a page into positions within the batch: after a first page of 3
  // records, position 1 of the second page becomes 4.
  uint64_t page_start = 0;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool more, pages.Next());
    if (!more) break;
    VT_ASSIGN_OR_RETURN(const segmentpb::RecordBatch* page, pages.RecordBatch());
    // The division drops the fraction, so 1,999,999 ns becomes 1 ms.
    core::Error e = records.ReadPageIntoRecords(
        *page, /*read_headers=*/false,
        [&](uint64_t position, const vt::stream::segment::DecodedRecord& r,
            std::string_view) -> core::Result<bool> {
          // In milliseconds as fetches hand them out.
          out.push_back({page_start + position, r.timestamp_ns / 1'000'000});
          return true;
        });
    if (e) return Errorf("file %d batch %d: %w", b.file_id, b.batch_index, e);
    // Moved on only after the page is read, since the callback adds the start of the current page.
    page_start += page->count();
  }
  return out;
}

// Both reads of one batch share the time-out, whose timer goes with the call.
core::Result<std::vector<RecordTime>> ReadBatchTimes(vt::blob::Store& store, core::Duration timeout,
                                                     uint64_t max_bytes, const std::string& vci,
                                                     const store::BatchPlace& b) {
  // The inner function returns early in many places; with the context made and cancelled out here,
  // each of those paths still reaches the cancel.
  auto limited = core::WithTimeout(core::Context::Background(), timeout);
  auto out = ReadBatchTimesWithin(limited.first, store, max_bytes, vci, b);
  limited.second();
  return out;
}

}  // namespace

// The returned reader shares ownership of the store, which therefore lives at least as long as the
// reader or a copy of it.
BatchTimesReader NewBucketBatchTimesReader(std::shared_ptr<vt::blob::Store> store,
                                           core::Duration timeout, uint64_t max_bytes) {
  return [store = std::move(store), timeout, max_bytes](
             const std::string& vci,
             const store::BatchPlace& b) -> core::Result<std::vector<RecordTime>> {
    return ReadBatchTimes(*store, timeout, max_bytes, vci, b);
  };
}

}  // namespace tavix::server
