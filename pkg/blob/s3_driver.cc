/*
 * Implements the blob store's driver on top of the S3 client. The two open functions turn a bucket
 * URL into client options, one with the default credentials, the other with those of an assumed
 * role, and both return an S3Driver. Small objects go out in one PutObject; larger ones go through
 * a multipart upload, sent in parallel by Upload or one part after another by S3Writer. An upload
 * that was begun must end in a completion or an abort, since S3 keeps its parts until then.
 */
#include "pkg/blob/s3_driver.h"

#include <cstring>
#include <optional>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/s3/client.h"
#include "pkg/blob/s3/sts.h"
#include "pkg/blob/sync_call.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"

namespace vt::blob {

namespace {

using s3::Client;
using stream::streamtypes::IOResult;

s3::PutOptions PutOpts(const BucketWriterOptions& o) {
  s3::PutOptions p;
  p.content_type = o.content_type;
  p.metadata = o.metadata;
  return p;
}

using ScopePtr = std::shared_ptr<const instrumentation::Scope>;

// Aborts a multipart upload on a context of its own, so that a caller's ended context still lets
// the stored parts go. A failed abort leaves them billed until the bucket's lifecycle rules remove
// them: it is logged with the upload ID, by which they can be found.
void AbortUpload(const std::shared_ptr<Client>& c, const ScopePtr& scope, const Context& ctx,
                 const std::string& bucket, const std::string& key, const std::string& upload_id) {
  // WithoutCancel drops the caller's cancellation and the 10 seconds put a new bound on the wait,
  // so cleanup cannot hold the caller up for long.
  auto p = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(10));
  Error err = SyncError(c->AbortMultipartUpload(p.first, bucket, key, upload_id));
  p.second();
  if (err && scope) {
    scope->Logger().Warn(ctx, "could not abort multipart upload", logging::Error(err),
                         logging::StringAttr("upload_id", upload_id),
                         logging::StringAttr("bucket", bucket), logging::StringAttr("key", key));
  }
}

// Uploads the parts (each at most part_size bytes of data) with up to `concurrency` at once. The
// first failed part ends the upload: no further part is sent, and the upload is aborted.
Error UploadParts(const std::shared_ptr<Client>& c, const ScopePtr& scope, const Context& ctx,
                  const std::string& bucket, const std::string& key, std::string_view data,
                  int64_t part_size, int64_t concurrency, const BucketWriterOptions& opts) {
  auto id = SyncResult(c->CreateMultipartUpload(ctx, bucket, key, PutOpts(opts)));
  if (!id.ok()) return id.error();
  // Rounds up: with parts of 5242880 bytes, 5242881 bytes give 2 parts, the second holding a
  // single byte.
  const size_t parts = (data.size() + part_size - 1) / part_size;
  // Sized in advance so that each part running in parallel writes only its own slot and the list
  // is in part order for the completion, whatever order the parts finish in.
  std::vector<std::string> etags(parts);
  Error err = RunParts(parts, concurrency, [&](size_t i) {
    const size_t off = i * static_cast<size_t>(part_size);
    std::string body(data.substr(off, static_cast<size_t>(part_size)));
    auto e =
        SyncResult(c->UploadPart(ctx, bucket, key, *id, static_cast<int>(i + 1), std::move(body)));
    if (!e.ok()) return e.error();
    etags[i] = *e;
    return Error();
  });
  if (!err) err = SyncError(c->CompleteMultipartUpload(ctx, bucket, key, *id, etags));
  // Covers a failed part as well as a failed completion; in both cases the parts already stored
  // would otherwise remain.
  if (err) AbortUpload(c, scope, ctx, bucket, key, *id);
  return err;
}

// Buffers what is written and starts a multipart upload only when a full part has gathered, so a
// short object needs a single request. upload_id_ is empty as long as there is no upload to
// complete or abort. The object becomes visible only through a successful Close.
class S3Writer final : public WriteCloseStream {
 public:
  S3Writer(std::shared_ptr<Client> c, ScopePtr scope, Context ctx, std::string bucket,
           std::string key, BucketWriterOptions opts)
      : c_(std::move(c)),
        scope_(std::move(scope)),
        ctx_(std::move(ctx)),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        opts_(std::move(opts)) {
    // S3 refuses parts under 5 MiB except the last one, so a smaller buffer_size is raised to
    // that.
    part_size_ = std::max<int64_t>(opts_.buffer_size, 5 * 1024 * 1024);
  }
  // Dropping the writer without Close discards the object: a begun upload is aborted and buffered
  // bytes are never sent.
  ~S3Writer() override {
    if (!closed_ && !upload_id_.empty()) Abort();
  }

