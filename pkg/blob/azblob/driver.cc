/*
 * Adapts the asynchronous Client to the blocking Driver interface for one container. SyncError and
 * SyncResult turn the client's tasks into plain results, and writers and iterators share the
 * driver's Client through a shared_ptr. Large objects go up as staged blocks followed by a block
 * list, either piece by piece through Writer or from memory through Upload; until that list is
 * committed, readers see the old content. OpenDriver builds the client from URL parameters and
 * environment variables and checks them before any request is made.
 */
#include "pkg/blob/azblob/driver.h"

#include <cstdlib>
#include <cstring>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/sync_call.h"
#include "pkg/core/sprintf.h"

namespace vt::blob::azblob {

namespace {

using stream::streamtypes::IOResult;

PutOptions PutOpts(const BucketWriterOptions& o) { return {o.content_type, o.metadata}; }

// Block IDs of one blob must all have the same length.
std::string BlockID(size_t i) { return Base64Encode(core::Sprintf("block-%08d", i)); }

// Buffers a part's worth of bytes, stages each full part as a block and commits the block list
// on Close; an object that fits in one part is written with one request.
class Writer final : public WriteCloseStream {
 public:
  // A part is at least 1 MiB, so a buffer_size of 0 still works. The size is read from opts_, not
  // from opts, which has been moved from by then; this relies on opts_ being declared before
  // part_size_.
  Writer(std::shared_ptr<Client> c, Context ctx, std::string container, std::string blob,
         BucketWriterOptions opts)
      : c_(std::move(c)),
        ctx_(std::move(ctx)),
        container_(std::move(container)),
        blob_(std::move(blob)),
        opts_(std::move(opts)),
        part_size_(std::max<int64_t>(opts_.buffer_size, 1024 * 1024)) {}

  // With 1 MiB parts, a write of 2.5 MiB to an empty buffer stages two blocks and leaves 0.5 MiB
  // for later. A full buffer is staged at once, so there is room for at least one byte on entering
  // the loop. After a failed block, later writes return the same error.
  IOResult Write(const char* p, size_t len) override {
    if (closed_) return {0, Error("blob: write to a closed writer")};
    if (err_) return {0, err_};
    size_t done = 0;
    while (done < len) {
      size_t n = std::min<size_t>(len - done, static_cast<size_t>(part_size_) - buf_.size());
      buf_.append(p + done, n);
      done += n;
      if (buf_.size() == static_cast<size_t>(part_size_)) {
        if (Error e = Stage()) return {done, e};
      }
    }
    return {len, {}};
  }
  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    return Write(&c, 1).err;
  }
  // The object appears under its key here and not before. closed_ is set first, so a second Close
  // reports an error even if this one fails. An earlier write error or a cancelled context returns
  // before anything is committed.
  Error Close() override {
    if (closed_) return Error("blob: writer already closed");
    closed_ = true;
    Error err = err_;
    if (!err) err = ctx_.Err();
    if (err) return err;
    // No blocks means the data stayed below one part. An empty object also goes this way and
    // becomes an empty blob.
    if (blocks_.empty()) {
      return SyncError(c_->PutBlob(ctx_, container_, blob_, std::move(buf_), PutOpts(opts_)));
    }
    if (!buf_.empty()) err = Stage();
    if (!err) err = SyncError(c_->PutBlockList(ctx_, container_, blob_, blocks_, PutOpts(opts_)));
    return err;
  }

 private:
  // Takes the next ID from the number of blocks staged so far and records it after success, so
  // blocks_ lists just what the service has accepted, in write order.
  Error Stage() {
    std::string id = BlockID(blocks_.size());
    Error e = SyncError(c_->PutBlock(ctx_, container_, blob_, id, std::move(buf_)));
    // A moved-from string has an unspecified value; clearing it makes sure the next part starts
    // empty.
    buf_.clear();
    if (e) return err_ = e;
    blocks_.push_back(id);
    return {};
  }

  std::shared_ptr<Client> c_;
  Context ctx_;
  std::string container_, blob_;
  BucketWriterOptions opts_;
  int64_t part_size_;
  std::string buf_;
  std::vector<std::string> blocks_;
  Error err_;
  bool closed_ = false;
};

class ListIter final : public ListIterator {
 public:
  ListIter(std::shared_ptr<Client> c, std::string container, BucketListOptions opts)
      : c_(std::move(c)), container_(std::move(container)), opts_(std::move(opts)) {}
  Result<ListEntry> Next(const Context& ctx) override {
    // A loop, not a single check, because a page can be empty and still carry a marker for the
    // next one. The first call also enters it, as page_ starts out empty.
    while (pos_ >= page_.entries.size()) {
      if (done_) return core::ErrEOF();
      VT_ASSIGN_OR_RETURN(page_, SyncResult(c_->ListBlobs(ctx, container_, opts_.prefix,
                                                          opts_.delimiter, marker_)));
      // Blobs and prefixes arrive in two lists; merge them into key order.
      std::sort(page_.entries.begin(), page_.entries.end(),
                [](const ListEntry& a, const ListEntry& b) { return a.key < b.key; });
      pos_ = 0;
      marker_ = page_.next_marker;
      // Checked once the entries of this page are used up, so the last page is still returned in
      // full before EOF.
      done_ = marker_.empty();
    }
    return page_.entries[pos_++];
  }

