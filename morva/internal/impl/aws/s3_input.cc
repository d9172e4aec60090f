#include "morva/internal/impl/aws/s3_input.h"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/replay.h"
#include "morva/public/service/scanner.h"
#include "pkg/blob/s3/client.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/xsync/semaphore.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
namespace s3 = vt::blob::s3;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

constexpr int kListPageKeys = 100;

struct S3InputConfig {
  std::string bucket;
  std::string prefix;
  bool forcePathStyleURLs = false;
  bool deleteObjects = false;
  std::string sqsURL;
  Session session;
};

// One object to read and the acknowledgement that settles its source.
struct ObjectTarget {
  std::string key;
  std::string bucket;
  svc::AckFunc ack;
};

Task<Error> DeleteAfterDelivery(std::shared_ptr<s3::Client> client, bool del, std::string bucket,
                                std::string key, Context ctx, Error outcome) {
  if (!del || outcome) co_return Error();
  co_return co_await client->DeleteObject(ctx, bucket, key);
}

// The acknowledgement of a listed object: the object is deleted only after its messages were
// delivered, and only with delete_objects.
svc::AckFunc DeleteObjectAck(std::shared_ptr<s3::Client> client, bool del, std::string bucket,
                             std::string key) {
  return [client, del, bucket, key](Context ctx, Error outcome) {
    return DeleteAfterDelivery(client, del, bucket, key, std::move(ctx), std::move(outcome));
  };
}

// Walks the keys of one bucket page by page, each page starting after the last key of the
// previous one; the listing ends after a page with no object.
class ListingReader {
 public:
  ListingReader(std::shared_ptr<s3::Client> client, const S3InputConfig& c)
      : client_(std::move(client)), bucket_(c.bucket), prefix_(c.prefix), del_(c.deleteObjects) {}

  Task<Error> ListPage(Context ctx) {
    Result<s3::ListPage> page = co_await client_->ListObjectsV2(
        ctx, bucket_, prefix_, "", "", kListPageKeys, startAfter_.value_or(""));
    if (!page.ok()) co_return Errorf("failed to list objects: %v", page.error());
    std::string last;
    for (const vt::blob::ListEntry& e : page->entries) {
      if (e.is_dir) continue;
      pending_.push_back(
          ObjectTarget{e.key, bucket_, DeleteObjectAck(client_, del_, bucket_, e.key)});
      last = e.key;
    }
    if (!last.empty()) startAfter_ = last;
    co_return Error();
  }

  // The next target, or ErrEOF once the listing is exhausted.
  Task<Result<ObjectTarget>> Pop(Context ctx) {
    if (pending_.empty() && startAfter_) {
      Error err = co_await ListPage(ctx);
      if (err) co_return err;
    }
    if (pending_.empty()) co_return vt::core::ErrEOF();
    ObjectTarget t = std::move(pending_.front());
    pending_.pop_front();
    co_return t;
  }

 private:
  std::shared_ptr<s3::Client> client_;
  const std::string bucket_, prefix_;
  const bool del_;
  std::deque<ObjectTarget> pending_;
  std::optional<std::string> startAfter_;
};

// An object body read in pieces on the network pool.
class ObjectBody final : public svc::ReadCloser {
 public:
  explicit ObjectBody(vt::blob::ReadStreamPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(char* buf, size_t n) override {
    vt::stream::streamtypes::ReadCloseStream* s = s_.get();
    auto read = [s, buf, n] { return s->Read(buf, n); };
    vt::stream::streamtypes::IOResult r = co_await vt::core::RunBlockingIO(std::move(read));
    if (r.n > 0) co_return r.n;
    if (!r.err || vt::core::Is(r.err, vt::core::ErrEOF())) co_return size_t{0};
    co_return r.err;
  }
  Task<Error> Close() override { co_return s_->Close(); }

 private:
  vt::blob::ReadStreamPtr s_;
};

struct PendingObject {
  ObjectTarget target;
  vt::blob::ObjectAttributes attrs;
  int64_t extracted = 0;
  std::optional<svc::OwnedScanner> scanner;
};

class S3Reader final : public svc::BatchInput {
 public:
  S3Reader(S3InputConfig c, svc::OwnedScannerCreator scanners, svc::Logger log)
      : c_(std::move(c)), scanners_(std::move(scanners)), log_(std::move(log)) {}

