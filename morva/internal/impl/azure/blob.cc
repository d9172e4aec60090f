/*
 * Reads blobs of an Azure Blob Storage container as message batches, and writes messages as blobs.
 * For reading, a TargetReader supplies blob names from a container listing or from another input;
 * BlobInput opens one blob at a time, wraps its download in BlobBody and lets a scanner cut it
 * into batches. Each target carries an ack that ends in a deletion, in the settlement of a nested
 * batch, or in nothing. Connect must come before ReadBatch, and a semaphore keeps reads and Close
 * apart. BlobOutput uploads first and creates a container or append blob only when the service
 * reports it missing.
 */
#include "morva/internal/impl/azure/blob.h"

#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>

#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/owned.h"
#include "morva/public/service/replay.h"
#include "morva/public/service/scanner.h"
#include "morva/public/service/value.h"
#include "pkg/blob/azblob/client.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/semaphore.h"

namespace morva::impl::azure {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Joins only the parts that are given. The container "logs" and the blob "a.txt" give
// "/logs/a.txt"; with an empty container the result is "/a.txt", the form needed by a client that
// is already bound to a container. An empty blob name leaves the path of the container itself.
std::string BlobPath(const std::string& container, const std::string& blob) {
  std::string p;
  if (!container.empty()) p += "/" + Escape(container);
  if (!blob.empty()) p += "/" + Escape(blob, true);
  return p;
}

// ---- input ----

struct Target {
  // The blob name as listed or announced, relative to the container and not yet escaped; BlobPath
  // escapes it when a request is built.
  std::string key;
  // Takes the outcome for the whole blob. OpenNext hands it to the scanner, or calls it with the
  // error when the blob cannot be opened.
  svc::AckFunc ack;
};

// Used for listed blobs that are to be left in place: there is nothing to settle, so success and
// failure are both accepted.
svc::AckFunc NoopAck() {
  return [](Context, Error) -> Task<Error> { co_return Error(); };
}

// Hides from BlobInput where blob names come from. BlobInput calls Pop and Close while holding its
// semaphore, so implementations keep their queue without a lock of their own; the acks they hand
// out may run at another time and must not touch the reader.
class TargetReader {
 public:
  virtual ~TargetReader() = default;
  // The next target; vt::core::ErrEOF() once there are none.
  virtual Task<Result<Target>> Pop(Context ctx) = 0;
  virtual Task<Error> Close(Context ctx) = 0;
};

struct InputConf {
  std::shared_ptr<StorageClient> client;
  // The container is empty when the client is scoped to it, so that BlobPath leaves the segment
  // out.
  std::string container, prefix;
  bool delete_objects = false;
};

// Runs as the ack of a listed blob when delete_objects is set. The parameters are taken by value
// because the coroutine may outlive the caller's variables while it is suspended.
Task<Error> DeleteBlob(Context ctx, Error res, std::shared_ptr<StorageClient> client,
                       std::string path) {
  // A blob whose messages failed must stay in the container, so a failed outcome deletes nothing
  // and is not itself an error of the ack.
  if (res) co_return Error();
  StorageClient::Call call;
  call.method = "DELETE";
  call.path = path;
  Result<vt::xhttp::Response> resp = co_await client->Send(ctx, std::move(call));
  if (!resp.ok()) co_return resp.error();
  // 202 is the service accepting the deletion. 404 means the blob is already gone, which is the
  // wanted state, so a repeated ack succeeds too.
  if (resp->status != 202 && resp->status != 404) co_return client->ErrorFrom("DeleteBlob", *resp);
  co_return Error();
}

// Walks the container listing page by page. A new page is requested only when the queue has run
// dry, so at most one page of names is held at a time, and the listing can be far longer than
// memory would allow.
class ListingReader final : public TargetReader {
 public:
  explicit ListingReader(InputConf conf) : conf_(std::move(conf)) {}

  // Fetches one page; its blobs join the queue.
  Task<Error> FetchPage(Context ctx) {
    StorageClient::Call call;
    // Listing is a request on the container, not on a blob, hence the path without a blob name.
    call.path = BlobPath(conf_.container, "");
    call.query.emplace_back("comp", "list");
    call.query.emplace_back("restype", "container");
    call.query.emplace_back("maxresults", "100");
    // The marker continues the listing where the previous page stopped; the first request has
    // none.
    if (!marker_.empty()) call.query.emplace_back("marker", marker_);
    if (!conf_.prefix.empty()) call.query.emplace_back("prefix", conf_.prefix);
    Result<vt::xhttp::Response> resp = co_await conf_.client->Send(ctx, std::move(call));
    Error err;
    if (!resp.ok()) {
      err = resp.error();
    } else if (resp->status != 200 || resp->body_error) {
      // A body that broke off is reported ahead of the status, since a 200 with half a listing
      // could not be parsed reliably.
      err = resp->body_error ? resp->body_error : conf_.client->ErrorFrom("ListBlobs", *resp);
    }
    if (err) co_return vt::core::Errorf("error getting page of blobs: %w", err);
    Result<vt::blob::azblob::ListPage> page = vt::blob::azblob::ParseListPage(resp->body);
    if (!page.ok()) co_return vt::core::Errorf("error getting page of blobs: %w", page.error());
    // State changes only after the page has been parsed. If a request fails, marker_ still names
    // the same page and the next Pop asks for it again, without skipping or doubling names.
    fetched_ = true;
    marker_ = page->next_marker;
    for (auto& e : page->entries) {
      // Directory entries have no content to download.
      if (e.is_dir) continue;
      Target t;
      t.key = e.key;
      t.ack = DeleteAck(e.key);
      pending_.push_back(std::move(t));
    }
    co_return Error();
  }

