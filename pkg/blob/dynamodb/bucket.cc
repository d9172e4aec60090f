/*
 * Stores objects in two DynamoDB tables: a small object sits inside its head item, a larger one is
 * cut into chunk items that subrange items point at. The head item, whose subrange start is -1,
 * carries the total size and is written last, so reads, attributes and listings begin from it. A
 * read fetches the head, follows the subranges that touch the range, gathers their chunks and
 * hands the assembled bytes to an in-memory reader. Bucket calls block on the coroutine tasks
 * through SyncError and SyncResult. Writes, reads and deletes report to separate circuit breakers,
 * and a stream keeps reporting to its breaker after the bucket call that opened it.
 */
#include "pkg/blob/dynamodb/bucket.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/sync_call.h"
#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/leaky_pool.h"

namespace vt::blob::dynamodb {

using core::Task;
using stream::streamtypes::IOResult;

namespace {

// The unit the pool hands out. A writer holds one from construction until a successful Close gives
// it back.
struct WriterBuffer {
  std::string data;
  void Reset() { data.clear(); }
};
using BufferPool = xsync::LeakyPool<WriterBuffer>;

// The files table holds head and subrange items, the chunks table holds the data. Coroutines take
// this by value, so their frames own the pointers for as long as they are suspended.
struct Tables {
  DynamoTablePtr files;
  DynamoTablePtr chunks;
};

// Writes one subrange: its item first, then its chunks, so that a reader that finds the head
// item later finds every chunk. `val` must stay alive until the task ends.
Task<Error> WriteDynamoDBChunked(Tables t, core::Context ctx, std::string key, std::string_view val,
                                 int64_t start) {
  // Shared, because the chunk tasks index into this vector while they run and the closure that
  // starts them is moved into ForEachLimited.
  auto chunks = std::make_shared<std::vector<Chunk>>(BytesToChunks(val));
  std::vector<std::string> ids;
  for (const auto& c : *chunks) ids.push_back(c.id);
  // The IDs are copied out above because this call consumes its list, while the chunks themselves
  // are still needed for the puts below.
  Error err = co_await t.files->PutFileItemChunkIDs(ctx, key, std::move(ids), start,
                                                    static_cast<int64_t>(val.size()));
  if (err) co_return core::Errorf("failed to write file chunk IDs: %w", err);
  DynamoTablePtr table = t.chunks;
  // The stored offset is absolute within the file, not relative to the subrange: with start 120
  // and sub_offset 50 the chunk is stored at 170. FetchChunk compares it directly with the
  // requested offset.
  auto fn = [chunks, table, ctx, start](size_t i) {
    const Chunk& c = (*chunks)[i];
    return table->PutChunkItem(ctx, c.id, start + c.sub_offset, std::string(c.data));
  };
  err = co_await ForEachLimited(chunks->size(), kMaxConcurrentRequests, std::move(fn));
  if (err) co_return core::Errorf("one or more chunk insertions failed: %w", err);
  co_return Error();
}

// The key's size counts towards the inline limit along with the value's. An inline value needs a
// single put; a chunked one is written as one subrange from byte 0, and the head item follows only
// once its chunks are stored, since that item is what makes the file readable.
Task<Error> WriteDynamodbAll(Tables t, core::Context ctx, std::string key, std::string_view val) {
  if (FitsInline(key.size(), val.size())) {
    co_return co_await t.files->PutFileItemInline(ctx, key, std::string(val));
  }
  Error err = co_await WriteDynamoDBChunked(t, ctx, key, val, 0);
  if (err) co_return core::Errorf("failed to write non-streamed file chunks: %w", err);
  co_return co_await t.files->PutFileItemTerminated(ctx, key, static_cast<int64_t>(val.size()));
}

// Buffers a stream and stores it as consecutive subranges, then writes the head item on Close.
// With flush_at_ 100, two writes of 60 bytes flush together as the subrange [0, 120), and the next
// one starts at 120. The holder calls it from one thread at a time: nothing here is locked.
class DynamoDBWriter final : public WriteCloseStream {
 public:
  DynamoDBWriter(Tables t, core::Context ctx, std::string key, ratelimit::CircuitBreakerPtr cb,
                 std::shared_ptr<BufferPool> pool, size_t flush_at)
      : t_(std::move(t)),
        ctx_(std::move(ctx)),
        key_(std::move(key)),
        cb_(std::move(cb)),
        pool_(std::move(pool)),
        buffer_(pool_->Get()),
        flush_at_(flush_at) {}

