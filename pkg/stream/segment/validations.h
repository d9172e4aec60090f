#pragma once

// The check of the inputs' L0 metadata after a merge: the first file index of every page that a
// version-2 footer lists, held against the control plane's file bounds and against what the merge
// batch writer noted while it read those pages.

#include <cstdint>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/segment/writer.h"

namespace vt::stream::segment {

// files and footers run in input order; l0[i] holds what was noted for input i (a missing list
// counts as empty). Returns the number of pages of successful batches that matched. Lists that
// disagree in size (a footer with fewer page entries than its batches count, a file with fewer
// outcomes than its footer has batches) are errors, never read past.
core::Result<uint64_t> ValidateL0Metadata(const std::vector<streampb::FileMetadata>& files,
                                          const std::vector<segmentpb::SegmentFooter>& footers,
                                          const std::vector<std::vector<L0Metadata>>& l0);

}  // namespace vt::stream::segment