  Task<Result<Target>> Pop(Context ctx) override {
    // A page may come back empty while the service still announces more: follow it.
    while (pending_.empty() && (!fetched_ || !marker_.empty())) {
      Error err = co_await FetchPage(ctx);
      if (err) co_return err;
    }
    // Reached with an empty queue, a page fetched and no marker left, so the listing is exhausted.
    // ErrEOF is the signal between reader and BlobInput; Finish turns it into the end of the
    // input.
    if (pending_.empty()) co_return vt::core::ErrEOF();
    Target t = std::move(pending_.front());
    pending_.pop_front();
    co_return t;
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  // Chooses the ack per blob. The lambda holds its own client pointer and path instead of this,
  // because messages may be acknowledged after the reader has been closed and destroyed.
  svc::AckFunc DeleteAck(const std::string& key) {
    if (!conf_.delete_objects) return NoopAck();
    std::shared_ptr<StorageClient> client = conf_.client;
    std::string path = BlobPath(conf_.container, key);
    return [client, path](Context ctx, Error res) { return DeleteBlob(ctx, res, client, path); };
  }

  InputConf conf_;
  std::deque<Target> pending_;
  std::string marker_;
  // Tells "nothing fetched yet" from "last page reached", as marker_ is empty in both cases.
  bool fetched_ = false;
};

// The settlement shared by the targets of one nested batch.
struct NestedBatch {
  // Targets still to succeed. It is set before the first target is queued, and goes to -1 on
  // failure so that the countdown can no longer end at 1.
  std::atomic<int32_t> pending{0};
  // Set by the first failure; later failures see it and stay silent, so the nested batch is nacked
  // once.
  std::atomic<bool> failed{false};
  svc::AckFunc ack;
};

// The first failure of any target nacks the nested batch; the last success acknowledges it.
Task<Error> SettleTarget(Context ctx, Error res, std::shared_ptr<NestedBatch> shared,
                         std::shared_ptr<std::atomic<bool>> done) {
  if (res) {
    // exchange returns the old value, so of several targets failing at the same moment exactly one
    // gets past this line.
    if (shared->failed.exchange(true)) co_return Error();
    // Must precede the ack. With three targets and one failure, the two later successes find -1
    // and -2 instead of 2 and 1, and neither acknowledges a batch that has been rejected.
    shared->pending.store(-1);
    co_return co_await shared->ack(ctx, res);
  }
  // Counts each target's success once. With two targets, a doubled success of the first would
  // otherwise take the counter from 2 to 0 and acknowledge the batch while the second is still
  // being processed.
  if (done->exchange(true)) co_return Error();
  Error ok;
  // fetch_sub returns the value before the subtraction: for three targets the successes see 3, 2
  // and 1, and the one that sees 1 is the last.
  if (shared->pending.fetch_sub(1) == 1) co_return co_await shared->ack(ctx, ok);
  co_return Error();
}

// Takes blob names from the messages of another input. Each nested batch is turned into one target
// per usable message, all sharing a NestedBatch, so the nested input hears back only once the
// blobs it named have been settled.
class StreamReader final : public TargetReader {
 public:
  StreamReader(svc::OwnedInput input, svc::Logger log)
      : input_(std::move(input)), log_(std::move(log)) {}

  Task<Result<Target>> Pop(Context ctx) override {
    // Loops because a nested batch may contain no usable name at all; Pop returns only with a
    // target or an error.
    while (pending_.empty()) {
      Result<svc::BatchReadResult> rb = co_await input_.ReadBatch(ctx);
      if (!rb.ok()) {
        // The nested input's end becomes ErrEOF, the same signal that ListingReader gives.
        if (vt::core::Is(rb.error(), svc::ErrEndOfInput())) co_return vt::core::ErrEOF();
        co_return rb.error();
      }
      auto shared = std::make_shared<NestedBatch>();
      shared->ack = rb->ack;
      // Names are collected first because the countdown has to be known before any target exists.
      // A batch of three messages with one unusable yields two names, and a count of three would
      // never reach its end.
      std::vector<std::string> names;
      for (const svc::Message& m : rb->batch) {
        Result<svc::Value> v = m.AsStructured();
        if (!v.ok()) {
          log_.With({"error", v.error().message()})
              .Error("Failed to extract structured object from targets input message");
          continue;
        }
        std::optional<svc::Value> name = v->Get("name");
        // A `name` that is not a string is treated like a missing one, and so is an empty string
        // below.
        std::optional<std::string> text =
            name && name->GetType() == svc::Value::Type::kString ? name->GetString() : std::nullopt;
        if (!text || text->empty()) {
          log_.Warn("Targets input yielded a message that did not contain a `name` field");
          continue;
        }
        names.push_back(*text);
      }
      if (names.empty()) {
        Error ok;
        // No target will ever settle this batch, so it is acknowledged here; otherwise the nested
        // input would wait for an answer. A failing ack is only logged and reading goes on.
        Error acked = co_await rb->ack(ctx, ok);
        if (acked) log_.Warnf("acknowledging an empty targets batch: %v", acked);
        continue;
      }
      shared->pending.store(static_cast<int32_t>(names.size()));
      for (std::string& n : names) {
        Target t;
        t.key = std::move(n);
        t.ack = TargetAck(shared);
        pending_.push_back(std::move(t));
      }
    }
    Target t = std::move(pending_.front());
    pending_.pop_front();
    co_return t;
  }