  // Only failures are recorded here. The success that answers the permit taken in NewWriter is
  // recorded once, by Close.
  IOResult Write(const char* p, size_t len) override {
    IOResult r = DoWrite(p, len);
    cb_->RecordFailureIfError(r.err);
    return r;
  }

  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    IOResult r = DoWrite(&c, 1);
    cb_->RecordFailureIfError(r.err);
    return r.err;
  }

  // The work runs once. A failed Close leaves the file without its head item, and every later
  // Close reports that same failure: the file was not stored.
  Error Close() override {
    if (close_ran_) return close_err_;
    close_ran_ = true;
    Error err;
    // An empty buffer is not flushed, so no subrange of length 0 is written; the reader's chain
    // would stop at one. A stream without any data gets just a head item with total 0.
    if (!buffer_->data.empty()) {
      if (Error e = Flush()) err = core::Errorf("failed to flush streamed file chunks: %w", e);
    }
    // The head item is skipped when the last flush failed, because its total would promise bytes
    // that were not stored.
    if (!err) {
      err = SyncError(t_.files->PutFileItemTerminated(ctx_, key_, flushed_));
    }
    // Recorded on the first Close only, since later calls return at the top. One stream therefore
    // gives the breaker one final outcome.
    cb_->RecordSuccessOrFailure(err);
    if (err) {
      close_err_ = err;
      return err;
    }
    // Set before the buffer is moved away, so a later Write is turned down instead of reaching a
    // null buffer_. After a failed Close the buffer is not put back in the pool and goes away with
    // the writer.
    closed_ = true;
    pool_->Put(std::move(buffer_));
    return {};
  }

 private:
  IOResult DoWrite(const char* p, size_t len) {
    if (closed_) return {0, Error("dynamoDBWriter already closed")};
    if (!buffer_) return {0, Error("dynamoDBWriter already closed")};
    buffer_->data.append(p, len);
    // Checked after the append, so a subrange can be larger than flush_at_: one big write goes out
    // whole instead of being split here.
    if (buffer_->data.size() >= flush_at_) {
      // The full length is reported along with the error because the bytes are already in the
      // buffer and stay there for the next flush. A caller that sent them again would store them
      // twice.
      if (Error e = Flush()) return {len, e};
    }
    return {len, {}};
  }

  // Writes everything buffered as one subrange; on failure the buffer stays as it was, so the
  // next flush writes the same bytes again under new chunk IDs.
  Error Flush() {
    // A reference, not a copy. The task reads the buffer through a view, which holds because
    // SyncError waits for the task to end before the buffer is touched again.
    const std::string& data = buffer_->data;
    Error err = SyncError(WriteDynamoDBChunked(t_, ctx_, key_, data, flushed_));
    if (err) return core::Errorf("failed to write streamed file chunks: %w", err);
    // Must come before the clear: data refers to the same string, so its size would be 0
    // afterwards and the next subrange would start at the wrong offset.
    flushed_ += static_cast<int64_t>(data.size());
    buffer_->data.clear();
    return {};
  }

  Tables t_;
  core::Context ctx_;
  std::string key_;
  ratelimit::CircuitBreakerPtr cb_;
  std::shared_ptr<BufferPool> pool_;
  // Null once Close has succeeded.
  std::unique_ptr<WriterBuffer> buffer_;
  size_t flush_at_;
  // Bytes stored so far. It is the start of the next subrange and, at Close, the total written to
  // the head item, so it moves only after a flush has succeeded.
  int64_t flushed_ = 0;
  bool closed_ = false;
  bool close_ran_ = false;
  Error close_err_;
};

// Serves a range that was fully fetched before the reader was made, so reads do no I/O and the
// whole range stays in memory until the reader is destroyed.
class DynamoDBRangeReader final : public ReadCloseStream {
 public:
  DynamoDBRangeReader(ratelimit::CircuitBreakerPtr cb, std::string data)
      : cb_(std::move(cb)), data_(std::move(data)) {}

  IOResult Read(char* p, size_t len) override {
    IOResult r = [&]() -> IOResult {
      if (Error e = Check()) return {0, e};
      // Check has already ruled out offset_ at or past the end, so the subtraction cannot wrap. A
      // short read carries no error: with 10 bytes and a len of 8, the calls return 8, then 2,
      // then EOF.
      size_t n = std::min(len, data_.size() - offset_);
      std::memcpy(p, data_.data() + offset_, n);
      offset_ += n;
      return {n, {}};
    }();
    cb_->RecordFailureIfError(r.err);
    return r;
  }