  Task<Error> Connect(Context ctx) override {
    Error locked = co_await mu_.Acquire(ctx, 1);
    if (locked) co_return locked;
    Error err = co_await ConnectLocked(ctx);
    mu_.Release(1);
    co_return err;
  }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    Error locked = co_await mu_.Acquire(ctx, 1);
    if (locked) co_return locked;
    Result<svc::BatchReadResult> r = co_await ReadLocked(ctx);
    mu_.Release(1);
    if (!r.ok() && vt::core::Is(r.error(), vt::core::ErrEOF())) co_return svc::ErrEndOfInput();
    co_return r;
  }

  Task<Error> Close(Context ctx) override {
    Error locked = co_await mu_.Acquire(Context::Background(), 1);
    (void)locked;
    Error err;
    if (object_) {
      err = co_await object_->scanner->Close(ctx);
      object_.reset();
    }
    mu_.Release(1);
    co_return err;
  }

 private:
  Task<Error> ConnectLocked(Context ctx) {
    if (client_) co_return Error();
    std::shared_ptr<s3::Client> client = NewS3Client(c_.session, c_.forcePathStyleURLs);
    auto listing = std::make_unique<ListingReader>(client, c_);
    Error err = co_await listing->ListPage(ctx);
    if (err) co_return err;
    client_ = std::move(client);
    listing_ = std::move(listing);
    co_return Error();
  }

  Task<Error> NextObject(Context ctx) {
    if (object_) co_return Error();
    Result<ObjectTarget> t = co_await listing_->Pop(ctx);
    if (!t.ok()) co_return t.error();
    Result<vt::blob::ObjectAttributes> attrs = co_await client_->HeadObject(ctx, t->bucket, t->key);
    Result<vt::blob::ReadStreamPtr> body;
    if (attrs.ok()) body = co_await client_->GetObject(ctx, t->bucket, t->key, 0, -1);
    Error failed = !attrs.ok() ? attrs.error() : (!body.ok() ? body.error() : Error());
    if (failed) {
      Error acked = co_await t->ack(ctx, failed);
      (void)acked;
      co_return failed;
    }
    svc::ScannerSourceDetails details = svc::NewScannerSourceDetails();
    details.SetName(t->key);
    Result<svc::OwnedScanner> scanner =
        scanners_.Create(std::make_unique<ObjectBody>(std::move(*body)), t->ack, &details);
    if (!scanner.ok()) {
      Error err = scanner.error();
      if (vt::core::Is(err, svc::ErrEndOfInput()) || vt::core::Is(err, vt::core::ErrEOF())) {
        err = Errorf("encountered an empty file for key '%v'", t->key);
      }
      Error acked = co_await t->ack(ctx, err);
      (void)acked;
      co_return err;
    }
    object_.emplace();
    object_->target = std::move(*t);
    object_->attrs = std::move(*attrs);
    object_->scanner.emplace(std::move(*scanner));
    co_return Error();
  }

  void SetMeta(svc::MessageBatch& b) const {
    const ObjectTarget& t = object_->target;
    const vt::blob::ObjectAttributes& a = object_->attrs;
    for (svc::Message& m : b) {
      m.MetaSetMut("s3_key", svc::Value::String(t.key));
      m.MetaSetMut("s3_bucket", svc::Value::String(t.bucket));
      if (a.mod_time != vt::core::WallTime{}) {
        m.MetaSetMut("s3_last_modified",
                     svc::Value::String(vt::core::FormatRFC3339Nano(a.mod_time)));
        m.MetaSetMut("s3_last_modified_unix",
                     svc::Value::Int(std::chrono::duration_cast<std::chrono::seconds>(
                                         a.mod_time.time_since_epoch())
                                         .count()));
      }
      if (!a.content_type.empty()) {
        m.MetaSetMut("s3_content_type", svc::Value::String(a.content_type));
      }
      if (!a.content_encoding.empty()) {
        m.MetaSetMut("s3_content_encoding", svc::Value::String(a.content_encoding));
      }
      for (const auto& [k, v] : a.metadata) m.MetaSetMut(k, svc::Value::String(v));
    }
  }

  Task<Result<svc::BatchReadResult>> ReadLocked(Context ctx) {
    if (!client_) co_return svc::ErrNotConnected();
    for (;;) {
      Error err = co_await NextObject(ctx);
      if (err) co_return err;
      Result<svc::BatchReadResult> r = co_await object_->scanner->NextBatch(ctx);
      if (r.ok()) {
        object_->extracted++;
        SetMeta(r->batch);
        co_return r;
      }
      const bool ended = vt::core::Is(r.error(), svc::ErrEndOfInput()) ||
                         vt::core::Is(r.error(), vt::core::ErrEOF());
      std::optional<PendingObject> done = std::move(object_);
      object_.reset();
      if (!ended) co_return r.error();
      Error closed = co_await done->scanner->Close(ctx);
      if (closed) log_.Warnf("Failed to close bucket object scanner cleanly: %v", closed);
      if (done->extracted == 0) {
        log_.Debugf("Extracted zero messages from key %v", done->target.key);
      }
    }
  }

