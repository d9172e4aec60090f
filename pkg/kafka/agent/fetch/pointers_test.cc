/*
 * Checks the page listing and the range planning against hand-built footers and pointers. Make is
 * given a null file cache, which works because planning only stores it. Helper pages are 100 bytes
 * long from byte 13 on, with size hints of 80, so each expected range and budget can be worked out
 * by hand.
 */
#include "pkg/kafka/agent/fetch/pointers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/kafka/agent/fetch/test_segments.h"

namespace vt::kafka::agent::fetch {
namespace {

// One batch that owns all the pages, laid back to back: three pages take bytes 13 to 313.
filecache::FooterCacheValue Footer(const std::vector<uint32_t>& page_counts) {
  filecache::FooterCacheValue v;
  v.Batches.push_back({13, 0, 0, static_cast<uint32_t>(page_counts.size())});
  uint64_t pos = 13;
  for (uint32_t c : page_counts) {
    v.Pages.push_back({pos, 100, 80, c});
    pos += 100;
  }
  return v;
}

TEST(PointersTest, PagesOfPointer) {
  streampb::GetRecordsPointer ptr;
  ptr.set_offset(100);
  // Exactly where the third page ends, 13 + 3 * 100, and so the lowest footer position that is
  // accepted.
  ptr.set_file_index_offset(313);
  auto pages = PagesOfPointer(ptr, Footer({5, 7, 2}));
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].Offset, 100u);
  EXPECT_EQ((*pages)[1].Offset, 105u);
  EXPECT_EQ((*pages)[2].Offset, 112u);
  EXPECT_EQ((*pages)[1].PageOffset, 113u);

  // A batch without pages is a valid, empty list at this level; it is Make that refuses it.
  auto empty = PagesOfPointer(ptr, Footer({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  filecache::FooterCacheValue bad = Footer({5});
  // The batch now claims pages [0, 4) while the footer has one.
  bad.Batches[0].BatchPageCount = 4;
  EXPECT_FALSE(PagesOfPointer(ptr, bad).ok());
  // With a single batch, index 1 is the first one outside.
  ptr.set_batch_index(1);
  EXPECT_FALSE(PagesOfPointer(ptr, Footer({5})).ok());
  // A page that runs into the footer (or past the file) is refused, not read.
  ptr.set_batch_index(0);
  ptr.set_file_index_offset(312);
  auto past = PagesOfPointer(ptr, Footer({5, 7, 2}));
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().message().find("does not end before the footer"), std::string::npos)
      << past.error().message();
}

// Builds pointers into the named files, each with three pages of 10 records.
PartitionPointers Pointers(streampb::GetRecordsResponse* resp,
                           const std::vector<std::string>& files) {
  testing::AddBucket(resp);
  PartitionPointers out;
  uint64_t off = 0;
  for (const std::string& f : files) {
    auto* p = resp->add_pointers();
    p->set_offset(off);
    p->set_bucket_id(1);
    p->set_file_index_offset(1000);
    p->set_file_index_length(10);
    PartitionPointer pp;
    pp.pointer = *p;
    pp.fileName = f;
    for (int k = 0; k < 3; ++k) {
      // Kafka offsets run on from file to file, while byte positions start again at 13: the second
      // pointer begins at offset 30, byte 13.
      pp.pages.push_back({off, 10, 80, static_cast<uint64_t>(13 + 100 * k), 100});
      off += 10;
    }
    out.pointers.push_back(pp);
  }
  // Borrowed, so the caller's response has to outlive the returned pointers.
  out.resp = resp;
  return out;
}

TEST(PointersTest, ReadersGroupRunsOfOneFile) {
  streampb::GetRecordsResponse resp;
  auto ptrs = Pointers(&resp, {"A", "A", "B", "A"});
  kafkaproto::FetchRequest::FetchPartition req;
  req.FetchOffset = 0;
  req.PartitionMaxBytes = 1 << 20;
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  auto r = PointerReaders::Make(ctx.first, nullptr, req, ptrs);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The last A forms a group of its own, because B lies between it and the first two.
  EXPECT_EQ((*r)->NumGroups(), 3u);
}

TEST(PointersTest, RangesFollowFetchOffsetAndLastFileBudget) {
  auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int64_t fetch;
    int32_t max;
    // Compared only as far as it is filled in; an empty list leaves the ranges unchecked.
    std::vector<filecache::StreamRequest> want;
    // The start of the page that holds the fetch offset, not the offset itself: a fetch at 25
    // seeks to 20.
    uint64_t first_seek;
    // A fetch at 10 skips the first page, so the first file costs two hints, 160. A limit of 160
    // leaves 0 and the second file still counts, while 150 leaves -10 and only the first does.
    size_t in_budget;  // groups read ahead
  };
  // Pages hint 80 bytes each.
  std::vector<Case> cases = {
      {"third page", {"A"}, 25, 1 << 20, {{213, 100}}, 20, 1},
      {"beyond every page", {"A"}, 500, 1 << 20, {{13, 300}}, 0, 1},
      {"budget in last file", {"A"}, 0, 100, {{13, 200}}, 0, 1},
      {"earlier files read whole", {"A", "B"}, 0, 100, {{13, 300}, {13, 0}}, 0, 1},
      {"every file in the budget", {"A", "B", "C"}, 0, 1 << 20, {}, 0, 3},
      {"budget spent exactly by the first file", {"A", "B", "C"}, 0, 240, {}, 0, 2},
      {"budget spent in the second file", {"A", "B", "C", "D"}, 0, 300, {}, 0, 2},
      {"budget counted from the fetch offset's page", {"A", "B", "A"}, 10, 160, {}, 10, 2},
      {"spent from the fetch offset's page", {"A", "B", "A"}, 10, 150, {}, 10, 1},
      {"no budget at all", {"A", "B"}, 0, 0, {{13, 300}, {13, 0}}, 0, 1},
  };
  // A last file reached with the limit already overrun is planned with length 0 at its first page,
  // hence the {13, 0} entries.
  for (const Case& c : cases) {
    streampb::GetRecordsResponse resp;
    auto ptrs = Pointers(&resp, c.files);
    kafkaproto::FetchRequest::FetchPartition req;
    req.FetchOffset = c.fetch;
    req.PartitionMaxBytes = c.max;
    auto r = PointerReaders::Make(ctx.first, nullptr, req, ptrs);
    ASSERT_TRUE(r.ok()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)->Range(i).Offset, c.want[i].Offset) << c.name << " " << i;
      EXPECT_EQ((*r)->Range(i).Length, c.want[i].Length) << c.name << " " << i;
    }
    EXPECT_EQ(ptrs.pointers[0].seekOffset, c.first_seek) << c.name;
    EXPECT_EQ((*r)->GroupsInBudget(), c.in_budget) << c.name;
  }
  streampb::GetRecordsResponse resp;
  auto ptrs = Pointers(&resp, {"A"});
  // Without pages even the fallback to page 0 finds nothing to start from, so Make returns an
  // error and not an empty range.
  ptrs.pointers[0].pages.clear();
  kafkaproto::FetchRequest::FetchPartition req;
  req.PartitionMaxBytes = 1;
  auto r = PointerReaders::Make(ctx.first, nullptr, req, ptrs);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("read zero pages from pointer"), std::string::npos);
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
