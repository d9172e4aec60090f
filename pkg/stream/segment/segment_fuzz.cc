// Reads arbitrary bytes as a segment file, from its start and by its footer, decoding every page
// and record (first byte even), or as one page whose checksum is taken as right, so that the
// decoders behind the checksum (bitmaps, codecs, records) are reached too (first byte odd).
// Seeds: testdata/fuzz_seed (files written by the builder with each codec).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/logging/handler.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/scan_for_test.h"

// Invariant violations found in damaged input are logged; the log lines are of no use here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vt::logging::ConfigureDefaultLoggerWithHandler(
      vt::logging::NewJSONHandler(vt::logging::DiscardWriter(), {}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty() || (data[0] & 1) == 0) {
    (void)vt::stream::segment::testing::ScanFile(in);
    return 0;
  }
  segmentpb::RecordBatch page;
  if (!page.ParseFromArray(in.data() + 1, static_cast<int>(in.size() - 1))) return 0;
  auto it = vt::stream::segment::RecordIter::NewRecordIterForFetch();
  const vt::stream::segment::VirtualClusterBytes vcid{};
  (void)it.ReadPageIntoRecordsWithVCID(
      page, true, (data[0] & 2) ? &vcid : nullptr,
      [](uint64_t, const vt::stream::segment::DecodedRecord&,
         std::string_view) -> vt::core::Result<bool> { return true; });
  return 0;
}
