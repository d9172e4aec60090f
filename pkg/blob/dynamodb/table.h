#pragma once

// The two tables of a DynamoDB bucket and their items. A files table holds one head item per
// file (sort key -1: the inline item or the terminator of a chunked file) and one item per
// subrange of a chunked file; a chunks table holds the bytes of chunked files in pieces of at
// most 64 KiB.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/blob/dynamodb/client.h"
#include "pkg/core/executor.h"
#include "pkg/core/timefmt.h"

namespace vt::blob::dynamodb {

inline constexpr const char* kFileID = "FileID";
inline constexpr const char* kSubrangeStartOffset = "SubrangeStartOffset";
inline constexpr const char* kInlineData = "InlineData";
inline constexpr const char* kTotalBytesCount = "TotalBytesCount";
inline constexpr const char* kChunkPointers = "ChunkPointers";
inline constexpr const char* kSubrangeLength = "SubrangeLength";
inline constexpr const char* kCreatedAt = "CreatedAt";
inline constexpr const char* kChunkID = "ChunkID";
inline constexpr const char* kChunkData = "ChunkData";
inline constexpr const char* kChunkOffset = "ChunkOffset";

inline constexpr int64_t kChunkSize = 65536;
inline constexpr int64_t kInlineAllowance = 194;
inline constexpr int64_t kInlineLimit = 4096;
inline constexpr size_t kBatchDeleteGroup = 25;
// At most this many chunk or item requests of one call are in flight at once.
inline constexpr size_t kMaxConcurrentRequests = 32;

// Whether a file of this key and size is stored in one inline item.
inline bool FitsInline(size_t key_len, size_t data_len) {
  return static_cast<int64_t>(key_len + data_len) + kInlineAllowance <= kInlineLimit;
}

struct AttrDefinition {
  std::string data_type;  // "S" or "N"
  std::string key_type;   // "HASH" or "RANGE"
};

struct Chunk {
  std::string id;
  int64_t sub_offset = 0;
  std::string_view data;  // a view into the bytes that were split
};

// Pieces of at most 64 KiB, each with a fresh random ID; no pieces for no bytes.
std::vector<Chunk> BytesToChunks(std::string_view data);

// The full primary key of a file's head item.
Item FileItemPartitionKey(const std::string& id);
// CreatedAt for now: RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
AttributeValue FileCreatedAtAttrValue(core::WallTime now);
std::string AttrsToProjectionExpression(const std::vector<std::string>& attrs);

Result<std::string> GetStringAttr(const Item& item, const std::string& name);
Result<int64_t> GetNumberAttr(const Item& item, const std::string& name);
// A view into the item's bytes.
Result<std::string_view> GetBytesAttr(const Item& item, const std::string& name);
Result<std::vector<std::string>> GetStringsListAttr(const Item& item, const std::string& name);
Result<core::WallTime> GetCreatedAtAttr(const Item& item);

// Runs fn(0) … fn(n-1) with at most `limit` running at once and waits for all of them; one of
// the failures, or none. fn must return a task that owns what it uses.
core::Task<Error> ForEachLimited(size_t n, size_t limit,
                                 std::function<core::Task<Error>(size_t)> fn);

class DynamoTable {
 public:
  DynamoTable(ClientPtr client, std::string name, std::map<std::string, AttrDefinition> defs,
              core::Clock* clock = &core::SystemClock());

  const std::string& name() const { return name_; }
  const ClientPtr& client() const { return client_; }

  core::Task<Error> EnsureExists(core::Context ctx);

  core::Task<Error> PutFileItemInline(core::Context ctx, std::string key, std::string value);
  core::Task<Error> PutFileItemChunkIDs(core::Context ctx, std::string key,
                                        std::vector<std::string> chunk_ids,
                                        int64_t subrange_start_offset, int64_t subrange_length);
  core::Task<Error> PutFileItemTerminated(core::Context ctx, std::string key, int64_t total_bytes);
  core::Task<Error> PutChunkItem(core::Context ctx, std::string id, int64_t offset,
                                 std::string data);
  core::Task<Error> PutItem(core::Context ctx, Item item);

  // Up to 5 attempts; "get item not found" when no item has the key (not retried).
  core::Task<Result<Item>> GetItemWithAttrs(core::Context ctx, Item key,
                                            std::vector<std::string> attrs);
  // Every page of the file's items with a sort key of at least start, ascending.
  core::Task<Result<std::vector<Item>>> QueryFileItems(core::Context ctx, std::string key,
                                                       int64_t subrange_start_idx,
                                                       std::vector<std::string> project_attrs);
  core::Task<Result<std::vector<Item>>> QueryAllFileItems(core::Context ctx, std::string key);
  core::Task<Result<std::vector<Item>>> QueryChunkedFileItems(core::Context ctx, std::string key);

  core::Task<Error> DeleteFileItemsByKeyAndRangeStartIdx(core::Context ctx, std::string key,
                                                         std::vector<int64_t> starts);
  core::Task<Error> DeleteChunkItemsByID(core::Context ctx, std::vector<std::string> ids);
  // Groups of 25, at most kMaxConcurrentRequests groups at once; unprocessed items are sent
  // again until none are left or the context ends.
  core::Task<Error> BatchDeleteItems(core::Context ctx, std::vector<Item> keys);

  // Tests shorten the waits between GetItem attempts.
  void SetRetryBaseForTest(core::Duration d) { retry_base_ = d; }

 private:
  Error CheckFilesTable() const;
  Error CheckChunksTable() const;

  ClientPtr client_;
  std::string name_;
  std::map<std::string, AttrDefinition> defs_;
  core::Clock* clock_;
  core::Duration retry_base_ = std::chrono::milliseconds(100);
};
using DynamoTablePtr = std::shared_ptr<DynamoTable>;

}  // namespace vt::blob::dynamodb