  Task<Error> Close(Context ctx) override {
    // Queued targets will not be downloaded any more, so they are nacked before the input they
    // came from is closed. The first one rejects its nested batch; the rest of that batch is
    // absorbed by the failed flag.
    while (!pending_.empty()) {
      Target t = std::move(pending_.front());
      pending_.pop_front();
      Error shutting("shutting down");
      Error ignored = co_await t.ack(ctx, shutting);
      (void)ignored;
    }
    co_return co_await input_.Close(ctx);
  }

 private:
  static svc::AckFunc TargetAck(std::shared_ptr<NestedBatch> shared) {
    // One flag per target, created here so that every copy of the same ack shares it; shared
    // belongs to the whole batch.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [shared, done](Context ctx, Error res) { return SettleTarget(ctx, res, shared, done); };
  }

  svc::OwnedInput input_;
  svc::Logger log_;
  std::deque<Target> pending_;
};

// Limits a single read, not the whole download: a large blob may take far longer as long as bytes
// keep arriving.
constexpr vt::core::Duration kIdleRead = std::chrono::seconds(60);

// A blob's body as the scanner reads it; a connection that breaks mid-body is resumed from
// where it broke, at most three times, as long as the blob is unchanged.
class BlobBody final : public svc::ReadCloser {
 public:
  BlobBody(std::shared_ptr<StorageClient> client, std::string path, std::string etag,
           std::shared_ptr<vt::xhttp::BodyReader> body, Context ctx)
      : client_(std::move(client)),
        path_(std::move(path)),
        etag_(std::move(etag)),
        body_(std::move(body)),
        ctx_(std::move(ctx)) {}

  // Returns the number of bytes read, with 0 for the end of the blob. Resuming happens inside the
  // loop, so the scanner sees one continuous stream and never learns of a replaced connection.
  Task<Result<size_t>> Read(char* buf, size_t n) override {
    for (;;) {
      if (!body_) co_return size_t{0};
      // A connection that stalls mid-body fails the read instead of holding the input.
      std::pair<Context, vt::core::CancelFunc> idle = vt::core::WithTimeout(ctx_, kIdleRead);
      Result<size_t> got = co_await body_->Read(idle.first, buf, n);
      // Releases the timer right after the read instead of leaving one pending for every chunk.
      idle.second();
      if (got.ok()) {
        // Counts only bytes handed to the caller, so it is the exact position at which a resumed
        // download must continue.
        offset_ += static_cast<int64_t>(*got);
        co_return *got;
      }
      if (vt::core::Is(got.error(), vt::core::ErrEOF())) co_return size_t{0};
      // Checks ctx_ and not the timed context: a read that hit the idle limit is worth retrying,
      // whereas the end of ctx_ is final. retries_ is never reset, so the limit covers the whole
      // blob, not each break.
      if (retries_ >= 3 || ctx_.Err()) co_return got.error();
      ++retries_;
      body_->Close();
      body_.reset();
      StorageClient::Call call;
      call.path = path_;
      call.stream = true;
      // Asks for everything from the first undelivered byte on. After 4096 delivered bytes the
      // header reads "bytes=4096-", as positions count from 0.
      call.header.Set("X-Ms-Range", "bytes=" + std::to_string(offset_) + "-");
      // Ties the rest to the version already partly read. If the blob was overwritten, the service
      // refuses the request and the read fails instead of joining two versions.
      if (!etag_.empty()) call.header.Set("If-Match", etag_);
      Result<vt::xhttp::Response> resp = co_await client_->Send(ctx_, std::move(call));
      if (!resp.ok()) co_return resp.error();
      // The range starts at or beyond the end of the blob: the connection broke after the last
      // byte, and nothing is left to read.
      if (resp->status == 416) co_return size_t{0};
      // Only a partial answer continues the bytes already read: a whole one (a range the
      // server ignored) starts the blob again.
      if (resp->status == 200 && offset_ > 0) {
        co_return Error("GetBlob: the resumed download of " + path_ +
                        " was answered with the whole blob instead of its rest from byte " +
                        std::to_string(offset_));
      }
      // A 200 gets this far only at offset 0, where the whole blob is exactly what is missing.
      if (resp->status != 206 && resp->status != 200) {
        co_return client_->ErrorFrom("GetBlob", *resp);
      }
      body_ = resp->body_stream;
    }
  }

