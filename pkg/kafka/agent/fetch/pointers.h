#pragma once
// A partition's control-plane pointers made ready for reading: the footers of their files, the
// pages of each pointer's batch, and one byte reader per pointer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_request.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/filecache/buffer_pool.h"
#include "pkg/filecache/file_cache.h"
#include "pkg/filecache/footer_cache.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::kafka::agent::fetch {

struct PagePointer {
  uint64_t Offset = 0;  // Kafka offset of the page's first record
  uint32_t Count = 0;
  uint32_t SizeHint = 0;
  uint64_t PageOffset = 0;  // byte position of the page element in the file
  uint32_t PageLength = 0;
};

struct PartitionPointer {
  streampb::GetRecordsPointer pointer;
  std::shared_ptr<const filecache::FooterCacheValue> segmentFooter;
  std::string fileName;
  uint64_t seekOffset = 0;
  std::vector<PagePointer> pages;
};

struct PartitionPointers {
  const streampb::GetRecordsResponse* resp = nullptr;
  std::vector<PartitionPointer> pointers;
};

// The bucket URL of a bucket ID in the answer; an invariant violation when it is missing.
core::Result<std::string> BucketURLFor(const streampb::GetRecordsResponse& resp, uint32_t id);

// The pages of the pointer's batch in its file's footer, with their Kafka offsets. A batch index
// or page range outside the footer, or a page that does not end before the footer, is refused.
core::Result<std::vector<PagePointer>> PagesOfPointer(const streampb::GetRecordsPointer& ptr,
                                                      const filecache::FooterCacheValue& footer);

// Loads the footer of every pointer's file through the cache, up to 16 loads at once, and lists
// each pointer's pages. cluster_id names the virtual cluster in object keys. Returns when every
// load has ended or ctx has; loads still running then finish on their own and are dropped.
core::Task<core::Result<PartitionPointers>> FetchRequestFooters(
    core::Context ctx, std::shared_ptr<filecache::FooterCache> footers, std::string cluster_id,
    std::shared_ptr<const streampb::GetRecordsResponse> resp);

// The bytes of one pointer's pages, read into a pooled buffer that is not cleared first. Shared,
// so that handing them over (through a future) copies no byte.
using PointerBytes = filecache::PooledBytes;

// The bytes of each pointer's pages. Consecutive pointers into one file share one ranged read of
// the pages they need.
class PointerReaders {
 public:
  // Plans the ranges and sets every pointer's seekOffset; reads nothing.
  static core::Result<std::unique_ptr<PointerReaders>> Make(
      const core::Context& ctx, std::shared_ptr<filecache::FileCache> files,
      const kafkaproto::FetchRequest::FetchPartition& req, PartitionPointers& ptrs);
  ~PointerReaders();

  // The bytes of pointer i's range. Pointers are read one after the other, in order: the first
  // of a group opens the group's ranged read and its last closes it. Awaited on the executor;
  // the PointerReaders must outlive the call.
  core::Task<core::Result<std::shared_ptr<const PointerBytes>>> Read(size_t i);

  size_t NumReaders() const { return readers_.size(); }
  // The ranged read (one per run of consecutive pointers into one file) that pointer i is in;
  // reads of different groups may run at once, those of one group only in order.
  size_t GroupOf(size_t i) const { return readers_.at(i).group; }
  // The planned byte range of pointer i (for tests and diagnostics).
  const filecache::StreamRequest& Range(size_t i) const { return readers_[i].range; }
  // The pages of pointer i in its range, from its start page on; in the last file the byte
  // limit may leave out the pointer's later pages (Whole is then false), and with them every
  // record after them.
  size_t PagesInRange(size_t i) const { return readers_.at(i).pages; }
  bool Whole(size_t i) const { return readers_.at(i).whole; }
  size_t NumGroups() const { return groups_.size(); }
  // The leading groups that start before the partition's byte limit is spent by the pages' size
  // hints. The partition read reads these ahead; a later group only once the read reaches it
  // (when the records came out smaller than their hints).
  size_t GroupsInBudget() const { return in_budget_; }

 private:
  struct Group {
    std::string bucket;
    std::string name;
    int64_t fileSize = 0;
    std::vector<filecache::StreamRequest> reqs;
    bool opened = false;
    core::Error openErr;
    std::unique_ptr<filecache::RangeStream> stream;
    size_t lastReader = 0;
  };
  struct Reader {
    size_t group = 0;
    filecache::StreamRequest range;
    size_t pages = 0;
    bool whole = true;
  };
  core::Context ctx_;
  std::shared_ptr<filecache::FileCache> files_;
  std::vector<Group> groups_;
  std::vector<Reader> readers_;
  size_t in_budget_ = 0;
};

}  // namespace vt::kafka::agent::fetch
