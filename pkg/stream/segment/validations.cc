/*
 * Compares the first file index of each page listed in the footers with the file's bounds and with
 * the values noted during the merge. It walks file by file, batch by batch and page by page, and
 * returns at the first disagreement. List sizes are compared before the lists are indexed
 * together. Two cursors run side by side: one over all pages of the footer, one over the noted
 * values, which cover successful batches alone.
 */
#include "pkg/stream/segment/validations.h"

#include "pkg/core/sprintf.h"

namespace vt::stream::segment {

core::Result<uint64_t> ValidateL0Metadata(const std::vector<streampb::FileMetadata>& files,
                                          const std::vector<segmentpb::SegmentFooter>& footers,
                                          const std::vector<std::vector<L0Metadata>>& l0) {
  if (files.size() != footers.size()) {
    return core::Errorf("not enough footers, expected:%d got:%d", files.size(), footers.size());
  }
  // A shared empty list lets the reference below bind without a copy or a temporary.
  static const std::vector<L0Metadata> kNone;
  uint64_t validated = 0;
  for (size_t i = 0; i < footers.size(); ++i) {
    const segmentpb::SegmentFooter& f = footers[i];
    // Such a footer is passed over whole, but it keeps its index, so l0[i] still belongs to file
    // i.
    if (f.version() < 2) continue;
    const streampb::FileMetadata& file = files[i];
    const std::vector<L0Metadata>& noted = i < l0.size() ? l0[i] : kNone;
    if (f.batch_first_file_index_size() != f.batch_page_counts_size()) {
      return core::Errorf(
          "invalid number of L0 Metadata Page entries in the footerfileIdx:%d expected:%d "
          "footer.BatchFirstFileIndex:%d",
          i, f.batch_page_counts_size(), f.batch_first_file_index_size());
    }
    if (f.page_first_file_index_size() != f.page_offsets_size()) {
      return core::Errorf(
          "invalid number of L0 Metadata Page entries in the footerfileIdx:%d expected:%d "
          "footer.PageFirstFileIndex:%d",
          i, f.page_offsets_size(), f.page_first_file_index_size());
    }
    // No outcomes at all means that every batch succeeded, so an empty list is accepted here.
    if (file.outcomes_size() != 0 && file.outcomes_size() < f.batch_page_counts_size()) {
      return core::Errorf("file %d has %d outcomes for %d batches in its footer", i,
                          file.outcomes_size(), f.batch_page_counts_size());
    }
    const uint64_t pages = static_cast<uint64_t>(f.page_first_file_index_size());
    // p counts all pages, s those of successful batches. With batches of 1, 2 and 1 pages and the
    // middle one failed, the last page has p = 3 but is compared with noted[1].
    uint64_t p = 0;
    size_t s = 0;
    for (int b = 0; b < f.batch_page_counts_size(); ++b) {
      const uint64_t n = f.batch_page_counts(b);
      // p never exceeds pages, so the subtraction cannot wrap, whereas p + n could for a huge n.
      if (n > pages - p) {
        return core::Errorf("footer %d batch %d counts %d pages but only %d are listed", i, b, n,
                            pages - p);
      }
      // An empty batch has no first page, and p may already stand at the end of the list, so n is
      // tested first.
      if (n > 0 && f.batch_first_file_index(b) != f.page_first_file_index(static_cast<int>(p))) {
        return core::Errorf(
            "length mismatch between footer.BatchFirstFileIndex (%d) and footer.PageFirstFileIndex "
            "(%d) at footer %d, batch %d",
            f.batch_first_file_index(b), f.page_first_file_index(static_cast<int>(p)), i, b);
      }
      const bool success =
          file.outcomes_size() == 0 || file.outcomes(b) == streampb::OUTCOME_SUCCESS;
      // Starts over for each batch: indexes may not fall within a batch, but a batch may begin
      // below the end of the one before.
      uint64_t previous = 0;
      for (uint64_t k = 0; k < n; ++k, ++p) {
        const uint64_t v = f.page_first_file_index(static_cast<int>(p));
        // Both bounds are inclusive and apply to failed batches too, which is why they are tested
        // before the success check.
        if (v < file.file_index_min()) {
          return core::Errorf(
              "footer.PageFirstFileIndex (%d) < fileMetadata.FileIndexMin (%d) at footer %d, page "
              "%d",
              v, file.file_index_min(), i, p);
        }
        if (v > file.file_index_max()) {
          return core::Errorf(
              "footer.PageFirstFileIndex (%d) > fileMetadata.FileIndexMax (%d) at footer %d, page "
              "%d",
              v, file.file_index_max(), i, p);
        }
        // Moves p on through the loop header but leaves s, since nothing was noted for this page.
        if (!success) continue;
        // Equal neighbours pass, so several pages may share a first file index.
        if (v < previous) {
          return core::Errorf(
              "footer.PageFirstFileIndex (%d) < previousFirstFileIndex (%d) at footer %d, page %d",
              v, previous, i, p);
        }
        if (s >= noted.size()) {
          return core::Errorf(
              "len(recordsL0MetadataPerPage) <= pageIdx, fileIdx:%d batchIdx:%d pageIdx:%d "
              "successPageIdx:%d len(fileL0MetadataPerPage):%d",
              i, b, p, s, noted.size());
        }
        if (noted[s].FirstFileIndex != v) {
          return core::Errorf(
              "FirstFileIndex mismatch between first-record (%d) and footer (%d) at footer %d, "
              "page %d",
              noted[s].FirstFileIndex, v, i, p);
        }
        ++validated;
        ++s;
        previous = v;
      }
    }
  }
  return validated;
}

}  // namespace vt::stream::segment