  // With 5 MiB parts, a first write of 12 MiB sends two parts and leaves 2 MiB in buf_ for later
  // writes or Close. After a failed part each further write returns the same error.
  IOResult Write(const char* p, size_t len) override {
    if (closed_) return {0, Error("blob: write to a closed writer")};
    if (err_) return {0, err_};
    size_t done = 0;
    while (done < len) {
      size_t n = std::min<size_t>(len - done, static_cast<size_t>(part_size_) - buf_.size());
      buf_.append(p + done, n);
      done += n;
      if (buf_.size() == static_cast<size_t>(part_size_)) {
        if (Error e = FlushPart()) return {done, e};
      }
    }
    return {len, {}};
  }
  Error WriteByte(uint8_t b) override {
    char c = static_cast<char>(b);
    return Write(&c, 1).err;
  }
  // Finishes the object, and may be called once; closed_ is set first, so a failed Close cannot be
  // repeated either.
  Error Close() override {
    if (closed_) return Error("blob: writer already closed");
    closed_ = true;
    Error err = err_;
    // A context that ended before Close keeps the object from being published: nothing is put, and
    // a begun upload is aborted below.
    if (!err) err = ctx_.Err();
    // No part was ever full, so everything is still in buf_. This also stores an empty object when
    // nothing was written.
    if (!err && upload_id_.empty()) {
      return SyncError(c_->PutObject(ctx_, bucket_, key_, std::move(buf_), PutOpts(opts_)));
    }
    // Only the rest shorter than a part is left here. If the data was an exact multiple of the
    // part size, buf_ is empty and no empty part is sent.
    if (!err && !buf_.empty()) err = FlushPart();
    if (!err) err = SyncError(c_->CompleteMultipartUpload(ctx_, bucket_, key_, upload_id_, etags_));
    if (err && !upload_id_.empty()) Abort();
    return err;
  }

 private:
  // Sends buf_ as the next part, creating the upload on first use. A failure is kept in err_,
  // which stops later writes and makes Close abort instead of completing an object with a gap.
  Error FlushPart() {
    if (upload_id_.empty()) {
      auto id = SyncResult(c_->CreateMultipartUpload(ctx_, bucket_, key_, PutOpts(opts_)));
      if (!id.ok()) return err_ = id.error();
      upload_id_ = *id;
    }
    auto etag = SyncResult(c_->UploadPart(ctx_, bucket_, key_, upload_id_,
                                          static_cast<int>(etags_.size() + 1), std::move(buf_)));
    // A moved-from string has unspecified content; clearing it makes the buffer reliably empty for
    // the next part.
    buf_.clear();
    if (!etag.ok()) return err_ = etag.error();
    etags_.push_back(*etag);
    return {};
  }
  void Abort() {
    AbortUpload(c_, scope_, ctx_, bucket_, key_, upload_id_);
    // Forgetting the ID marks the upload as dealt with, so it is not aborted twice.
    upload_id_.clear();
  }

  std::shared_ptr<Client> c_;
  ScopePtr scope_;
  Context ctx_;
  std::string bucket_, key_;
  BucketWriterOptions opts_;
  int64_t part_size_;
  std::string buf_;
  std::string upload_id_;
  std::vector<std::string> etags_;
  Error err_;
  bool closed_ = false;
};

// Walks the listing page by page and fetches the next page only when the current one is used up.
// token_ names the page to fetch next; it is empty for the first.
class S3ListIterator final : public ListIterator {
 public:
  S3ListIterator(std::shared_ptr<Client> c, std::string bucket, BucketListOptions opts)
      : c_(std::move(c)), bucket_(std::move(bucket)), opts_(std::move(opts)) {}
  Result<ListEntry> Next(const Context& ctx) override {
    // A loop rather than a single test, because a page may hold no entries and still carry a token
    // for the next one.
    while (pos_ >= page_.entries.size()) {
      if (done_) return core::ErrEOF();
      VT_ASSIGN_OR_RETURN(page_, SyncResult(c_->ListObjectsV2(ctx, bucket_, opts_.prefix,
                                                              opts_.delimiter, token_)));
      pos_ = 0;
      // The same token would fetch the same page again, for ever.
      if (!token_.empty() && page_.next_token == token_) {
        page_ = {};
        return Error(core::Sprintf("s3: listing %s: the continuation token %s came back unchanged",
                                   core::Quote(opts_.prefix), core::Quote(token_)));
      }
      token_ = page_.next_token;
      // An empty token marks the last page. Its entries are still handed out; EOF follows once
      // pos_ has passed them.
      done_ = token_.empty();
    }
    return page_.entries[pos_++];
  }

 private:
  std::shared_ptr<Client> c_;
  std::string bucket_;
  BucketListOptions opts_;
  s3::ListPage page_;
  size_t pos_ = 0;
  std::string token_;
  bool done_ = false;
};

class S3Driver final : public Driver {
 public:
  S3Driver(std::shared_ptr<Client> c, std::string bucket, ScopePtr scope)
      : c_(std::move(c)), bucket_(std::move(bucket)), scope_(std::move(scope)) {}