  Result<uint8_t> ReadByte() override {
    if (Error e = Check()) {
      cb_->RecordFailureIfError(e);
      return e;
    }
    uint8_t b = static_cast<uint8_t>(data_[offset_++]);
    cb_->RecordSuccess();
    return b;
  }

  // Unlike the writer's Close, a second call is an error. The success recorded here answers the
  // permit taken in NewRangeReader, which itself records only failures.
  Error Close() override {
    if (closed_) return Error("dynamoDBRangeReader already closed");
    closed_ = true;
    cb_->RecordSuccess();
    return {};
  }

 private:
  // The closed test comes first, so a closed reader that was read to its end reports that it is
  // closed and not EOF.
  Error Check() const {
    if (closed_) return Error("dynamoDBRangeReader already closed");
    if (offset_ >= data_.size()) return core::ErrEOF();
    return {};
  }

  ratelimit::CircuitBreakerPtr cb_;
  bool closed_ = false;
  std::string data_;
  size_t offset_ = 0;
};

// The chunk IDs of every subrange that touches [offset, offset+length], in subrange order. The
// file's subranges are the chain that runs from byte 0, each starting where the one before ends,
// up to its total: an item that starts inside a subrange of the chain, or at or past the total,
// is left over from an earlier write of the same key (an abandoned stream, a longer version) and
// is never read.
Task<Result<std::vector<std::string>>> GetChunkIDsForFileKeyAndRange(Tables t, core::Context ctx,
                                                                     std::string key,
                                                                     int64_t offset, int64_t length,
                                                                     int64_t total) {
  auto items = co_await t.files->QueryChunkedFileItems(ctx, key);
  if (!items.ok()) {
    co_return core::Errorf("failed to query chunked file entries with key %s: %w", key,
                           items.error());
  }
  std::vector<std::string> ids;
  // A lone subrange needs no chain walk: its chunk IDs are returned without looking at its start
  // or length. FetchChunk still drops chunks outside the range, and the coverage test in the
  // assembly catches missing bytes.
  if (items->size() == 1) {
    auto ptrs = GetStringsListAttr(items->front(), kChunkPointers);
    if (!ptrs.ok()) {
      co_return core::Errorf(
          "failed to read chunk pointers attrs for single file item with key %s: %w", key,
          ptrs.error());
    }
    co_return std::move(*ptrs);
  }
  // The walk relies on items arriving in ascending start order. With total 10 and items [0,4),
  // [2,7) and [4,10), next goes 0, 4, then the item at 2 is skipped as a leftover, and the item at
  // 4 brings next to 10, which ends the loop.
  int64_t next = 0;  // where the chain's next subrange starts
  for (const Item& item : *items) {
    if (next >= total) break;
    auto start = GetNumberAttr(item, kSubrangeStartOffset);
    if (!start.ok()) {
      co_return core::Errorf("failed to read subrange start index attr for file with key %s: %w",
                             key, start.error());
    }
    if (*start < next) continue;
    // A gap: the bytes from `next` on come from no subrange, which the assembly reports.
    if (*start > next) break;
    auto len = GetNumberAttr(item, kSubrangeLength);
    if (!len.ok()) {
      co_return core::Errorf("failed to read file range length attr for file with key %s: %w", key,
                             len.error());
    }
    // start equals next here and is below total, so the subtraction stays positive and a huge
    // stored length cannot overflow a sum. Ending the chain leaves later bytes uncovered, which
    // turns into an error if the range needs them.
    if (*len <= 0 || *len > total - *start) break;
    // Advanced before the range tests below, because a subrange ahead of the requested range is
    // still a link of the chain.
    next = *start + *len;
    // Both tests let subranges through that merely touch the range. For offset 4 the subrange
    // [0,4) is kept; its chunks then yield no bytes and the assembly passes over them.
    if (offset > *start + *len) continue;
    if (*start > offset + length) break;
    auto ptrs = GetStringsListAttr(item, kChunkPointers);
    if (!ptrs.ok()) {
      co_return core::Errorf("failed to read chunk pointers attrs for file with key %s: %w", key,
                             ptrs.error());
    }
    for (auto& id : *ptrs) ids.push_back(std::move(id));
  }
  co_return ids;
}

// What one chunk contributes to the range: its bytes that fall inside, and where they go.
struct Piece {
  // Stays false for a chunk that lies outside the range.
  bool used = false;
  // Relative to the start of the requested range, not to the file.
  int64_t dest = 0;
  std::string bytes;
};

// Fills the one slot at out, which must outlive the task. A chunk outside the range is a success
// that leaves the slot unused, so only a failed fetch or an unreadable attribute fails the read.
Task<Error> FetchChunk(DynamoTablePtr chunks, core::Context ctx, std::string id, int64_t offset,
                       int64_t length, Piece* out) {
  Item key;
  key[kChunkID] = AttributeValue::S(id);
  std::vector<std::string> attrs;
  attrs.emplace_back(kChunkData);
  attrs.emplace_back(kChunkOffset);
  auto item = co_await chunks->GetItemWithAttrs(ctx, std::move(key), std::move(attrs));
  if (!item.ok()) co_return core::Errorf("failed to get chunk with ID %s: %w", id, item.error());
  auto chunk_offset = GetNumberAttr(*item, kChunkOffset);
  if (!chunk_offset.ok()) {
    co_return core::Errorf("failed to read chunk offset attr for chunk with ID %s: %w", id,
                           chunk_offset.error());
  }
  if (*chunk_offset > offset + length) co_return Error();
  auto data = GetBytesAttr(*item, kChunkData);
  if (!data.ok()) {
    co_return core::Errorf("failed to read chunk data attr for chunk with ID %s: %w", id,
                           data.error());
  }
  const int64_t size = static_cast<int64_t>(data->size());
  if (*chunk_offset + size < offset) co_return Error();
  // Only the part inside the range is kept.
  int64_t from = std::max<int64_t>(0, offset - *chunk_offset);
  // At most one of from and dest is above 0. For offset 120 and length 100, a chunk of 50 bytes at
  // 100 gives from 20, dest 0, n 30; a chunk of 100 bytes at 150 gives from 0, dest 30, n 70. The
  // two fill the range exactly.
  int64_t dest = std::max<int64_t>(0, *chunk_offset - offset);
  int64_t n = std::min<int64_t>(size - from, length - dest);
  out->used = true;
  out->dest = dest;
  // n is 0 when the chunk only touches an edge of the range; the slot is then marked used but
  // holds no bytes.
  if (n > 0) out->bytes.assign(data->data() + from, static_cast<size_t>(n));
  co_return Error();
}

// Fetches the chunks (at most kMaxConcurrentRequests at once) and assembles the range. Chunks
// may not overlap, and together they must cover every byte of the range.
Task<Result<std::string>> GetChunkedFileDataFromChunks(Tables t, core::Context ctx,
                                                       std::vector<std::string> ids, int64_t offset,
                                                       int64_t length) {
  // Sized once and never resized, so the pointers given to the tasks stay valid. Each task writes
  // only its own slot, so the slots need no lock.
  auto pieces = std::make_shared<std::vector<Piece>>(ids.size());
  auto shared_ids = std::make_shared<std::vector<std::string>>(std::move(ids));
  DynamoTablePtr chunks = t.chunks;
  auto fn = [pieces, shared_ids, chunks, ctx, offset, length](size_t i) {
    return FetchChunk(chunks, ctx, (*shared_ids)[i], offset, length, &(*pieces)[i]);
  };
  Error err = co_await ForEachLimited(shared_ids->size(), kMaxConcurrentRequests, std::move(fn));
  if (err) co_return core::Errorf("failed to piece together chunked file data: %w", err);

  // Zero bytes where no chunk landed would be silently wrong data. The length comes from the
  // head item, so the result is made only once the chunks that arrived are known to fill it.
  std::vector<std::pair<int64_t, int64_t>> covered;
  for (const Piece& p : *pieces) {
    if (!p.used || p.bytes.empty()) continue;
    covered.emplace_back(p.dest, p.dest + static_cast<int64_t>(p.bytes.size()));
  }
  // Sorted so that one pass finds the first hole. Spans [0,30) and [30,100) bring reached to 100;
  // without the first one, the walk stops at once with reached 0. An empty ID list also ends at 0
  // and fails for any length above 0.
  std::sort(covered.begin(), covered.end());
  int64_t reached = 0;
  for (const auto& span : covered) {
    if (span.first > reached) break;
    reached = std::max(reached, span.second);
  }
  if (reached < length) {
    co_return core::Errorf("failed to piece together chunked file data: %w",
                           xerrors::NewInvariantViolation(Error(core::Sprintf(
                               "chunks cover only %d of the %d bytes requested at offset %d",
                               reached, length, offset))));
  }
  // The zero fill is what EnsureBytesBlank tests against, so the check has to run before each
  // piece is copied in. FetchChunk caps n at length - dest, which keeps the copy inside the
  // result.
  std::string result(static_cast<size_t>(length), '\0');
  for (const Piece& p : *pieces) {
    if (!p.used || p.bytes.empty()) continue;
    const int64_t end = p.dest + static_cast<int64_t>(p.bytes.size());
    if (Error e = EnsureBytesBlank(result, p.dest, end)) {
      co_return core::Errorf(
          "failed to piece together chunked file data: %w",
          core::Errorf(p.dest > 0
                           ? "can't copy chunk that starts after requested offset: %w"
                           : "can't copy chunk that starts before or at requested offset: %w",
                       e));
    }
    std::memcpy(result.data() + p.dest, p.bytes.data(), p.bytes.size());
  }
  co_return result;
}

// Reads the head item first, as its total is what the range is checked against. A length of -1
// means up to the end; other negative lengths are refused here, so NewRangeReader turns them all
// into -1.
Task<Result<std::string>> GetFileDataForRange(Tables t, core::Context ctx, std::string key,
                                              int64_t offset, int64_t length) {
  std::vector<std::string> attrs;
  attrs.emplace_back(kInlineData);
  attrs.emplace_back(kFileID);
  attrs.emplace_back(kTotalBytesCount);
  auto head = co_await t.files->GetItemWithAttrs(ctx, FileItemPartitionKey(key), std::move(attrs));
  if (!head.ok()) co_return core::Errorf("failed to get file with key %s: %w", key, head.error());
  auto total = GetNumberAttr(*head, kTotalBytesCount);
  if (!total.ok()) {
    co_return core::Errorf("failed to read total bytes attr for file with key %s: %w", key,
                           total.error());
  }
  // The order matters: offset is known to lie within 0 and total before total - offset is
  // computed, so nothing can overflow. With total 10, offset 8 and length 3 fail because only 2
  // bytes remain, while offset 10 with length -1 is a valid empty range.
  if (offset < 0 || offset > *total || length < -1 || length > *total - offset) {
    co_return xerrors::NewInvariantViolation(Error(
        core::Sprintf("offset %d + length %d exceeds available bytes %d", offset, length, *total)));
  }
  if (length == -1) length = *total - offset;
  // The presence of inline data decides the layout. Subrange items left by an earlier chunked
  // version of the key are not looked at in that case.
  if (head->count(kInlineData)) {
    auto data = GetBytesAttr(*head, kInlineData);
    if (!data.ok()) {
      co_return core::Errorf("failed to read inline data attr for file with key %s: %w", key,
                             data.error());
    }
    // Inline data never runs short of its total as written; an item that does is not handed out
    // as a shorter range.
    if (static_cast<int64_t>(data->size()) < offset + length) {
      co_return xerrors::NewInvariantViolation(Error(core::Sprintf(
          "inline data of file with key %s holds %d bytes, fewer than its total of %d", key,
          data->size(), *total)));
    }
    co_return std::string(data->substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }
  // An empty range, such as the whole of an empty streamed file, needs neither the subrange query
  // nor any chunk.
  if (length == 0) co_return std::string();
  auto ids = co_await GetChunkIDsForFileKeyAndRange(t, ctx, key, offset, length, *total);
  if (!ids.ok()) {
    co_return core::Errorf("failed to get chunk IDs for file with key %s: %w", key, ids.error());
  }
  co_return co_await GetChunkedFileDataFromChunks(t, ctx, std::move(*ids), offset, length);
}

// Collects the sort keys and chunk IDs of the key's items first, then deletes from both tables. An
// item with an unreadable attribute stops the call before anything has been deleted.
Task<Error> DeleteFile(Tables t, core::Context ctx, std::string key) {
  auto items = co_await t.files->QueryAllFileItems(ctx, key);
  if (!items.ok()) {
    co_return core::Errorf("failed to query file items to delete with key %s: %w", key,
                           items.error());
  }
  // Every item of the key goes, with the chunks its subranges point at: an inline file that
  // replaced a chunked one still has the older subrange items, and they go too.
  std::vector<int64_t> starts;
  std::vector<std::string> chunk_ids;
  for (const Item& item : *items) {
    auto start = GetNumberAttr(item, kSubrangeStartOffset);
    if (!start.ok()) {
      co_return core::Errorf("failed to read subrange start index for file with key %s: %w", key,
                             start.error());
    }
    starts.push_back(*start);
    // The head item points at no chunks, but its start is already in starts, so it is deleted with
    // the rest.
    if (*start == -1) continue;
    auto ptrs = GetStringsListAttr(item, kChunkPointers);
    if (!ptrs.ok()) {
      co_return core::Errorf("failed to read chunk pointers for file with key and index %s %d: %w",
                             key, *start, ptrs.error());
    }
    for (auto& id : *ptrs) chunk_ids.push_back(std::move(id));
  }
  // File items go first: an interrupted delete leaves unreferenced chunks, never items that
  // point at missing chunks.
  Error err = co_await t.files->DeleteFileItemsByKeyAndRangeStartIdx(ctx, key, std::move(starts));
  if (err) co_return core::Errorf("failed to delete file items with key %s: %w", key, err);
  co_return co_await t.chunks->DeleteChunkItemsByID(ctx, std::move(chunk_ids));
}

// Walks the files table page by page with Scan, holding one page at a time. No request is sent
// before the first Next.
class DynamoDBListIterator final : public ListIterator {
 public:
  DynamoDBListIterator(ratelimit::CircuitBreakerPtr cb, DynamoTablePtr files, std::string prefix)
      : cb_(std::move(cb)), files_(std::move(files)) {
    q_.table = files_->name();
    q_.limit = 2048;
    // Keeps only head items, so a file appears once however many subranges it has, and a stream
    // that never got its head item does not appear.
    q_.filter = "#subrange_start_offset = :terminated";
    q_.names["#subrange_start_offset"] = kSubrangeStartOffset;
    q_.values[":terminated"] = AttributeValue::N(int64_t{-1});
    if (!prefix.empty()) {
      q_.filter += " AND begins_with(#file_id, :prefix)";
      q_.names["#file_id"] = kFileID;
      q_.values[":prefix"] = AttributeValue::S(prefix);
    }
  }

  Result<ListEntry> Next(const Context& ctx) override {
    auto r = DoNext(ctx);
    cb_->RecordFailureIfError(r.ok() ? Error() : r.error());
    return r;
  }

 private:
  Result<ListEntry> DoNext(const Context& ctx) {
    // A loop and not a single test, because DynamoDB applies the filter after the page limit: a
    // page can come back empty and still have a key to continue from.
    while (!started_ || idx_ >= page_.items.size()) {
      // started_ is needed because the continuation key is empty both before the first page and
      // after the last one.
      if (started_ && page_.last_evaluated_key.empty()) return core::ErrEOF();
      // Copied because the request is moved into Scan, while q_ serves as the template for later
      // pages. The iterator's state changes only after a page has arrived, so a Next after a
      // failure asks for the same page again.
      QueryRequest q = q_;
      q.exclusive_start_key = page_.last_evaluated_key;
      auto page = SyncResult(files_->client()->Scan(ctx, std::move(q)));
      if (!page.ok()) {
        return core::Errorf("dynamodb list iterator failed to get next page: %w", page.error());
      }
      cb_->RecordSuccess();
      page_ = std::move(*page);
      idx_ = 0;
      started_ = true;
    }
    const Item& item = page_.items[idx_];
    auto id = GetStringAttr(item, kFileID);
    if (!id.ok())
      return core::Errorf("Could not get %s attribute during pagination: %w", kFileID, id.error());
    auto size = GetNumberAttr(item, kTotalBytesCount);
    if (!size.ok()) {
      return core::Errorf("Could not get %s attribute during pagination: %w", kTotalBytesCount,
                          size.error());
    }
    auto created = GetCreatedAtAttr(item);
    if (!created.ok()) {
      return core::Errorf("Could not get %s attribute during pagination: %w", kCreatedAt,
                          created.error());
    }
    // Moved on only after the attributes were read, so an item that fails to parse is met again by
    // the following Next.
    ++idx_;
    ListEntry e;
    e.key = *id;
    e.mod_time = *created;
    e.size = *size;
    // Taken from the key, not from the contents, in the same way as in Attributes, so both report
    // the same value for an object.
    e.md5 = MD5Digest(*id);
    return e;
  }

  ratelimit::CircuitBreakerPtr cb_;
  DynamoTablePtr files_;
  QueryRequest q_;
  Page page_;
  size_t idx_ = 0;
  bool started_ = false;
};

// Ties the tables, breakers and buffer pool together. Writers share ownership of the pool and the
// tables, and so can outlive the bucket.
class DynamoDBBucket final : public Bucket {
 public:
  DynamoDBBucket(std::shared_ptr<const instrumentation::Scope> scope, BucketCircuitBreakers cb,
                 std::string ns, Tables t, BucketOptions opts)
      : scope_(std::move(scope)),
        cb_(std::move(cb)),
        table_namespace_(std::move(ns)),
        t_(std::move(t)),
        opts_(std::move(opts)),
        pool_(std::make_shared<BufferPool>([] { return std::make_unique<WriterBuffer>(); }, 0.01)) {
  }

  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions&) override {
    // The permit comes before any other work; a refusal is returned as it is and not recorded as a
    // failure of the store.
    if (Error e = cb_.write->TryAcquirePermitOrError()) return e;
    if (Error e = chaos::MaybeFault(chaos::FaultBlobStorageWrite)) {
      cb_.write->RecordFailureIfError(e);
      return e;
    }
    return WriteStreamPtr(std::make_unique<DynamoDBWriter>(t_, ctx, key, cb_.write, pool_,
                                                           opts_.streaming_buffer_max_bytes));
  }

  Error PutBytes(const Context& ctx, const std::string& key, std::string_view data,
                 const BucketWriterOptions&) override {
    if (Error e = cb_.write->TryAcquirePermitOrError()) return e;
    Error err = chaos::MaybeFault(chaos::FaultBlobStorageWrite);
    // Blocks until the write ends, which keeps the memory behind data valid for the coroutine that
    // only views it.
    if (!err) err = SyncError(WriteDynamodbAll(t_, ctx, key, data));
    if (!err) cb_.write->RecordSuccess();
    cb_.write->RecordFailureIfError(err);
    return err;
  }

  Error PutBytesPooled(const Context& ctx, const std::string& key, PooledBytesPtr value,
                       const BucketWriterOptions& opts) override {
    // The pooled value must not be null. It is closed only after PutBytes has returned, since the
    // write reads its bytes in place, and it is closed on failure as well.
    Error err = PutBytes(ctx, key, value->Bytes(), opts);
    (void)value->Close();
    return err;
  }

  Result<ReadStreamPtr> NewReader(const Context& ctx, const std::string& key) override {
    return NewRangeReader(ctx, key, 0, -1);
  }

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    if (Error e = cb_.read->TryAcquirePermitOrError()) return e;
    Result<ReadStreamPtr> r = [&]() -> Result<ReadStreamPtr> {
      if (Error e = chaos::MaybeFault(chaos::FaultBlobStorageRead)) return e;
      // The store hands ranges that run to the end as huge lengths; any negative length reads
      // to the end as well.
      auto data = SyncResult(GetFileDataForRange(t_, ctx, key, offset, length < 0 ? -1 : length));
      if (!data.ok()) {
        return core::Errorf("error getting file for range reader: %w", data.error());
      }
      return ReadStreamPtr(std::make_unique<DynamoDBRangeReader>(cb_.read, std::move(*data)));
    }();
    // Success is left to the reader's Close, so a range that was fetched but whose reader is never
    // closed records no outcome here.
    cb_.read->RecordFailureIfError(r.ok() ? Error() : r.error());
    return r;
  }