 private:
  std::shared_ptr<Client> c_;
  std::string container_;
  BucketListOptions opts_;
  ListPage page_;
  size_t pos_ = 0;
  std::string marker_;
  bool done_ = false;
};

class AzureDriver final : public Driver {
 public:
  AzureDriver(std::shared_ptr<Client> c, std::string container)
      : c_(std::move(c)), container_(std::move(container)) {}

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    // A negative length is let through, since GetBlob takes it as reading to the end.
    if (offset < 0) return Error(core::Sprintf("blob: invalid offset %d", offset));
    return SyncResult(c_->GetBlob(ctx, container_, key, offset, length));
  }
  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    // BlobPath leaves out an empty blob name, so the request would address the container instead.
    if (key.empty()) return Error("blob: invalid key (empty)");
    return WriteStreamPtr(std::make_unique<Writer>(c_, ctx, container_, key, opts));
  }
  // One request when the object fits in a part; else its blocks, up to max_concurrency at
  // once, then the block list. No block is sent once one has failed.
  Error Upload(const Context& ctx, const std::string& key, std::string_view data,
               const BucketWriterOptions& opts) override {
    if (key.empty()) return Error("blob: invalid key (empty)");
    const size_t part = static_cast<size_t>(std::max<int64_t>(opts.buffer_size, 1024 * 1024));
    if (data.size() <= part) {
      return SyncError(c_->PutBlob(ctx, container_, key, std::string(data), PutOpts(opts)));
    }
    // Rounds up: 2.5 MiB in parts of 1 MiB gives 3 blocks, and substr cuts the last one to 0.5
    // MiB.
    const size_t blocks = (data.size() + part - 1) / part;
    std::vector<std::string> ids(blocks);
    // IDs are fixed by position before the parallel part, so the block list keeps the data in
    // order whichever block finishes first.
    for (size_t i = 0; i < blocks; ++i) ids[i] = BlockID(i);
    Error failed = RunParts(blocks, opts.max_concurrency, [&](size_t i) {
      return SyncError(
          c_->PutBlock(ctx, container_, key, ids[i], std::string(data.substr(i * part, part))));
    });
    // Returns without committing the list, so a failed upload does not change an existing blob.
    if (failed) return failed;
    return SyncError(c_->PutBlockList(ctx, container_, key, ids, PutOpts(opts)));
  }
  Error Delete(const Context& ctx, const std::string& key) override {
    return SyncError(c_->DeleteBlob(ctx, container_, key));
  }
  // Sends no request; the first page is fetched by the first Next.
  ListIteratorPtr List(const BucketListOptions& opts) override {
    return std::make_unique<ListIter>(c_, container_, opts);
  }
  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    return SyncResult(c_->GetProperties(ctx, container_, key));
  }
  Result<std::string> SignedURL(const Context&, const std::string& key,
                                const SignedURLOptions& opts) override {
    return c_->SignedURL(container_, key, opts);
  }

 private:
  std::shared_ptr<Client> c_;
  std::string container_;
};

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

DriverPtr NewDriver(std::shared_ptr<Client> client, std::string container) {
  return std::make_shared<AzureDriver>(std::move(client), std::move(container));
}

Result<DriverPtr> OpenDriver(const DriverSettings& s) {
  // Refuses unknown parameters, so a misspelled name fails here instead of being ignored.
  for (const auto& [k, v] : s.query) {
    if (k != "account" && k != "endpoint" && k != "prefix") {
      return Error(core::Sprintf("open bucket azblob://%s: unknown query parameter %s", s.container,
                                 core::Quote(k)));
    }
  }
  if (s.container.empty()) return Error("open bucket: azblob URL without a container name");
  auto arg = [&](const char* k) {
    auto it = s.query.find(k);
    return it == s.query.end() ? std::string() : it->second;
  };
  ClientOptions o;
  o.account = arg("account");
  // The URL's account takes precedence over the environment.
  if (o.account.empty()) o.account = Env("AZURE_STORAGE_ACCOUNT");
  if (o.account.empty()) {
    return Error("open bucket: azblob needs a storage account (AZURE_STORAGE_ACCOUNT)");
  }
  // Both credentials may be set: requests then use the token, while SignedURL still signs with the
  // key.
  o.sas_token = Env("AZURE_STORAGE_SAS_TOKEN");
  o.key = Env("AZURE_STORAGE_KEY");
  if (o.sas_token.empty() && o.key.empty()) {
    return Error(
        "open bucket: azblob needs credentials (AZURE_STORAGE_KEY or AZURE_STORAGE_SAS_TOKEN)");
  }
  // Send decodes the key again for its requests; testing it here reports a bad one when the bucket
  // is opened.
  if (!o.key.empty() && !Base64Decode(o.key).ok()) {
    return Error("open bucket: AZURE_STORAGE_KEY is not base64");
  }
  o.endpoint = arg("endpoint");
  if (o.endpoint.empty()) o.endpoint = "https://" + o.account + ".blob.core.windows.net";
  // rfind with position 0 tests for a prefix.
  if (o.endpoint.rfind("http://", 0) != 0 && o.endpoint.rfind("https://", 0) != 0) {
    return Error("open bucket: azblob endpoint must be an http or https URL");
  }
  return NewDriver(std::make_shared<Client>(std::move(o)), s.container);
}

}  // namespace vt::blob::azblob