  Task<Error> Close() override {
    if (body_) body_->Close();
    body_.reset();
    co_return Error();
  }

 private:
  std::shared_ptr<StorageClient> client_;
  std::string path_, etag_;
  std::shared_ptr<vt::xhttp::BodyReader> body_;
  // Outlives the ReadBatch call that opened the blob, since later calls go on reading the same
  // body.
  Context ctx_;
  int64_t offset_ = 0;
  int retries_ = 0;
};

void SetMeta(svc::Message& m, const std::map<std::string, std::string>& meta) {
  for (const auto& [k, v] : meta) m.MetaSetMut(k, svc::Value::String(v));
}

struct PendingObject {
  Target target;
  std::optional<svc::OwnedScanner> scanner;
  // Counts batches, not messages; it serves to note blobs that yielded nothing.
  int64_t extracted = 0;
  std::map<std::string, std::string> meta;
  // Kept apart from meta because it is attached as an integer, while the values in meta are
  // strings. Empty when the blob has no readable modification date.
  std::optional<int64_t> modified_unix;
};

// Serves batches from the current blob until its scanner is finished, then moves on to the next
// target. object_ and reader_ are used under mu_ by ReadBatch and Close.
class BlobInput final : public svc::BatchInput {
 public:
  BlobInput(InputConf conf, svc::OwnedScannerCreator scanners,
            std::optional<svc::OwnedInput> targets, svc::Logger log)
      : conf_(std::move(conf)),
        scanners_(std::move(scanners)),
        targets_(std::move(targets)),
        log_(std::move(log)) {}

  Task<Error> Connect(Context ctx) override {
    if (targets_) {
      reader_ = std::make_shared<StreamReader>(*targets_, log_);
      co_return Error();
    }
    auto r = std::make_shared<ListingReader>(conf_);
    // Fetches the first page right away, so that wrong credentials or an unknown container fail
    // the connection and not the first read. reader_ is set only on success; until then reads
    // report ErrNotConnected.
    Error err = co_await r->FetchPage(ctx);
    if (err) co_return err;
    reader_ = std::move(r);
    co_return Error();
  }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    // Parallel calls take turns, because they share one scanner. The lock is held across
    // suspension points, which is why it is an awaitable semaphore. If acquiring fails the lock is
    // not held, so nothing is released.
    Error locked = co_await mu_.Acquire(ctx, 1);
    if (locked) co_return locked;
    Result<svc::BatchReadResult> out = co_await ReadLocked(ctx);
    mu_.Release(1);
    co_return out;
  }

  Task<Error> Close(Context ctx) override {
    // A read in progress holds the lock; the wait ends with ctx.
    Error locked = co_await mu_.Acquire(ctx, 1);
    if (locked) co_return locked;
    Error err;
    // The scanner is closed before the reader its target came from. Closing goes on after an
    // error, and the first error is the one returned.
    if (object_ && object_->scanner) err = co_await object_->scanner->Close(ctx);
    object_.reset();
    if (reader_) {
      Error closed = co_await reader_->Close(ctx);
      if (!err) err = closed;
      reader_.reset();
    } else if (targets_) {
      Error closed = co_await targets_->Close(ctx);
      if (!err) err = closed;
    }
    mu_.Release(1);
    co_return err;
  }