  Error Delete(const Context& ctx, const std::string& key) override {
    if (Error e = cb_.del->TryAcquirePermitOrError()) return e;
    Error err = chaos::MaybeFault(chaos::FaultBlobStorageDelete);
    if (!err) err = SyncError(DeleteFile(t_, ctx, key));
    cb_.del->RecordSuccessOrFailure(err);
    return err;
  }

  ListIteratorPtr List(const BucketListOptions& opts) override {
    return std::make_unique<DynamoDBListIterator>(cb_.read, t_.files, opts.prefix);
  }

  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    if (Error e = cb_.read->TryAcquirePermitOrError()) return e;
    auto r = [&]() -> Result<ObjectAttributes> {
      std::vector<std::string> attrs;
      attrs.emplace_back(kTotalBytesCount);
      attrs.emplace_back(kCreatedAt);
      auto head = SyncResult(t_.files->GetItemWithAttrs(ctx, FileItemPartitionKey(key), attrs));
      if (!head.ok()) {
        // The text names the key only; a missing file stays recognisable as not found.
        std::string text = core::Sprintf("failed to get file with key %s", key);
        // Only a missing file keeps its kind, so callers can still test for not found. Any other
        // cause is reduced to the text, and its details do not reach the caller.
        Error cause = core::Is(head.error(), core::Kind::kNotFound)
                          ? Error::Wrap(text, NotFoundError(key), core::Kind::kNotFound)
                          : Error(text);
        return core::Errorf("error getting file to list attributes: %w", cause);
      }
      auto size = GetNumberAttr(*head, kTotalBytesCount);
      if (!size.ok())
        return core::Errorf("error getting file to list attributes: %w", size.error());
      auto created = GetCreatedAtAttr(*head);
      if (!created.ok()) {
        return core::Errorf("error getting file to list attributes: %w", created.error());
      }
      ObjectAttributes a;
      // Constants for every object: the head request above asks only for the size and the creation
      // time.
      a.cache_control = "no-cache";
      a.content_disposition = "inline";
      a.content_type = "application/octet-stream";
      a.mod_time = *created;
      a.size = *size;
      a.md5 = MD5Digest(key);
      a.etag = a.md5;
      return a;
    }();
    if (r.ok()) {
      cb_.read->RecordSuccess();
    } else {
      cb_.read->RecordFailureIfError(r.error());
    }
    return r;
  }

  Result<std::string> SignedURL(const Context&, const std::string&,
                                const SignedURLOptions&) override {
    return Error("signed URL is not supported for dynamodb");
  }

 private:
  std::shared_ptr<const instrumentation::Scope> scope_;
  BucketCircuitBreakers cb_;
  std::string table_namespace_;
  Tables t_;
  BucketOptions opts_;
  std::shared_ptr<BufferPool> pool_;
};

}  // namespace

