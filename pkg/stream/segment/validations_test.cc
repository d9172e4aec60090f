/*
 * Feeds ValidateL0Metadata with small hand-made files and footers and compares the count or the
 * exact error text. MakeInput builds metadata and a footer whose lists agree, and Validate turns
 * plain numbers into the argument lists. The first test varies the values in a table; the second
 * breaks the length of one list at a time, so that a particular size check answers.
 */
#include "pkg/stream/segment/validations.h"

#include <gtest/gtest.h>

namespace vt::stream::segment {
namespace {

// The outcome is cast to streampb::BatchOutcome. The cases rely on 1 being the successful one and
// use 2 and 3 for batches that did not succeed.
struct Batch {
  std::vector<uint64_t> pages;  // first file index of each page
  int outcome = 1;
};

struct Input {
  streampb::FileMetadata md;
  segmentpb::SegmentFooter footer;
};

// Both bounds are inclusive. One outcome, one page count and one first index are added per batch,
// and one offset and one index per page, which keeps the size checks satisfied until a test alters
// a list.
Input MakeInput(uint64_t lo, uint64_t hi, std::vector<Batch> batches, uint64_t version = 2) {
  Input in;
  in.md.set_file_index_min(lo);
  in.md.set_file_index_max(hi);
  in.footer.set_version(version);
  // The validator looks at how many offsets there are, not at their values, so any spacing would
  // do.
  uint64_t offset = 13;
  for (const Batch& b : batches) {
    in.md.add_outcomes(static_cast<streampb::BatchOutcome>(b.outcome));
    in.footer.add_batch_page_counts(b.pages.size());
    // A batch without pages has no first index and gets 0, a value the validator does not compare.
    in.footer.add_batch_first_file_index(b.pages.empty() ? 0 : b.pages[0]);
    for (uint64_t p : b.pages) {
      in.footer.add_page_offsets(offset);
      offset += 100;
      in.footer.add_page_first_file_index(p);
    }
  }
  return in;
}

// noted[i] belongs to inputs[i] and lists the pages of successful batches only. It may be shorter
// than inputs, which is how a missing list is tested.
core::Result<uint64_t> Validate(const std::vector<Input>& inputs,
                                const std::vector<std::vector<uint64_t>>& noted) {
  std::vector<streampb::FileMetadata> files;
  std::vector<segmentpb::SegmentFooter> footers;
  for (const auto& in : inputs) {
    files.push_back(in.md);
    footers.push_back(in.footer);
  }
  std::vector<std::vector<L0Metadata>> l0;
  for (const auto& list : noted) {
    l0.emplace_back();
    for (uint64_t v : list) l0.back().push_back(L0Metadata{v});
  }
  return ValidateL0Metadata(files, footers, l0);
}

// In the case with a failed batch, 18 then 11 is accepted because order is not checked there, and
// noted holds just 10 and 12, so two pages are validated. The same 18 and 11 in a successful batch
// stop at page 1. The version 1 case passes with 99 far above its bound of 20, since its footer is
// skipped.
TEST(ValidateL0MetadataTest, ComparesThePagesOfSuccessfulBatches) {
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::vector<std::vector<uint64_t>> noted;
    std::string error;  // empty: valid
    // Error cases leave this out, as it is compared for valid ones alone.
    uint64_t validated = 0;
  } cases[] = {
      {"matching", {MakeInput(10, 20, {{{10, 12}}, {{15}}})}, {{10, 12, 15}}, "", 3},
      {"version 1 footers are not examined", {MakeInput(10, 20, {{{99}}}, 1)}, {}, "", 0},
      {"a failed batch may go down within bounds",
       {MakeInput(10, 20, {{{10}}, {{18, 11}, 2}, {{12}}})},
       {{10, 12}},
       "",
       2},
      {"a successful batch may not go down",
       {MakeInput(10, 20, {{{18, 11}}})},
       {{18, 11}},
       "footer.PageFirstFileIndex (11) < previousFirstFileIndex (18) at footer 0, page 1"},
      {"below the file's bounds",
       {MakeInput(10, 20, {{{9}}})},
       {{9}},
       "footer.PageFirstFileIndex (9) < fileMetadata.FileIndexMin (10) at footer 0, page 0"},
      {"above the file's bounds, even when failed",
       {MakeInput(10, 20, {{{21}, 3}})},
       {},
       "footer.PageFirstFileIndex (21) > fileMetadata.FileIndexMax (20) at footer 0, page 0"},
      {"noted differs",
       {MakeInput(10, 20, {{{10, 12}}})},
       {{10, 13}},
       "FirstFileIndex mismatch between first-record (13) and footer (12) at footer 0, page 1"},
      {"noted fewer",
       {MakeInput(10, 20, {{{10, 12}}})},
       {{10}},
       "len(recordsL0MetadataPerPage) <= pageIdx, fileIdx:0 batchIdx:0 pageIdx:1 "
       "successPageIdx:1 len(fileL0MetadataPerPage):1"},
      {"no list for a file counts as empty",
       {MakeInput(1, 1, {}), MakeInput(10, 20, {{{10}}})},
       {{}},
       "len(recordsL0MetadataPerPage) <= pageIdx, fileIdx:1 batchIdx:0 pageIdx:0 "
       "successPageIdx:0 len(fileL0MetadataPerPage):0"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.inputs, c.noted);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.validated) << c.name;
    } else {
      // Must stop the test here, because the next line reads the error of the result.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ValidateL0MetadataTest, ListsOfUnequalSizeAreErrorsNeverReadPast) {
  Input in = MakeInput(10, 20, {{{10, 12}}});
  std::vector<Input> two = {in, in};
  std::vector<streampb::FileMetadata> files = {in.md, in.md, in.md};
  std::vector<segmentpb::SegmentFooter> footers = {in.footer, in.footer};
  // The file and footer counts are compared first, so the empty list of noted values plays no
  // part.
  auto r = ValidateL0Metadata(files, footers, {});
  EXPECT_EQ(r.error().message(), "not enough footers, expected:3 got:2");

  Input short_pages = in;
  // Raises the page count of the single batch from 2 to 5 while the list of counts keeps its
  // length. With the entries added below, three pages are listed, and 5 > 3 - 0 gives the error.
  short_pages.footer.mutable_batch_page_counts()->Set(0, 5);
  short_pages.footer.add_page_offsets(500);  // page lists agree with each other, not the count
  short_pages.footer.add_page_first_file_index(13);
  auto s = Validate({short_pages}, {{10, 12, 13}});
  EXPECT_NE(s.error().message().find("counts 5 pages but only 3 are listed"), std::string::npos)
      << s.error().message();

  Input few_outcomes = MakeInput(10, 20, {{{10}}, {{11}}});
  // One outcome must remain: an empty list would mean that both batches succeeded and would pass
  // the check.
  few_outcomes.md.mutable_outcomes()->RemoveLast();
  auto o = Validate({few_outcomes}, {{10, 11}});
  EXPECT_NE(o.error().message().find("has 1 outcomes for 2 batches"), std::string::npos);

  Input mismatched = in;
  // Three first indexes now face two page offsets, so the comparison of the page lists fails
  // before any value is looked at.
  mismatched.footer.add_page_first_file_index(14);
  auto m = Validate({mismatched}, {{10, 12}});
  EXPECT_NE(m.error().message().find("footer.PageFirstFileIndex:3"), std::string::npos);
}

}  // namespace
}  // namespace vt::stream::segment