  Result<ReadStreamPtr> NewRangeReader(const Context& ctx, const std::string& key, int64_t offset,
                                       int64_t length) override {
    if (offset < 0) return Error(core::Sprintf("blob: invalid offset %d", offset));
    return SyncResult(c_->GetObject(ctx, bucket_, key, offset, length));
  }
  Result<WriteStreamPtr> NewWriter(const Context& ctx, const std::string& key,
                                   const BucketWriterOptions& opts) override {
    if (key.empty()) return Error("blob: invalid key (empty)");
    return WriteStreamPtr(std::make_unique<S3Writer>(c_, scope_, ctx, bucket_, key, opts));
  }
  // Data that fits in one part, exactly 5 MiB included, goes out as a single PutObject. Beyond
  // that the parts run in parallel, with a concurrency below 1 raised to 1.
  Error Upload(const Context& ctx, const std::string& key, std::string_view data,
               const BucketWriterOptions& opts) override {
    const int64_t part = std::max<int64_t>(opts.buffer_size, 5 * 1024 * 1024);
    if (static_cast<int64_t>(data.size()) <= part) {
      return SyncError(c_->PutObject(ctx, bucket_, key, std::string(data), PutOpts(opts)));
    }
    return UploadParts(c_, scope_, ctx, bucket_, key, data, part,
                       std::max<int64_t>(1, opts.max_concurrency), opts);
  }
  Error Delete(const Context& ctx, const std::string& key) override {
    // S3 deletes missing keys silently; the store reports them as not found.
    auto head = SyncResult(c_->HeadObject(ctx, bucket_, key));
    // Any failure of the lookup, not just a missing key, ends the call before anything is deleted.
    if (!head.ok()) return head.error();
    return SyncError(c_->DeleteObject(ctx, bucket_, key));
  }
  ListIteratorPtr List(const BucketListOptions& opts) override {
    return std::make_unique<S3ListIterator>(c_, bucket_, opts);
  }
  Result<ObjectAttributes> Attributes(const Context& ctx, const std::string& key) override {
    return SyncResult(c_->HeadObject(ctx, bucket_, key));
  }
  Result<std::string> SignedURL(const Context& ctx, const std::string& key,
                                const SignedURLOptions& opts) override {
    return SyncResult(c_->Presign(ctx, bucket_, key, opts));
  }

 private:
  std::shared_ptr<Client> c_;
  std::string bucket_;
  ScopePtr scope_;
};

}  // namespace

Result<DriverPtr> OpenS3Driver(const Context&, const BucketURL& u, ScopePtr scope) {
  static const char* kKnown[] = {"region", "endpoint", "s3ForcePathStyle",
                                 "awssdk", "prefix",   "disableSSL"};
  // An unknown parameter is an error instead of being ignored, so a misspelt option shows up when
  // the bucket is opened.
  for (const auto& [k, v] : u.query) {
    bool known = false;
    for (const char* n : kKnown) known = known || k == n;
    if (!known) {
      return Error(
          core::Sprintf("open bucket %s: unknown query parameter %s", u.String(), core::Quote(k)));
    }
  }
  if (u.host.empty()) return Error("open bucket: s3 URL without a bucket name");
  auto http = xhttp::NewDefaultClient();
  VT_ASSIGN_OR_RETURN(s3::AWSConfig cfg, s3::LoadDefaultConfig(u.First("region"), http));
  s3::ClientOptions o;
  o.region = cfg.region;
  o.credentials = cfg.credentials;
  o.http = http;
  o.endpoint = u.First("endpoint");
  // A parameter that is absent or cannot be parsed as a boolean counts as false.
  auto truthy = [&](const char* k) {
    if (!u.Has(k)) return false;
    auto b = core::ParseBool(u.First(k));
    return b.ok() && *b;
  };
  if (!o.endpoint.empty() && o.endpoint.find("://") == std::string::npos) {
    o.endpoint = (truthy("disableSSL") ? "http://" : "https://") + o.endpoint;
  }
  o.path_style = truthy("s3ForcePathStyle");
  return DriverPtr(
      std::make_shared<S3Driver>(std::make_shared<Client>(std::move(o)), u.host, std::move(scope)));
}

Result<DriverPtr> OpenS3DriverWithAssumeRole(const Context&, const BucketURL& u,
                                             const std::string& role_arn,
                                             const std::string& duration_minutes,
                                             std::shared_ptr<const instrumentation::Scope> scope) {
  // No client is passed in; the assume-role provider creates one for its STS calls if the
  // configuration has none.
  auto cfg = s3::LoadDefaultConfig(u.First("region"), nullptr);
  if (!cfg.ok()) return core::Errorf("error loading AWS v2 default config: %w", cfg.error());
  // A malformed duration fails here, but the role itself is not assumed yet: STS is first asked
  // when credentials are retrieved.
  auto enriched = s3::EnrichConfigWithAssumeRole(*cfg, scope, role_arn, duration_minutes);
  if (!enriched.ok()) return core::Errorf("error preparing configuration: %w", enriched.error());
  if (u.host.empty()) {
    return core::Errorf("error opening bucket v2 with S3 blob: %w",
                        Error("s3 URL without a bucket name"));
  }
  s3::ClientOptions o;
  o.region = enriched->region;
  // Like any AWS client, keep the role's credentials until shortly before they expire.
  o.credentials = s3::NewCachingProvider(enriched->credentials);
  o.http = enriched->http;
  return DriverPtr(
      std::make_shared<S3Driver>(std::make_shared<Client>(std::move(o)), u.host, scope));
}

}  // namespace vt::blob
