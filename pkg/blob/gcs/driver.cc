/*
 * Adapts the asynchronous Client to the Driver interface for one bucket, using SyncResult and
 * SyncError to turn the client's tasks into plain results. Streamed uploads gather in a Writer
 * until Close, and listings are walked page by page by a ListIter. Both share ownership of the
 * client, so they can outlive the driver that made them. OpenDriver builds the client from URL
 * settings and a key file, then hands it to NewDriver.
 */
#include "pkg/blob/gcs/driver.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/blob/sync_call.h"
#include "pkg/core/sprintf.h"

namespace vt::blob::gcs {

namespace {

using stream::streamtypes::IOResult;

// Collects the object and uploads it in one request on Close.
class Writer final : public WriteCloseStream {
 public:
  Writer(std::shared_ptr<Client> c, Context ctx, std::string bucket, std::string name,
         BucketWriterOptions opts)
      : c_(std::move(c)),
        ctx_(std::move(ctx)),
        bucket_(std::move(bucket)),
        name_(std::move(name)),
        opts_(std::move(opts)) {}
  // Only buffers, so the whole object stays in memory and failures of the service first show up in
  // Close.
  IOResult Write(const char* p, size_t len) override {
    if (closed_) return {0, Error("blob: write to a closed writer")};
    buf_.append(p, len);
    return {len, {}};
  }
  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    return Write(&c, 1).err;
  }
  // closed_ is set before the upload and the buffer is moved out, so a failed Close cannot be
  // repeated; the object has to be written again with a new writer.
  Error Close() override {
    if (closed_) return Error("blob: writer already closed");
    closed_ = true;
    // A cancelled context drops the object. Destroying the writer without Close uploads nothing
    // either.
    if (Error e = ctx_.Err()) return e;
    return SyncError(
        c_->Insert(ctx_, bucket_, name_, std::move(buf_), {opts_.content_type, opts_.metadata}));
  }

 private:
  std::shared_ptr<Client> c_;
  Context ctx_;
  std::string bucket_, name_;
  BucketWriterOptions opts_;
  std::string buf_;
  bool closed_ = false;
};

// Holds one page at a time: pos_ is the next entry in page_, token_ names the page to fetch next,
// and done_ says that no page follows.
class ListIter final : public ListIterator {
 public:
  ListIter(std::shared_ptr<Client> c, std::string bucket, BucketListOptions opts)
      : c_(std::move(c)), bucket_(std::move(bucket)), opts_(std::move(opts)) {}
  Result<ListEntry> Next(const Context& ctx) override {
    // A loop, not a single test, because a page can be empty and still carry a token for the next
    // one.
    while (pos_ >= page_.entries.size()) {
      // Checked only once the page is used up, so the last page's entries are handed out before
      // EOF. Later calls get EOF again.
      if (done_) return core::ErrEOF();
      VT_ASSIGN_OR_RETURN(
          page_, SyncResult(c_->List(ctx, bucket_, opts_.prefix, opts_.delimiter, token_)));
      pos_ = 0;
      // The same token would fetch the same page again, for ever.
      if (!token_.empty() && page_.next_token == token_) {
        // With the page emptied, the repeated entries are not handed out, and a further call to
        // Next asks for the page again.
        page_ = {};
        return Error(core::Sprintf("gcs: listing %s: the page token %s came back unchanged",
                                   core::Quote(opts_.prefix), core::Quote(token_)));
      }
      token_ = page_.next_token;
      // After pages with tokens "x" and "", done_ turns true at the second, and the following
      // fetch is replaced by EOF.
      done_ = token_.empty();
    }
    return page_.entries[pos_++];
  }

 private:
  std::shared_ptr<Client> c_;
  std::string bucket_;
  BucketListOptions opts_;
  ListPage page_;
  size_t pos_ = 0;
  std::string token_;
  bool done_ = false;
};

class GCSDriver final : public Driver {
 public:
  GCSDriver(std::shared_ptr<Client> c, std::string bucket)
      : c_(std::move(c)), bucket_(std::move(bucket)) {}

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    // Refused before a request is made. A negative length is passed on, since it stands for the
    // rest of the object.
    if (offset < 0) return Error(core::Sprintf("blob: invalid offset %d", offset));
    return SyncResult(c_->Read(ctx, bucket_, key, offset, length));
  }
  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    if (key.empty()) return Error("blob: invalid key (empty)");
    return WriteStreamPtr(std::make_unique<Writer>(c_, ctx, bucket_, key, opts));
  }
  Error Upload(const Context& ctx, const std::string& key, std::string_view data,
               const BucketWriterOptions& opts) override {
    if (key.empty()) return Error("blob: invalid key (empty)");
    // The view is copied into a string because Insert owns its body.
    return SyncError(
        c_->Insert(ctx, bucket_, key, std::string(data), {opts.content_type, opts.metadata}));
  }
  Error Delete(const Context& ctx, const std::string& key) override {
    return SyncError(c_->Delete(ctx, bucket_, key));
  }
  ListIteratorPtr List(const BucketListOptions& opts) override {
    return std::make_unique<ListIter>(c_, bucket_, opts);
  }
  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    return SyncResult(c_->Get(ctx, bucket_, key));
  }
  // The context goes unused: signing is local work without a request.
  Result<std::string> SignedURL(const Context&, const std::string& key,
                                const SignedURLOptions& opts) override {
    return c_->SignedURL(bucket_, key, opts);
  }

 private:
  std::shared_ptr<Client> c_;
  std::string bucket_;
};

}  // namespace

DriverPtr NewDriver(std::shared_ptr<Client> client, std::string bucket) {
  return std::make_shared<GCSDriver>(std::move(client), std::move(bucket));
}

// Unknown parameters are errors, so a misspelt "endpoint" fails here instead of quietly reaching
// the default host.
Result<DriverPtr> OpenDriver(const DriverSettings& s) {
  for (const auto& [k, v] : s.query) {
    if (k != "endpoint" && k != "prefix") {
      return Error(core::Sprintf("open bucket gs://%s: unknown query parameter %s", s.bucket,
                                 core::Quote(k)));
    }
  }
  if (s.bucket.empty()) return Error("open bucket: gs URL without a bucket name");
  const char* path = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
  // An empty variable counts as unset.
  if (!path || !*path) {
    return Error(
        "open bucket: gs needs a service account key file (GOOGLE_APPLICATION_CREDENTIALS)");
  }
  std::ifstream in(path);
  if (!in) return Error(core::Sprintf("open bucket: cannot read %s", path));
  std::stringstream ss;
  ss << in.rdbuf();
  VT_ASSIGN_OR_RETURN(ServiceAccount sa, ParseServiceAccount(ss.str()));
  ClientOptions o;
  o.account = std::move(sa);
  auto it = s.query.find("endpoint");
  if (it != s.query.end() && !it->second.empty()) {
    // The scheme is required because the client puts the endpoint straight in front of its paths
    // and SignedURL splits it at "://". An empty value keeps the default endpoint.
    if (it->second.rfind("http://", 0) != 0 && it->second.rfind("https://", 0) != 0) {
      return Error("open bucket: gs endpoint must be an http or https URL");
    }
    o.endpoint = it->second;
  }
  return NewDriver(std::make_shared<Client>(std::move(o)), s.bucket);
}

}  // namespace vt::blob::gcs
