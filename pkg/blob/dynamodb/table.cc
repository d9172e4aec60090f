/*
 * Stores files as DynamoDB items and reads them back: a head item with sort key -1, subrange items
 * listing chunk IDs, and chunk items holding bytes. One DynamoTable serves one table, and
 * operations meant for just a files or a chunks table check its name before sending anything. The
 * typed puts build an Item and end in PutItem, both preset queries run through QueryFileItems, and
 * deletes meet in BatchDeleteItems, which spreads its groups over ForEachLimited. The attribute
 * getters turn a returned Item into typed values or an error. Where the table may not exist yet,
 * EnsureExists has to finish before other requests.
 */
#include "pkg/blob/dynamodb/table.h"

#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "pkg/blob/types.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"
#include "pkg/xerrors/invariant.h"

namespace vt::blob::dynamodb {

using core::Task;

namespace {

// Wraps blob::ErrNotFound, so the general error stays in the chain beneath the more specific text.
// The static is built on the first call, which avoids depending on initialization order across
// source files.
const Error& ErrGetItemNotFound() {
  static const Error e =
      Error::Wrap("get item not found", blob::ErrNotFound(), core::Kind::kNotFound);
  return e;
}

const Error& ErrQueryNotFound() {
  static const Error e = Error::Wrap("queried chunked file items not found", blob::ErrNotFound(),
                                     core::Kind::kNotFound);
  return e;
}

std::string TypeOf(const AttributeValue& v) { return TypeName(v.type); }

// State shared by the workers of one ForEachLimited call. `next` hands out indices, `running`
// counts workers that have not finished, and `mu` guards `first`. Every worker holds a shared_ptr
// to it, because the waiting call may return while the last worker is still leaving done.Set().
struct FanOut {
  std::function<Task<Error>(size_t)> fn;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> running{0};
  std::mutex mu;
  Error first;
  core::Event done;
};

// Takes indices until they run out. The atomic increment gives each index to exactly one worker,
// and each worker stops on its first value of n or more. A failure does not end the loop, so the
// remaining indices still run.
Task<void> FanOutWorker(std::shared_ptr<FanOut> s) {
  for (size_t i = s->next++; i < s->n; i = s->next++) {
    Error e = co_await s->fn(i);
    if (e) {
      std::lock_guard lock(s->mu);
      // Keeps the failure recorded earliest in time, which need not be the one with the lowest
      // index; later ones are dropped.
      if (!s->first) s->first = e;
    }
  }
  // Only the worker that brings the count to zero signals, so the waiter wakes after every fn call
  // has completed.
  if (--s->running == 0) s->done.Set();
}

Task<Error> SleepIgnoringContext(core::Duration d, core::Clock* clock) {
  co_return co_await core::Sleep(core::Context::Background(), d, *clock);
}

// Sends one group of write requests and repeats with whatever the service hands back as
// unprocessed. A failed call ends the group at once; only leftovers are sent again. The parameters
// are taken by value because the coroutine can outlive the expression that started it.
Task<Error> BatchGroup(ClientPtr client, std::string table, std::vector<WriteRequest> reqs,
                       core::Context ctx) {
  core::Duration backoff = std::chrono::milliseconds(50);
  while (true) {
    auto left = co_await client->BatchWriteItem(ctx, table, std::move(reqs));
    if (!left.ok()) co_return left.error();
    if (left->empty()) co_return Error();
    // The service took only part of the group: send the rest again after a pause.
    reqs = std::move(*left);
    // By now `reqs` holds just the leftovers, so the count in the error is what remains, not the
    // size of the original group.
    if (Error e = co_await core::Sleep(ctx, backoff)) {
      co_return core::Errorf("%d delete requests left unprocessed: %w", reqs.size(), e);
    }
    // The pauses run 50, 100, 200, 400, 800 and 1600 ms, then stay at 2 s.
    backoff = std::min<core::Duration>(backoff * 2, std::chrono::seconds(2));
  }
}

}  // namespace

// The views point into the caller's bytes, which must outlive the chunks. For 150000 bytes the
// offsets are 0, 65536 and 131072, and substr cuts the last piece to the 18928 bytes left.
std::vector<Chunk> BytesToChunks(std::string_view data) {
  std::vector<Chunk> out;
  for (size_t off = 0; off < data.size(); off += kChunkSize) {
    out.push_back(
        {ids::NewRandomUUIDString(), static_cast<int64_t>(off), data.substr(off, kChunkSize)});
  }
  return out;
}

// Sort key -1 lies below every real byte offset, so the head item never collides with a subrange
// item and a query starting at 0 skips it.
Item FileItemPartitionKey(const std::string& id) {
  Item k;
  k[kFileID] = AttributeValue::S(id);
  k[kSubrangeStartOffset] = AttributeValue::N(int64_t{-1});
  return k;
}

AttributeValue FileCreatedAtAttrValue(core::WallTime now) {
  return AttributeValue::S(core::FormatRFC3339Nano(now));
}

// Names go into the expression as they are, without # placeholders, so an attribute whose name is
// a DynamoDB reserved word could not be projected this way.
std::string AttrsToProjectionExpression(const std::vector<std::string>& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

Result<std::string> GetStringAttr(const Item& item, const std::string& name) {
  auto it = item.find(name);
  if (it == item.end()) return Error(core::Sprintf("Attribute %q not found in item", name));
  if (it->second.type != AttributeValue::Type::kS) {
    return Error(core::Sprintf("Expected string, found attribute of type %s", TypeOf(it->second)));
  }
  return it->second.s;
}

// DynamoDB carries numbers as text, so the value is parsed here and must be a whole number that
// fits int64_t.
Result<int64_t> GetNumberAttr(const Item& item, const std::string& name) {
  auto it = item.find(name);
  if (it == item.end()) return Error(core::Sprintf("Attribute %q not found in item", name));
  if (it->second.type != AttributeValue::Type::kN) {
    return Error(core::Sprintf("Expected number, found attribute of type %s", TypeOf(it->second)));
  }
  const std::string& s = it->second.s;
  int64_t v = 0;
  const char* begin = s.data();
  // std::from_chars does not accept a leading plus sign, so one is stepped over.
  if (!s.empty() && s[0] == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // The parse must use up the whole text. For "1.5", from_chars succeeds with 1 but stops at the
  // dot, so the value is rejected as invalid syntax; 9223372036854775808 is reported as out of
  // range.
  if (ec != std::errc() || p != s.data() + s.size() || begin == s.data() + s.size()) {
    Error cause(ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return core::Errorf("Failed to parse number attribute value %q: %w", s, cause);
  }
  return v;
}

// No bytes are copied, so the item must stay alive and unchanged while the view is in use.
Result<std::string_view> GetBytesAttr(const Item& item, const std::string& name) {
  auto it = item.find(name);
  if (it == item.end()) return Error(core::Sprintf("Attribute %q not found in item", name));
  if (it->second.type != AttributeValue::Type::kB) {
    return Error(core::Sprintf("Expected bytes, found attribute of type %s", TypeOf(it->second)));
  }
  return std::string_view(it->second.s);
}

// One element that is not a string fails the whole call, with no partial list. An empty list gives
// an empty vector, and the order of elements is kept.
Result<std::vector<std::string>> GetStringsListAttr(const Item& item, const std::string& name) {
  auto it = item.find(name);
  if (it == item.end()) return Error(core::Sprintf("Attribute %q not found in item", name));
  if (it->second.type != AttributeValue::Type::kL) {
    return Error(core::Sprintf("Expected list, found attribute of type %s", TypeOf(it->second)));
  }
  std::vector<std::string> out;
  for (const auto& e : it->second.l) {
    if (e.type != AttributeValue::Type::kS) {
      return Error(core::Sprintf("Expected string, found attribute of type %s", TypeOf(e)));
    }
    out.push_back(e.s);
  }
  return out;
}

Result<core::WallTime> GetCreatedAtAttr(const Item& item) {
  auto s = GetStringAttr(item, kCreatedAt);
  if (!s.ok()) {
    return core::Errorf("Failed to parse %s attribute %q: %w", kCreatedAt, "", s.error());
  }
  return core::ParseRFC3339(*s);
}

// One failure does not cancel the rest: the call returns after all n runs and reports a single
// error.
Task<Error> ForEachLimited(size_t n, size_t limit, std::function<Task<Error>(size_t)> fn) {
  if (n == 0) co_return Error();
  auto s = std::make_shared<FanOut>();
  s->fn = std::move(fn);
  s->n = n;
  // With a limit of 32, n = 3 starts 3 workers and n = 100 starts 32. A limit of 0 still gives one
  // worker, since with none the wait below would never end.
  size_t workers = std::max<size_t>(1, std::min(limit, n));
  // Set before any worker is spawned; otherwise an early finisher would decrement a count that
  // does not yet include the others.
  s->running = workers;
  for (size_t i = 0; i < workers; ++i) core::Spawn(FanOutWorker(s));
  co_await core::WaitEvent(s->done);
  std::lock_guard lock(s->mu);
  co_return s->first;
}

DynamoTable::DynamoTable(ClientPtr client, std::string name,
                         std::map<std::string, AttrDefinition> defs, core::Clock* clock)
    : client_(std::move(client)), name_(std::move(name)), defs_(std::move(defs)), clock_(clock) {}

// Passes when the name contains "_files_" anywhere. Methods call it before building a request, so
// using the wrong kind of table yields an invariant violation and no traffic.
Error DynamoTable::CheckFilesTable() const {
  if (name_.find("_files_") != std::string::npos) return {};
  return xerrors::NewInvariantViolation(
      Error(core::Sprintf("table %s is not a files table", name_)));
}

Error DynamoTable::CheckChunksTable() const {
  if (name_.find("_chunks_") != std::string::npos) return {};
  return xerrors::NewInvariantViolation(
      Error(core::Sprintf("table %s is not a chunks table", name_)));
}

// Creates the table from defs_ if DescribeTable reports it as missing. A table that is found is
// accepted as it stands, without comparing its keys to defs_. Any other describe error is
// returned, so a permission or network problem never leads to a create.
Task<Error> DynamoTable::EnsureExists(core::Context ctx) {
  auto status = co_await client_->DescribeTable(ctx, name_);
  if (status.ok()) co_return Error();
  if (ErrorCode(status.error()) != "ResourceNotFoundException") {
    co_return core::Errorf("error describing dynamodb table %s: %w", name_, status.error());
  }
  std::vector<KeyDefinition> keys;
  for (const auto& def : defs_) {
    keys.push_back({def.first, def.second.data_type, def.second.key_type});
  }
  if (Error e = co_await client_->CreateTable(ctx, name_, std::move(keys))) co_return e;
  // A new table takes requests only once it is active; wait for that (within the context)
  // rather than failing the first writes.
  core::Duration pause = std::chrono::milliseconds(20);
  while (true) {
    auto s = co_await client_->DescribeTable(ctx, name_);
    if (s.ok() && *s == "ACTIVE") co_return Error();
    // Not-found is tolerated here because DescribeTable can lag behind a CreateTable that has just
    // been accepted.
    if (!s.ok() && ErrorCode(s.error()) != "ResourceNotFoundException") {
      co_return core::Errorf("error waiting for dynamodb table %s to become active: %w", name_,
                             s.error());
    }
    if (Error e = co_await core::Sleep(ctx, pause, *clock_)) {
      co_return core::Errorf("error waiting for dynamodb table %s to become active: %w", name_, e);
    }
    // Waits grow from 20 ms by doubling up to 640 ms, then stay at 1 s. There is no limit on the
    // number of rounds; the context bounds the wait.
    pause = std::min<core::Duration>(pause * 2, std::chrono::seconds(1));
  }
}

Task<Error> DynamoTable::PutItem(core::Context ctx, Item item) {
  co_return co_await client_->PutItem(ctx, name_, std::move(item));
}

Task<Error> DynamoTable::PutFileItemInline(core::Context ctx, std::string key, std::string value) {
  if (Error e = CheckFilesTable()) co_return e;
  // Key, value and a fixed allowance must fit in 4096 bytes together. With a 36-byte key, 36 + 194
  // leaves 3866 bytes for the value; 3867 is refused.
  if (!FitsInline(key.size(), value.size())) {
    co_return xerrors::NewInvariantViolation(Error("inline file item exceeds 4 KiB limit"));
  }
  Item item;
  item[kFileID] = AttributeValue::S(key);
  item[kSubrangeStartOffset] = AttributeValue::N(int64_t{-1});
  // The size has to be read before the next line moves `value` away.
  item[kTotalBytesCount] = AttributeValue::N(static_cast<int64_t>(value.size()));
  item[kInlineData] = AttributeValue::B(std::move(value));
  item[kCreatedAt] = FileCreatedAtAttrValue(clock_->WallNow());
  co_return co_await PutItem(ctx, std::move(item));
}

// Writes one subrange item whose chunk pointers keep the order of `chunk_ids`. The start offset is
// the sort key, so writing the same key and offset again replaces the item, and -1 would land on
// the head item.
Task<Error> DynamoTable::PutFileItemChunkIDs(core::Context ctx, std::string key,
                                             std::vector<std::string> chunk_ids,
                                             int64_t subrange_start_offset,
                                             int64_t subrange_length) {
  if (Error e = CheckFilesTable()) co_return e;
  std::vector<AttributeValue> ptrs;
  for (auto& id : chunk_ids) ptrs.push_back(AttributeValue::S(std::move(id)));
  Item item;
  item[kFileID] = AttributeValue::S(key);
  item[kSubrangeStartOffset] = AttributeValue::N(subrange_start_offset);
  item[kChunkPointers] = AttributeValue::L(std::move(ptrs));
  item[kSubrangeLength] = AttributeValue::N(subrange_length);
  item[kCreatedAt] = FileCreatedAtAttrValue(clock_->WallNow());
  co_return co_await PutItem(ctx, std::move(item));
}

// Writes the head item of a chunked file: the total size but no inline data. It has the same
// primary key as an inline item, so whichever of the two is written last replaces the other.
Task<Error> DynamoTable::PutFileItemTerminated(core::Context ctx, std::string key,
                                               int64_t total_bytes) {
  if (Error e = CheckFilesTable()) co_return e;
  Item item;
  item[kFileID] = AttributeValue::S(key);
  item[kSubrangeStartOffset] = AttributeValue::N(int64_t{-1});
  item[kTotalBytesCount] = AttributeValue::N(total_bytes);
  item[kCreatedAt] = FileCreatedAtAttrValue(clock_->WallNow());
  co_return co_await PutItem(ctx, std::move(item));
}

// The ID alone is the key of a chunk item, as the delete by ID shows; the offset is stored as
// plain data.
Task<Error> DynamoTable::PutChunkItem(core::Context ctx, std::string id, int64_t offset,
                                      std::string data) {
  if (Error e = CheckChunksTable()) co_return e;
  Item item;
  item[kChunkID] = AttributeValue::S(std::move(id));
  item[kChunkData] = AttributeValue::B(std::move(data));
  item[kChunkOffset] = AttributeValue::N(offset);
  co_return co_await PutItem(ctx, std::move(item));
}

Task<Result<Item>> DynamoTable::GetItemWithAttrs(core::Context ctx, Item key,
                                                 std::vector<std::string> attrs) {
  std::string projection = AttrsToProjectionExpression(attrs);
  std::vector<Error> errs;
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto r = co_await client_->GetItem(ctx, name_, key, projection, true);
    if (r.ok()) {
      // A successful answer without an item is final, so a missing key costs one request and no
      // pauses.
      if (r->empty()) co_return ErrGetItemNotFound();
      co_return std::move(*r);
    }
    // Every attempt's error is kept, and the final error joins all five.
    errs.push_back(core::Errorf("attempt %d: %w", attempt, r.error()));
    if (attempt == kAttempts) break;
    // The pauses run to their end even when the context has ended; the next attempts then fail
    // at once with its error.
    uint32_t jitter = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&jitter), sizeof jitter);
    // Adds 0 to 99 ms so that clients failing together do not retry in step. With the default
    // base, the four pauses start from 100, 200, 400 and 800 ms, about 1.5 to 1.9 s in total.
    auto extra = std::chrono::milliseconds(jitter % 100);
    co_await SleepIgnoringContext(retry_base_ * (1 << (attempt - 1)) + extra, clock_);
  }
  co_return core::Errorf("failed to get item: %w", Error::Join(errs));
}

Task<Result<std::vector<Item>>> DynamoTable::QueryFileItems(
    core::Context ctx, std::string key, int64_t subrange_start_idx,
    std::vector<std::string> project_attrs) {
  if (Error e = CheckFilesTable()) co_return e;
  QueryRequest q;
  q.table = name_;
  q.key_condition = "#key = :key AND #subrange_start_idx >= :start_idx";
  q.names["#key"] = kFileID;
  q.names["#subrange_start_idx"] = kSubrangeStartOffset;
  q.values[":key"] = AttributeValue::S(key);
  q.values[":start_idx"] = AttributeValue::N(subrange_start_idx);
  q.projection = AttrsToProjectionExpression(project_attrs);
  // Read like the head item: an eventually consistent answer may still hold the subrange items
  // of the version that the last write of the key replaced, whose chunks are never deleted.
  q.consistent_read = true;
  std::vector<Item> items;
  // A file's items can exceed one result page (1 MB): follow the continuation key.
  while (true) {
    auto page = co_await client_->Query(ctx, q);
    if (!page.ok()) co_return core::Errorf("failed to query chunked file items: %w", page.error());
    for (auto& it : page->items) items.push_back(std::move(it));
    // The continuation key decides the end, not the number of items, since DynamoDB may return an
    // empty page with more to follow.
    if (page->last_evaluated_key.empty()) break;
    q.exclusive_start_key = std::move(page->last_evaluated_key);
  }
  // No matching items is an error, so a successful result holds at least one item.
  if (items.empty()) co_return ErrQueryNotFound();
  co_return items;
}

// Starting at -1 takes in the head item along with the subranges, so this works for inline and
// chunked files alike.
Task<Result<std::vector<Item>>> DynamoTable::QueryAllFileItems(core::Context ctx, std::string key) {
  std::vector<std::string> attrs;
  attrs.emplace_back(kInlineData);
  attrs.emplace_back(kSubrangeStartOffset);
  attrs.emplace_back(kChunkPointers);
  co_return co_await QueryFileItems(ctx, std::move(key), -1, std::move(attrs));
}

// Starting at 0 leaves out the head item, so a file with no subrange items, such as an inline one,
// gives the not-found error.
Task<Result<std::vector<Item>>> DynamoTable::QueryChunkedFileItems(core::Context ctx,
                                                                   std::string key) {
  std::vector<std::string> attrs;
  attrs.emplace_back(kChunkPointers);
  attrs.emplace_back(kSubrangeStartOffset);
  attrs.emplace_back(kSubrangeLength);
  co_return co_await QueryFileItems(ctx, std::move(key), 0, std::move(attrs));
}

// Removes just the listed items, where -1 names the head item. Chunks that they point to stay and
// have to be deleted through the chunks table.
Task<Error> DynamoTable::DeleteFileItemsByKeyAndRangeStartIdx(core::Context ctx, std::string key,
                                                              std::vector<int64_t> starts) {
  if (Error e = CheckFilesTable()) co_return e;
  std::vector<Item> keys;
  for (int64_t s : starts) {
    Item k;
    k[kFileID] = AttributeValue::S(key);
    k[kSubrangeStartOffset] = AttributeValue::N(s);
    keys.push_back(std::move(k));
  }
  co_return co_await BatchDeleteItems(ctx, std::move(keys));
}

Task<Error> DynamoTable::DeleteChunkItemsByID(core::Context ctx, std::vector<std::string> ids) {
  if (Error e = CheckChunksTable()) co_return e;
  std::vector<Item> keys;
  for (auto& id : ids) {
    Item k;
    k[kChunkID] = AttributeValue::S(std::move(id));
    keys.push_back(std::move(k));
  }
  co_return co_await BatchDeleteItems(ctx, std::move(keys));
}

// Keys must be distinct within a group, because DynamoDB refuses a batch that names the same item
// twice. Groups succeed or fail independently, so after an error some items may already be gone.
Task<Error> DynamoTable::BatchDeleteItems(core::Context ctx, std::vector<Item> keys) {
  // Rounds up: 60 keys give (60 + 24) / 25 = 3 groups, the last covering indices 50 to 59. No keys
  // give 0 groups, and the call succeeds without a request.
  const size_t groups = (keys.size() + kBatchDeleteGroup - 1) / kBatchDeleteGroup;
  auto all = std::make_shared<std::vector<Item>>(std::move(keys));
  ClientPtr client = client_;
  std::string table = name_;
  // Captures by value, with the keys behind a shared_ptr, so copying the function does not copy
  // them. The lambda is no coroutine itself: it builds its group and hands everything to
  // BatchGroup by value, so the returned task does not refer back to the lambda.
  auto fn = [all, client, table, ctx](size_t g) {
    std::vector<WriteRequest> reqs;
    size_t end = std::min(all->size(), (g + 1) * kBatchDeleteGroup);
    for (size_t i = g * kBatchDeleteGroup; i < end; ++i) reqs.push_back({true, (*all)[i]});
    return BatchGroup(client, table, std::move(reqs), ctx);
  };
  Error err = co_await ForEachLimited(groups, kMaxConcurrentRequests, std::move(fn));
  if (err) co_return core::Errorf("failed to batch delete at least one chunk item: %w", err);
  co_return Error();
}

}  // namespace vt::blob::dynamodb