 private:
  // The current blob, opening the next when none is open.
  Task<Error> OpenNext(Context ctx) {
    // The blob is still being read, so successive batches come from the same scanner.
    if (object_) co_return Error();
    if (!reader_) co_return svc::ErrNotConnected();
    Result<Target> t = co_await reader_->Pop(ctx);
    if (!t.ok()) co_return t.error();
    StorageClient::Call call;
    call.path = BlobPath(conf_.container, t->key);
    call.stream = true;
    Result<vt::xhttp::Response> resp = co_await conf_.client->Send(ctx, std::move(call));
    Error err;
    if (!resp.ok()) {
      err = resp.error();
    } else if (resp->status != 200 || resp->body_error) {
      err = resp->body_error ? resp->body_error : conf_.client->ErrorFrom("GetBlob", *resp);
    }
    if (err) {
      // Settles the target with the download error: in streamed mode this rejects the nested
      // batch, while a listed blob is left undeleted. The download error is what the caller needs,
      // so the ack's own result is dropped.
      Error ignored = co_await t->ack(ctx, err);
      (void)ignored;
      co_return err;
    }
    auto obj = std::make_unique<PendingObject>();
    const vt::xhttp::Header& h = resp->header;
    obj->meta["blob_storage_key"] = t->key;
    obj->meta["blob_storage_container"] = conf_.container;
    obj->modified_unix = ParseHTTPDate(h.Get("Last-Modified"));
    if (obj->modified_unix) obj->meta["blob_storage_last_modified"] = RFC3339(*obj->modified_unix);
    if (!h.Get("Content-Type").empty())
      obj->meta["blob_storage_content_type"] = h.Get("Content-Type");
    if (!h.Get("Content-Encoding").empty()) {
      obj->meta["blob_storage_content_encoding"] = h.Get("Content-Encoding");
    }
    // Comes last, so a user-defined key with the same name as one of the entries above replaces
    // it.
    for (const auto& kv : UserMetadata(h)) obj->meta[kv.first] = kv.second;
    svc::ScannerSourceDetails details;
    details.SetName(t->key);
    auto body =
        std::make_unique<BlobBody>(conf_.client, BlobPath(conf_.container, t->key), h.Get("Etag"),
                                   resp->body_stream, vt::core::WithoutCancel(ctx));
    // From here on the scanner holds the ack and reports the outcome of the blob's messages
    // through it.
    Result<svc::OwnedScanner> sc = scanners_.Create(std::move(body), t->ack, &details);
    if (!sc.ok()) {
      Error ignored = co_await t->ack(ctx, sc.error());
      (void)ignored;
      co_return sc.error();
    }
    obj->target = std::move(*t);
    obj->scanner = std::move(*sc);
    object_ = std::move(obj);
    co_return Error();
  }

  // Expects mu_ to be held. Blobs that end without a batch are passed over in the loop, so the
  // caller gets messages or an error, never an empty answer for an empty blob.
  Task<Result<svc::BatchReadResult>> ReadLocked(Context ctx) {
    for (;;) {
      Error err = co_await OpenNext(ctx);
      if (err) co_return Finish(err);
      Result<svc::BatchReadResult> rb = co_await object_->scanner->NextBatch(ctx);
      if (rb.ok()) {
        object_->extracted++;
        for (svc::Message& m : rb->batch) {
          SetMeta(m, object_->meta);
          // Set after the string metadata, so the real modification time wins over a user-defined
          // key of this name.
          if (object_->modified_unix) {
            m.MetaSetMut("blob_storage_last_modified_unix",
                         svc::Value::Int(*object_->modified_unix));
          }
        }
        co_return std::move(*rb);
      }
      // Clears object_ on both paths below, so that the next read opens a new target instead of
      // asking a finished or failed scanner again.
      std::unique_ptr<PendingObject> done = std::move(object_);
      if (!vt::core::Is(rb.error(), svc::ErrEndOfInput())) co_return Finish(rb.error());
      Error closed = co_await done->scanner->Close(ctx);
      // Only a warning: the blob's batches have already been handed out, and the next blob can
      // still be read.
      if (closed) log_.Warnf("Failed to close blob object scanner cleanly: %v", closed);
      if (done->extracted == 0)
        log_.Debugf("Extracted zero messages from key %v", done->target.key);
    }
  }

  // Translates the readers' ErrEOF into the end that the pipeline understands; other errors pass
  // through unchanged, so a failed download is not mistaken for a completed input.
  Error Finish(const Error& err) {
    if (vt::core::Is(err, vt::core::ErrEOF())) return svc::ErrEndOfInput();
    // A refused download (an expired SAS, a missing permission) is not the end of the input.
    if (const ResponseError* re = DirectResponseError(err); re && re->Status() == 403) {
      log_.Errorf("error downloading blob: %v", err);
    }
    return err;
  }

  InputConf conf_;
  svc::OwnedScannerCreator scanners_;
  std::optional<svc::OwnedInput> targets_;
  svc::Logger log_;
  vt::xsync::LocalSemaphore mu_{1};
  std::shared_ptr<TargetReader> reader_;
  std::unique_ptr<PendingObject> object_;
};

// ---- output ----

struct OutputConf {
  std::shared_ptr<StorageClient> client;
  // The four expressions are evaluated per message. newAzureBlobStorageOutput assigns all of them
  // before the output is built.
  svc::InterpolatedString container{nullptr}, path{nullptr}, blob_type{nullptr}, access{nullptr};
};

// Sends each message as one upload. Write changes no member, so several writes may be in flight at
// once; what they can collide on is creating the same container or append blob, and both cases are
// handled as success.
class BlobOutput final : public svc::Output {
 public:
  explicit BlobOutput(OutputConf conf) : conf_(std::move(conf)) {}

  // There is no connection to open or close here: requests are sent per message through the shared
  // client.
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }

  Task<Error> Write(Context ctx, svc::Message m) override {
    Result<std::string> container = conf_.container.TryString(m);
    if (!container.ok())
      co_return vt::core::Errorf("container interpolation error: %s", container.error());
    Result<std::string> path = conf_.path.TryString(m);
    if (!path.ok()) co_return vt::core::Errorf("path interpolation error: %s", path.error());
    Result<std::string> kind = conf_.blob_type.TryString(m);
    if (!kind.ok()) co_return vt::core::Errorf("blob type interpolation error: %s", kind.error());
    std::string body(m.AsBytes());
    // Passes a copy, because the body is needed again if the container turns out to be missing.
    Error err = co_await Upload(ctx, *container, *path, *kind, body);
    if (!err) co_return Error();
    const ResponseError* re = AnyResponseError(err);
    // Only a missing container can be cured here. Upload wraps its errors, hence the search for a
    // response error anywhere in the chain.
    if (!re || re->Code() != "ContainerNotFound") {
      co_return vt::core::Errorf("failed to upload blob: %s", err);
    }
    // Evaluated only now, as the access level matters solely when a container is created.
    Result<std::string> access = conf_.access.TryString(m);
    if (!access.ok())
      co_return vt::core::Errorf("access level interpolation error: %s", access.error());
    Error created = co_await CreateContainer(ctx, *container, *access);
    if (created) co_return vt::core::Errorf("failed to create container: %s", created);
    // A single second attempt; if it fails too, the error goes back to the caller.
    Error again = co_await Upload(ctx, *container, *path, *kind, std::move(body));
    if (again) co_return vt::core::Errorf("error retrying to upload blob: %s", again);
    co_return Error();
  }

 private:
  // Shared by the write requests. Exactly one status counts as success, and any other becomes an
  // error carrying the operation's name.
  Task<Error> Put(Context ctx, StorageClient::Call call, std::string_view op, int want) {
    Result<vt::xhttp::Response> resp = co_await conf_.client->Send(ctx, std::move(call));
    if (!resp.ok()) co_return resp.error();
    if (resp->status != want) co_return conf_.client->ErrorFrom(op, *resp);
    co_return Error();
  }

  Task<Error> AppendBlock(Context ctx, const std::string& path, std::string body) {
    StorageClient::Call call;
    call.method = "PUT";
    call.path = path;
    call.query.emplace_back("comp", "appendblock");
    call.body = std::move(body);
    co_return co_await Put(ctx, std::move(call), "AppendBlock", 201);
  }

  // Appending is tried before creating, so that an existing append blob costs one request. If
  // container and blob are both missing, the first append fails with ContainerNotFound and returns
  // to Write, which creates the container; the second call gets BlobNotFound, creates the blob and
  // appends. That makes five requests for the first message and one for each later one.
  Task<Error> Upload(Context ctx, const std::string& container, const std::string& blob,
                     const std::string& kind, std::string body) {
    std::string path = BlobPath(container, blob);
    if (kind == "APPEND") {
      Error err = co_await AppendBlock(ctx, path, body);
      if (!err) co_return Error();
      const ResponseError* re = AnyResponseError(err);
      if (!re || re->Code() != "BlobNotFound") {
        co_return vt::core::Errorf("failed to append block to blob: %w", err);
      }
      StorageClient::Call create;
      create.method = "PUT";
      create.path = path;
      create.header.Set("X-Ms-Blob-Type", "AppendBlob");
      // Creates the blob only if none exists. Without this, a writer arriving late would replace
      // the blob with an empty one and lose blocks that others have appended meanwhile.
      create.header.Set("If-None-Match", "*");
      Error cerr = co_await Put(ctx, std::move(create), "CreateAppendBlob", 201);
      const ResponseError* cre = AnyResponseError(cerr);
      // Another writer created the blob first, which is just as good: the append below goes to
      // that blob.
      if (cerr && !(cre && (cre->Code() == "BlobAlreadyExists" || cre->Status() == 409))) {
        co_return vt::core::Errorf("failed to create append blob: %w", cerr);
      }
      Error again = co_await AppendBlock(ctx, path, std::move(body));
      if (again) co_return vt::core::Errorf("failed retrying to append block to blob: %w", again);
      co_return Error();
    }
    // Any kind other than "APPEND" is written here, in one request that replaces an existing blob
    // of the same name.
    StorageClient::Call call;
    call.method = "PUT";
    call.path = path;
    call.header.Set("X-Ms-Blob-Type", "BlockBlob");
    call.body = std::move(body);
    Error err = co_await Put(ctx, std::move(call), "PutBlob", 201);
    if (err) co_return vt::core::Errorf("failed to push block to blob: %w", err);
    co_return Error();
  }

  Task<Error> CreateContainer(Context ctx, const std::string& container, const std::string& level) {
    StorageClient::Call call;
    call.method = "PUT";
    call.path = BlobPath(container, "");
    call.query.emplace_back("restype", "container");
    // The comparison is exact. "PRIVATE", or any other value, sends no header, and the service
    // then creates the container without public access.
    if (level == "BLOB") call.header.Set("X-Ms-Blob-Public-Access", "blob");
    if (level == "CONTAINER") call.header.Set("X-Ms-Blob-Public-Access", "container");
    Error err = co_await Put(ctx, std::move(call), "CreateContainer", 201);
    const ResponseError* re = AnyResponseError(err);
    // Parallel writes may all find the container missing; those that lose the race to create it
    // carry on. The existing container keeps its access level.
    if (err && re && re->Code() == "ContainerAlreadyExists") co_return Error();
    co_return err;
  }