// The name is the only link to stored data: ns "a" with env "b" gives "a_files_b". A change to the
// format would make the bucket look at, or create, other tables.
std::string FilesTableName(const std::string& ns, const std::string& env) {
  return ns + "_files_" + env;
}

std::string ChunksTableName(const std::string& ns, const std::string& env) {
  return ns + "_chunks_" + env;
}

// Tells an overlap by a nonzero byte in [start, end). The bounds are clamped to the buffer, so an
// empty or outlying range passes.
Error EnsureBytesBlank(std::string_view bytes, int64_t start, int64_t end) {
  for (int64_t i = std::max<int64_t>(start, 0); i < end && i < static_cast<int64_t>(bytes.size());
       ++i) {
    if (bytes[static_cast<size_t>(i)] != 0) {
      return xerrors::NewInvariantViolation(Error("chunk's destination bytes aren't all blank"));
    }
  }
  return {};
}

// Returns a bucket only when both tables exist or could be created. A failure on the chunks table
// does not undo the files table.
Result<BucketPtr> NewDynamoDBBucket(const core::Context& ctx,
                                    std::shared_ptr<const instrumentation::Scope> scope,
                                    const std::string& table_namespace, ClientPtr client,
                                    const CircuitBreakerBuilders& cb, BucketOptions opts) {
  BucketCircuitBreakers breakers = cb.Build();
  std::map<std::string, AttrDefinition> file_defs;
  // The file ID groups a file's items and the numeric start sorts them within the group, the order
  // the chain walk depends on; the head item at -1 sorts ahead of the subranges. Chunks need only
  // their ID, as they are fetched one by one.
  file_defs[kFileID] = {"S", "HASH"};
  file_defs[kSubrangeStartOffset] = {"N", "RANGE"};
  Tables t;
  t.files = std::make_shared<DynamoTable>(
      client, FilesTableName(table_namespace, opts.environment_name), file_defs, opts.clock);
  if (Error e = SyncError(t.files->EnsureExists(ctx))) {
    return core::Errorf("failed to check or create files table: %w", e);
  }
  std::map<std::string, AttrDefinition> chunk_defs;
  chunk_defs[kChunkID] = {"S", "HASH"};
  t.chunks = std::make_shared<DynamoTable>(
      client, ChunksTableName(table_namespace, opts.environment_name), chunk_defs, opts.clock);
  if (Error e = SyncError(t.chunks->EnsureExists(ctx))) {
    return core::Errorf("failed to check or create chunks table: %w", e);
  }
  // opts is moved only here, after both tables have taken the environment name and the clock from
  // it.
  return BucketPtr(std::make_shared<DynamoDBBucket>(
      std::move(scope), std::move(breakers), table_namespace, std::move(t), std::move(opts)));
}

}  // namespace vt::blob::dynamodb