  const S3InputConfig c_;
  const svc::OwnedScannerCreator scanners_;
  const svc::Logger log_;
  vt::xsync::LocalSemaphore mu_{1};  // one read, connect or close at a time
  std::shared_ptr<s3::Client> client_;
  std::unique_ptr<ListingReader> listing_;
  std::optional<PendingObject> object_;
};

Result<S3InputConfig> S3InputConfigFromParsed(const svc::ParsedConfig& conf) {
  S3InputConfig c;
  VT_ASSIGN_OR_RETURN(c.bucket, conf.FieldString({"bucket"}));
  VT_ASSIGN_OR_RETURN(c.prefix, conf.FieldString({"prefix"}));
  VT_ASSIGN_OR_RETURN(c.forcePathStyleURLs, conf.FieldBool({"force_path_style_urls"}));
  VT_ASSIGN_OR_RETURN(c.deleteObjects, conf.FieldBool({"delete_objects"}));
  if (conf.Contains({"sqs", "url"})) {
    VT_ASSIGN_OR_RETURN(c.sqsURL, conf.FieldString({"sqs", "url"}));
  }
  if (c.bucket.empty() && c.sqsURL.empty()) {
    return Error("either a bucket or an sqs.url must be specified");
  }
  if (!c.prefix.empty() && !c.sqsURL.empty()) {
    return Error("cannot specify both a prefix and sqs.url");
  }
  if (!c.sqsURL.empty()) {
    return Error("reading objects through SQS notifications is not supported by this build");
  }
  VT_ASSIGN_OR_RETURN(c.session, GetSession(conf));
  return c;
}

}  // namespace

svc::ConfigSpec s3InputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Services", "AWS"})
      .Summary("Downloads objects within an Amazon S3 bucket, optionally filtered by a prefix.")
      .Description(
          "The bucket is listed page by page and every object is read with the configured "
          "scanner; the input ends once the listing is exhausted. Each message carries the "
          "metadata `s3_key`, `s3_bucket`, `s3_last_modified`, `s3_last_modified_unix`, "
          "`s3_content_type`, `s3_content_encoding` and the object's user metadata. With "
          "`delete_objects`, an object is deleted only once its messages were delivered.")
      .Field(svc::NewStringField("bucket").Description("The bucket to consume from.").Default(""))
      .Field(svc::NewStringField("prefix")
                 .Description("An optional path prefix; only keys that begin with it are read.")
                 .Default(""))
      .Fields(config::SessionFields())
      .Field(svc::NewBoolField("force_path_style_urls")
                 .Description("Forces the client API to use path style URLs for downloading "
                              "keys, which is often required when connecting to custom "
                              "endpoints.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewBoolField("delete_objects")
                 .Description("Whether to delete downloaded objects from the bucket once they "
                              "are processed.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewScannerField("scanner")
                 .Description("The scanner by which the stream of bytes of an object is cut into "
                              "messages.")
                 .DefaultJSON("{\"to_the_end\":{}}"))
      .Field(svc::NewObjectField(
                 "sqs",
                 {
                     svc::NewStringField("url")
                         .Description("An SQS queue of S3 event notifications to read object "
                                      "keys from.")
                         .Default(""),
                 })
                 .Description("Reading objects named by notifications of an SQS queue; not "
                              "supported by this build.")
                 .Optional());
}

Error RegisterS3Input(svc::Environment& env) {
  return env.RegisterBatchInput(
      "aws_s3", s3InputSpec(),
      [](const svc::ParsedConfig& conf,
         svc::Resources res) -> Result<std::shared_ptr<svc::BatchInput>> {
        VT_ASSIGN_OR_RETURN(S3InputConfig c, S3InputConfigFromParsed(conf));
        VT_ASSIGN_OR_RETURN(svc::OwnedScannerCreator scanners,
                            svc::FieldScanner(conf, {"scanner"}));
        std::shared_ptr<svc::BatchInput> in =
            std::make_shared<S3Reader>(std::move(c), std::move(scanners), res.GetLogger());
        return svc::AutoRetryNacksBatched(std::move(in));
      });
}

}  // namespace morva::impl::aws