  OutputConf conf_;
};

}  // namespace

namespace {

// The deprecated `codec` and `max_buffer`; the input keeps its own description of `scanner`.
std::vector<svc::ConfigField> olderCodecFields() {
  std::vector<svc::ConfigField> fields = svc::DeprecatedCodecFields("to_the_end");
  // Removes just the last entry, so this depends on the list ending with `scanner`, which bsiSpec
  // declares itself.
  fields.pop_back();
  return fields;
}

}  // namespace

// The field names must match those read by newAzureBlobStorageInput. `targets_input` is optional
// and has no default, so its mere presence selects streamed mode.
svc::ConfigSpec bsiSpec() {
  svc::ConfigSpec spec = azureComponentSpec();
  spec.Beta()
      .Version("1.0.0")
      .Summary(
          "Downloads objects within an Azure Blob Storage container, optionally filtered by "
          "a prefix.")
      .Description(
          "Authentication: one of four ways is required: `storage_connection_string`; "
          "`storage_account` with `storage_access_key`; `storage_account` with "
          "`storage_sas_token`; or `storage_account` alone, which uses the default credential "
          "(a client secret from the environment, then managed identity). When several are set "
          "the connection string wins; when the connection string has no `AccountName` the "
          "account must be given in `storage_account`.\n\n"
          "A `scanner` breaks large blobs into smaller messages, so that a blob is never held "
          "in memory whole.\n\n"
          "By default the input consumes every blob of the container and then terminates "
          "(batch mode). With `targets_input` (for example reading Azure Event Grid "
          "notifications) it downloads the blobs that input names as they are uploaded "
          "(streamed mode).\n\n"
          "Metadata: `blob_storage_key`, `blob_storage_container`, `blob_storage_last_modified`, "
          "`blob_storage_last_modified_unix`, `blob_storage_content_type`, "
          "`blob_storage_content_encoding`, and every user-defined metadata key of the blob.")
      .Example("Streamed mode", "Read the blobs an Azure Event Grid broker announces over MQTT.",
               "input:\n"
               "  azure_blob_storage:\n"
               "    storage_account: myaccount\n"
               "    container: foocontainer\n"
               "    targets_input:\n"
               "      mqtt:\n"
               "        urls: [ example.westeurope-1.ts.eventgrid.azure.net:8883 ]\n"
               "        topics: [ some-topic ]\n"
               "      processors:\n"
               "        - unarchive:\n"
               "            format: json_array\n"
               "        - mapping: |\n"
               "            if this.eventType == \"Microsoft.Storage.BlobCreated\" {\n"
               "              root.name = "
               "this.data.url.parse_url().path.trim_prefix(\"/foocontainer/\")\n"
               "            } else {\n"
               "              root = deleted()\n"
               "            }\n")
      .Field(svc::NewStringField("container")
                 .Description("The name of the container from which to download blobs."))
      .Field(svc::NewStringField("prefix")
                 .Description("An optional path prefix, if set only objects with the prefix are "
                              "consumed.")
                 .Default(""))
      .Fields(olderCodecFields())
      .Field(svc::NewScannerField("scanner")
                 .Description("The scanner that splits each blob into messages; the default "
                              "yields each whole blob as one message.")
                 .DefaultJSON(R"({"to_the_end":{}})")
                 .Version("1.0.0"))
      .Field(svc::NewBoolField("delete_objects")
                 .Description("Whether to delete downloaded objects from the blob once they are "
                              "processed.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewInputField("targets_input")
                 .Description("EXPERIMENTAL: An optional source of download targets. Each "
                              "message should be a structured object with a string field "
                              "`name`, the name of the blob to download.")
                 .Optional()
                 .Version("1.0.0"));
  return spec;
}

// The enum values are compared literally in Upload and CreateContainer; a value added here without
// a branch there would be treated as a block blob or as private. The default path joins a counter
// and a time, since with a fixed path each block upload would replace the one before.
svc::ConfigSpec bsoSpec() {
  svc::ConfigSpec spec = azureComponentSpec();
  spec.Beta()
      .Version("1.0.0")
      .Summary(
          "Sends message parts as objects to an Azure Blob Storage Account container. Each "
          "object is uploaded with the filename specified with the `container` field.")
      .Description(
          "A different path for each object is obtained with interpolation functions, "
          "evaluated per message.\n\n"
          "Authentication: one of four ways is required: `storage_connection_string`; "
          "`storage_account` with `storage_access_key`; `storage_account` with "
          "`storage_sas_token`; or `storage_account` alone, which uses the default credential. "
          "When several are set the connection string wins.\n\n"
          "## Performance\n\nThis output benefits from sending multiple messages in flight in "
          "parallel for improved performance. You can tune the max number of in flight "
          "messages (or message batches) with the field `max_in_flight`.")
      .Field(svc::NewInterpolatedStringField("container")
                 .Description("The container for uploading the messages to."))
      .Field(svc::NewInterpolatedStringField("path")
                 .Description("The path of each message to upload.")
                 .Default("${!count(\"files\")}-${!timestamp_unix_nano()}.txt"))
      .Field(svc::NewInterpolatedStringEnumField("blob_type", {"BLOCK", "APPEND"})
                 .Description("Block and Append blobs are comprised of blocks, and each blob can "
                              "support up to 50,000 blocks. The default value is `BLOCK`.")
                 .Default("BLOCK")
                 .Advanced())
      .Field(svc::NewInterpolatedStringEnumField("public_access_level",
                                                 {"PRIVATE", "BLOB", "CONTAINER"})
                 .Description("The container's public access level. The default value is "
                              "`PRIVATE`.")
                 .Default("PRIVATE")
                 .Advanced())
      .Field(svc::NewOutputMaxInFlightField().Description(
          "The maximum number of messages to have in flight at a given time. Increase this to "
          "improve throughput."));
  return spec;
}

Result<std::shared_ptr<svc::BatchInput>> newAzureBlobStorageInput(const svc::ParsedConfig& conf,
                                                                  const svc::Resources& res) {
  InputConf c;
  // Read ahead of the rest because building the client needs the container name.
  VT_ASSIGN_OR_RETURN(c.container, conf.FieldString({"container"}));
  VT_ASSIGN_OR_RETURN(BlobClient bc,
                      blobStorageClientFromParsed(conf, c.container, res.GetLogger()));
  c.client = bc.client;
  // The client's address already includes the container, and naming it again in the path would
  // address a blob of that name.
  if (bc.container_scoped) c.container.clear();
  VT_ASSIGN_OR_RETURN(c.prefix, conf.FieldString({"prefix"}));
  VT_ASSIGN_OR_RETURN(svc::OwnedScannerCreator scanners, svc::DeprecatedCodecFromParsed(conf));
  VT_ASSIGN_OR_RETURN(c.delete_objects, conf.FieldBool({"delete_objects"}));
  std::optional<svc::OwnedInput> targets;
  if (conf.Contains({"targets_input"})) {
    VT_ASSIGN_OR_RETURN(svc::OwnedInput in, svc::FieldInput(conf, {"targets_input"}));
    targets = std::move(in);
  }
  return std::shared_ptr<svc::BatchInput>(std::make_shared<BlobInput>(
      std::move(c), std::move(scanners), std::move(targets), res.GetLogger()));
}

Result<svc::OutputWithMaxInFlight> newAzureBlobStorageOutput(const svc::ParsedConfig& conf,
                                                             const svc::Resources& res) {
  OutputConf c;
  VT_ASSIGN_OR_RETURN(c.container, svc::FieldInterpolatedString(conf, {"container"}));
  // The client is built once, before any message arrives, so the container expression is evaluated
  // here to obtain a name. If this fails, the output is not built.
  VT_ASSIGN_OR_RETURN(std::string first, c.container.TryString(svc::NewMessage("")));
  VT_ASSIGN_OR_RETURN(BlobClient bc, blobStorageClientFromParsed(conf, first, res.GetLogger()));
  c.client = bc.client;
  // A scoped client already determines the container, so the configured expression is replaced and
  // no longer decides where a message goes.
  if (bc.container_scoped) {
    VT_ASSIGN_OR_RETURN(c.container, svc::NewInterpolatedString(""));
  }
  VT_ASSIGN_OR_RETURN(c.path, svc::FieldInterpolatedString(conf, {"path"}));
  VT_ASSIGN_OR_RETURN(c.blob_type, svc::FieldInterpolatedString(conf, {"blob_type"}));
  VT_ASSIGN_OR_RETURN(c.access, svc::FieldInterpolatedString(conf, {"public_access_level"}));
  VT_ASSIGN_OR_RETURN(int mif, svc::FieldMaxInFlight(conf));
  svc::OutputWithMaxInFlight out;
  out.output = std::make_shared<BlobOutput>(std::move(c));
  out.maxInFlight = mif;
  return out;
}

// Registers the input and the output under the same name; a failure of the first stops before the
// second.
Error RegisterBlob(svc::Environment& env) {
  VT_RETURN_IF_ERROR(
      env.RegisterBatchInput("azure_blob_storage", bsiSpec(),
                             [](const svc::ParsedConfig& conf,
                                svc::Resources res) -> Result<std::shared_ptr<svc::BatchInput>> {
                               VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchInput> in,
                                                   newAzureBlobStorageInput(conf, res));
                               // With a targets input, a failed batch is reported back through
                               // SettleTarget, and redelivery is up to that input. The acks of
                               // listed blobs do nothing on failure, so without the retry wrapper
                               // below such messages would be lost.
                               if (conf.Contains({"targets_input"})) return in;
                               return svc::AutoRetryNacksBatched(std::move(in));
                             }));
  return env.RegisterOutput("azure_blob_storage", bsoSpec(),
                            [](const svc::ParsedConfig& conf, svc::Resources res) {
                              return newAzureBlobStorageOutput(conf, res);
                            });
}

}  // namespace morva::impl::azure
