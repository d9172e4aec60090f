/*
 * Turns each message of a batch into one S3 object. RegisterS3Output installs a factory that
 * parses the configuration and hands it to an S3Writer, whose Connect must run before WriteBatch
 * because that is where the client is made. WriteBatch binds the interpolated fields once per
 * batch, then has WriteOne check a message and build its request options before Upload sends
 * anything. Upload picks a single PUT or a multipart upload, whose PartWorker coroutines share one
 * PartRun. Errors travel back up the same path and are collected per message, so one bad message
 * does not stop the rest.
 */
#include "morva/internal/impl/aws/s3_output.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/metadata.h"
#include "pkg/blob/s3/client.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
namespace s3 = vt::blob::s3;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Serves as both the part size and the largest body sent with a single PUT. S3 rejects parts below
// 5 MiB unless they are the last one, so this cannot be lowered.
constexpr size_t kPartBytes = size_t{5} << 20;
constexpr int kPartConcurrency = 5;
constexpr size_t kMaxParts = 10000;

struct TagPair {
  std::string key;
  svc::InterpolatedString value;
};

// Settings as parsed, fixed for the writer's lifetime. An unset optional means the field was
// absent or empty; an empty kmsKeyID or serverSideEncryption likewise means that its header is
// left out.
struct S3OutputConfig {
  std::string bucket;
  std::optional<svc::InterpolatedString> path, contentType, contentEncoding, cacheControl,
      contentDisposition, contentLanguage, websiteRedirectLocation, storageClass;
  std::vector<TagPair> tags;  // sorted by key
  svc::MetadataExcludeFilter metadata;
  vt::core::Duration timeout{};
  std::string kmsKeyID;
  std::string serverSideEncryption;
  bool usePathStyle = false;
  Session session;
};

// Guards values that end up in request headers: a CR or LF inside one would end the header early
// and let the rest be read as another header.
bool HasLineBreak(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

// Accepts names usable as an HTTP header name: not empty, and free of control characters, spaces,
// separators and non-ASCII bytes. "my-key" passes, while "my key" and "a:b" fail. The loop
// variable is unsigned so that bytes from 0x80 up compare as large values and not as negative
// ones.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Checks only for the high bit, so control characters pass; callers that care about line breaks
// also need HasLineBreak. An empty value passes.
bool IsASCII(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 128; });
}

// The state the part uploads of one object share.
struct PartRun {
  std::shared_ptr<s3::Client> client;
  Context ctx;
  std::string bucket, key, uploadID;
  // Not changed once the workers start, which is why they may slice it without taking mu.
  std::string body;
  size_t parts = 0;
  // Slot i belongs to part number i + 1. Sized before the workers start, so storing an ETag does
  // not reallocate, and the list is in part order whatever order the uploads finish in.
  std::vector<std::string> etags;
  std::mutex mu;
  size_t next = 0;  // guarded by mu
  Error err;        // guarded by mu
  // Workers that have not finished yet. It has to hold the full count before the first worker is
  // spawned; otherwise an early finisher could reach zero and set done while others are still to
  // come.
  int running = 0;  // guarded by mu
  vt::core::Event done;
};

// Claims one part index after another until none are left or some part has failed, then signs off;
// the last worker out wakes Upload. The worker holds its own reference to the run, so the shared
// state outlives whichever side finishes first.
Task<void> PartWorker(std::shared_ptr<PartRun> run) {
  for (;;) {
    size_t i = 0;
    {
      std::lock_guard<std::mutex> l(run->mu);
      // A failure stops further parts from being claimed, but uploads already under way in other
      // workers are left to finish.
      if (run->err || run->next >= run->parts) break;
      i = run->next++;
    }
    // Copies the slice, so besides the whole body up to five parts are in memory at once. For the
    // last part substr stops at the end of the body: in a 12 MiB body, i = 2 starts at 10 MiB and
    // yields 2 MiB.
    std::string part = run->body.substr(i * kPartBytes, kPartBytes);
    // The lock is not held across this await; holding it would make the workers take turns and
    // could block a thread on a suspended coroutine. Part numbers start at 1, hence i + 1.
    Result<std::string> etag = co_await run->client->UploadPart(
        run->ctx, run->bucket, run->key, run->uploadID, static_cast<int>(i + 1), std::move(part));
    std::lock_guard<std::mutex> l(run->mu);
    if (etag.ok()) {
      run->etags[i] = *etag;
    } else if (!run->err) {
      // Keeps the first error only; later ones are often just consequences of the same cause.
      run->err = etag.error();
    }
  }
  bool last = false;
  {
    std::lock_guard<std::mutex> l(run->mu);
    last = --run->running == 0;
  }
  // Set after the lock is released, so the woken coroutine does not run into a mutex still held
  // here.
  if (last) run->done.Set();
}

// One object: a single PUT up to one part's size, a multipart upload above it. The abort of a
// failed multipart upload is allowed abortTimeout.
Task<Error> Upload(std::shared_ptr<s3::Client> client, Context ctx, std::string bucket,
                   std::string key, std::string body, s3::PutOptions opts,
                   vt::core::Duration abortTimeout) {
  // An empty body and one of exactly 5 MiB both take this path, so the code below deals with at
  // least two parts.
  if (body.size() <= kPartBytes) {
    co_return co_await client->PutObject(ctx, bucket, key, std::move(body), std::move(opts));
  }
  auto run = std::make_shared<PartRun>();
  // Rounds up: 12 MiB gives 3 parts of 5, 5 and 2 MiB, and one byte over 5 MiB gives 2 parts.
  run->parts = (body.size() + kPartBytes - 1) / kPartBytes;
  // Checked before the upload is created, so an oversized body leaves nothing on the server to
  // abort.
  if (run->parts > kMaxParts) {
    co_return Errorf("object %q of %d bytes needs more than %d parts", key, body.size(), kMaxParts);
  }
  // The options go with this call and not with the parts: S3 takes an object's headers and
  // metadata when the multipart upload is created. If it fails there is no upload ID, so returning
  // without an abort is correct.
  Result<std::string> id = co_await client->CreateMultipartUpload(ctx, bucket, key, opts);
  if (!id.ok()) co_return id.error();
  run->client = client;
  run->ctx = ctx;
  run->bucket = bucket;
  run->key = key;
  run->uploadID = *id;
  run->body = std::move(body);
  run->etags.resize(run->parts);
  // No more workers than parts: a 12 MiB body gets 3, a 100 MiB body with 20 parts gets 5.
  const int workers = static_cast<int>(std::min<size_t>(kPartConcurrency, run->parts));
  run->running = workers;
  for (int w = 0; w < workers; ++w) vt::core::Spawn(PartWorker(run));
  // Waits for every worker, even after a failure. That makes it possible to read err and etags
  // below without the lock, and means no part upload of this run is still in flight when the abort
  // is sent.
  co_await vt::core::WaitEvent(run->done);
  Error err = run->err;
  if (!err) {
    err = co_await client->CompleteMultipartUpload(ctx, bucket, key, *id, run->etags);
  }
  if (err) {
    // The parts of a failed upload are removed, even when the batch's time ran out; the abort
    // has a deadline of its own, so that a server that does not answer it cannot hold the write.
    std::pair<Context, vt::core::CancelFunc> aborting =
        vt::core::WithTimeout(Context::Background(), abortTimeout);
    // The outcome is dropped so that the caller gets the error that made the upload fail, not one
    // from the cleanup.
    Error aborted = co_await client->AbortMultipartUpload(aborting.first, bucket, key, *id);
    aborting.second();
    (void)aborted;
  }
  co_return err;
}

// Writes may overlap, so the client pointer is the only mutable member and is guarded by mu_;
// everything else a write needs is constant or local to the call.
class S3Writer final : public svc::BatchOutput {
 public:
  explicit S3Writer(S3OutputConfig c) : c_(std::move(c)) {}

  Task<Error> Connect(Context) override {
    std::lock_guard<std::mutex> l(mu_);
    // A repeated Connect keeps the existing client.
    if (client_) co_return Error();
    client_ = NewS3Client(c_.session, c_.usePathStyle);
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    std::shared_ptr<s3::Client> client;
    {
      // Copies the pointer and lets go of the lock before any await, so concurrent batches do not
      // wait for each other's uploads.
      std::lock_guard<std::mutex> l(mu_);
      client = client_;
    }
    if (!client) co_return svc::ErrNotConnected();
    // One deadline covers the whole batch, not each message. Messages are written one after
    // another, so a slow upload leaves less time for those behind it.
    std::pair<Context, vt::core::CancelFunc> limited = vt::core::WithTimeout(ctx, c_.timeout);
    std::optional<svc::BatchError> failed;
    Error single;
    // The executors are tied to b, which lives in this coroutine's frame until the last WriteOne
    // has been awaited.
    const BoundFields fields = Bind(b);
    for (size_t i = 0; i < b.size(); ++i) {
      Error err = co_await WriteOne(client, limited.first, b, fields, static_cast<int64_t>(i));
      if (!err) continue;
      // A lost connection concerns the batch as a whole, so it is returned as it is, at once, and
      // without per-message results.
      if (vt::core::Is(err, svc::ErrNotConnected())) {
        limited.second();
        co_return err;
      }
      single = err;
      // Created at the first failure only, so a batch without failures, or an empty one, returns
      // success below.
      if (!failed) failed.emplace(b, err);
      failed->Failed(static_cast<int64_t>(i), err);
    }
    limited.second();
    if (!failed) co_return Error();
    // With a single message there is nothing to tell apart, so its own error is returned without
    // the batch wrapper.
    if (b.size() == 1) co_return single;
    co_return failed->ToError();
  }

  // Leaves client_ in place; the client is released with the last shared pointer to it, so a write
  // still running keeps its copy.
  Task<Error> Close(Context) override { co_return Error(); }

 private:
  using Bound = std::optional<svc::MessageBatchInterpolationExecutor>;
  // The configured fields bound to one batch, each evaluated in place per message.
  struct BoundFields {
    Bound path, contentType, contentEncoding, cacheControl, contentDisposition, contentLanguage,
        websiteRedirectLocation, storageClass;
    std::vector<svc::MessageBatchInterpolationExecutor> tags;  // in the order of c_.tags
  };

  // Unset fields stay unset in the result, which Interp later reads as an empty string. The tag
  // executors are pushed in the order of c_.tags because WriteOne pairs the two vectors by index.
  BoundFields Bind(const svc::MessageBatch& b) const {
    auto bind = [&b](const std::optional<svc::InterpolatedString>& s) {
      Bound out;
      if (s) out.emplace(b.InterpolationExecutor(*s));
      return out;
    };
    BoundFields f{bind(c_.path),
                  bind(c_.contentType),
                  bind(c_.contentEncoding),
                  bind(c_.cacheControl),
                  bind(c_.contentDisposition),
                  bind(c_.contentLanguage),
                  bind(c_.websiteRedirectLocation),
                  bind(c_.storageClass),
                  {}};
    f.tags.reserve(c_.tags.size());
    for (const TagPair& t : c_.tags) f.tags.push_back(b.InterpolationExecutor(t.value));
    return f;
  }

  // Evaluates a field for message i. An unset field gives "", which callers treat as "do not
  // send"; a failed evaluation is wrapped with the field's label, as in "key interpolation: ...".
  static Result<std::string> Interp(const Bound& s, int64_t i, std::string_view what) {
    if (!s) return std::string();
    Result<std::string> v = s->TryString(i);
    if (!v.ok()) return Errorf("%s interpolation: %w", what, v.error());
    return v;
  }

  // Every check and interpolation comes before the Upload call at the end, so a message that fails
  // one of them sends no request. The reference parameters must outlive the coroutine, which holds
  // because WriteBatch awaits it directly.
  Task<Error> WriteOne(std::shared_ptr<s3::Client> client, Context ctx, const svc::MessageBatch& b,
                       const BoundFields& fields, int64_t i) {
    const svc::Message& m = b[static_cast<size_t>(i)];
    s3::PutOptions opts;
    // Metadata keys become part of header names and values become header values, hence the
    // stricter test on the key. A violation fails the message; the entry is not silently skipped.
    Error metaErr = c_.metadata.Walk(m, [&](std::string_view k, const std::string& v) -> Error {
      if (!IsToken(k) || !IsASCII(v) || HasLineBreak(v)) {
        return Errorf(
            "metadata %q cannot be sent as object metadata: S3 metadata keys must be "
            "header names and values US-ASCII without line breaks",
            std::string(k));
      }
      opts.metadata[std::string(k)] = v;
      return Error();
    });
    if (metaErr) co_return metaErr;
    // Headers that share one rule: interpolate, skip if empty, reject line breaks. The what text
    // appears in error messages, name goes on the wire. Content type and storage class are handled
    // separately below.
    struct Header {
      const Bound* field;
      const char* what;
      const char* name;
    };
    const Header headers[] = {
        {&fields.contentEncoding, "content encoding", "Content-Encoding"},
        {&fields.cacheControl, "cache control", "Cache-Control"},
        {&fields.contentDisposition, "content disposition", "Content-Disposition"},
        {&fields.contentLanguage, "content language", "Content-Language"},
        {&fields.websiteRedirectLocation, "website redirect location",
         "X-Amz-Website-Redirect-Location"},
    };
    for (const Header& h : headers) {
      Result<std::string> v = Interp(*h.field, i, h.what);
      if (!v.ok()) co_return v.error();
      if (v->empty()) continue;
      if (HasLineBreak(*v)) co_return Errorf("%s holds a line break", h.what);
      opts.headers.Set(h.name, *v);
    }
    Result<std::string> key = Interp(fields.path, i, "key");
    if (!key.ok()) co_return key.error();
    // Parsing guarantees that a path is configured, but its interpolated result can still be empty
    // or otherwise unusable for this message.
    if (Error bad = CheckObjectKey(*key)) co_return bad;
    Result<std::string> contentType = Interp(fields.contentType, i, "content type");
    if (!contentType.ok()) co_return contentType.error();
    if (HasLineBreak(*contentType)) co_return Error("content type holds a line break");
    opts.content_type = *contentType;
    Result<std::string> storageClass = Interp(fields.storageClass, i, "storage class");
    if (!storageClass.ok()) co_return storageClass.error();
    if (HasLineBreak(*storageClass)) co_return Error("storage class holds a line break");
    // Skipped when empty, so configuring storage_class as '' overrides the STANDARD default and
    // sends no storage class at all.
    if (!storageClass->empty()) opts.headers.Set("X-Amz-Storage-Class", *storageClass);
    if (!c_.tags.empty()) {
      std::string tagging;
      for (size_t n = 0; n < c_.tags.size(); ++n) {
        const TagPair& t = c_.tags[n];
        Result<std::string> v = fields.tags[n].TryString(i);
        if (!v.ok()) co_return Errorf("tag %v interpolation: %w", t.key, v.error());
        if (!tagging.empty()) tagging += "&";
        // Tags travel as a query string, so both sides are escaped to keep data from being read as
        // separators: key "m&n" with value "a=b" becomes "m%26n=a%3Db". Each pair holds at least
        // "=", so the emptiness test above is true only for the first.
        tagging += vt::xcrypto::QueryEscape(t.key) + "=" + vt::xcrypto::QueryEscape(*v);
      }
      opts.headers.Set("X-Amz-Tagging", tagging);
    }
    std::string sse;
    if (!c_.kmsKeyID.empty()) sse = "aws:kms";
    // The explicit algorithm wins over the one implied by a key. A key alone gives "aws:kms"; a
    // key with "aws:kms:dsse" sends "aws:kms:dsse", and the key ID goes along in both cases.
    if (!c_.serverSideEncryption.empty()) sse = c_.serverSideEncryption;
    if (!sse.empty()) opts.headers.Set("X-Amz-Server-Side-Encryption", sse);
    if (!c_.kmsKeyID.empty()) {
      opts.headers.Set("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id", c_.kmsKeyID);
    }
    // The body is copied out of the message because Upload owns and moves it. The configured
    // timeout is passed again as the abort's own allowance, so a failed multipart write can last
    // beyond the batch deadline by up to that much.
    co_return co_await Upload(std::move(client), std::move(ctx), c_.bucket, *key,
                              std::string(m.AsBytes()), std::move(opts), c_.timeout);
  }

  const S3OutputConfig c_;
  std::mutex mu_;
  std::shared_ptr<s3::Client> client_;  // guarded by mu_
};

// Maps both an absent field and an empty text to "unset", so the writer has a single case to
// handle. The raw text is looked at first, before it is parsed as an interpolation.
Result<std::optional<svc::InterpolatedString>> OptInterp(const svc::ParsedConfig& conf,
                                                         const std::string& name) {
  if (!conf.Contains({name})) return std::optional<svc::InterpolatedString>();
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({name}));
  if (text.empty()) return std::optional<svc::InterpolatedString>();
  VT_ASSIGN_OR_RETURN(svc::InterpolatedString s, svc::FieldInterpolatedString(conf, {name}));
  return std::optional<svc::InterpolatedString>(std::move(s));
}

// Reads fields by the names declared in s3OutputSpec, so a rename has to be made in both places.
// The first field that fails to parse ends the function with its error.
Result<S3OutputConfig> S3OutputConfigFromParsed(const svc::ParsedConfig& conf) {
  S3OutputConfig c;
  VT_ASSIGN_OR_RETURN(c.bucket, conf.FieldString({"bucket"}));
  for (const auto& [name, field] :
       std::vector<std::pair<std::string, std::optional<svc::InterpolatedString>*>>{
           {"path", &c.path},
           {"content_type", &c.contentType},
           {"content_encoding", &c.contentEncoding},
           {"cache_control", &c.cacheControl},
           {"content_disposition", &c.contentDisposition},
           {"content_language", &c.contentLanguage},
           {"website_redirect_location", &c.websiteRedirectLocation},
           {"storage_class", &c.storageClass},
       }) {
    VT_ASSIGN_OR_RETURN(*field, OptInterp(conf, name));
  }
  // OptInterp reports an empty path as unset, so this also catches path: ''.
  if (!c.path) return Error("field 'path' must not be empty");
  VT_ASSIGN_OR_RETURN(auto tags, svc::FieldInterpolatedStringMap(conf, {"tags"}));
  for (auto& [k, v] : tags) c.tags.push_back(TagPair{k, std::move(v)});  // std::map: key order
  VT_ASSIGN_OR_RETURN(c.metadata, svc::FieldMetadataExcludeFilter(conf, {"metadata"}));
  VT_ASSIGN_OR_RETURN(c.timeout, conf.FieldDuration({"timeout"}));
  VT_ASSIGN_OR_RETURN(c.kmsKeyID, conf.FieldString({"kms_key_id"}));
  VT_ASSIGN_OR_RETURN(c.serverSideEncryption, conf.FieldString({"server_side_encryption"}));
  VT_ASSIGN_OR_RETURN(c.usePathStyle, conf.FieldBool({"force_path_style_urls"}));
  // These two are fixed strings, so they are checked once here; WriteOne puts them into headers
  // without looking again.
  for (const std::string* v : {&c.kmsKeyID, &c.serverSideEncryption}) {
    if (HasLineBreak(*v)) return Error("kms_key_id and server_side_encryption must be one line");
  }
  VT_ASSIGN_OR_RETURN(c.session, GetSession(conf));
  return c;
}

}  // namespace

// Declares the fields, defaults and help text of the output. Defaults matter to the parser: an
// empty default ends up as an unset field there, while content_type and storage_class are sent
// unless the user blanks them.
svc::ConfigSpec s3OutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Services", "AWS"})
      .Summary(
          "Sends message parts as objects to an Amazon S3 bucket. Each object is uploaded "
          "with the path specified with the `path` field.")
      .Description(
          "In order to have a different path for each object you should use function "
          "interpolations. Metadata of the messages becomes the objects' user metadata, the "
          "`tags` become object tags. Bodies above 5 MiB are uploaded in parts.")
      .Field(svc::NewStringField("bucket").Description("The bucket to upload messages to."))
      .Field(svc::NewInterpolatedStringField("path")
                 .Description("The path of each message to upload.")
                 .Default("${!count(\"files\")}-${!timestamp_unix_nano()}.txt"))
      .Field(svc::NewInterpolatedStringMapField("tags")
                 .Description("Key/value pairs to store with the object as tags.")
                 .DefaultJSON("{}"))
      .Field(svc::NewInterpolatedStringField("content_type")
                 .Description("The content type to set for each object.")
                 .Default("application/octet-stream"))
      .Field(svc::NewInterpolatedStringField("content_encoding")
                 .Description("An optional content encoding to set for each object.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewInterpolatedStringField("cache_control")
                 .Description("The cache control to set for each object.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewInterpolatedStringField("content_disposition")
                 .Description("The content disposition to set for each object.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewInterpolatedStringField("content_language")
                 .Description("The content language to set for each object.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewInterpolatedStringField("website_redirect_location")
                 .Description("The website redirect location to set for each object.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewMetadataExcludeFilterField("metadata")
                 .Description("Which metadata values are sent as user metadata of the object."))
      .Field(svc::NewInterpolatedStringField("storage_class")
                 .Description("The storage class to set for each object: STANDARD, "
                              "REDUCED_REDUNDANCY, GLACIER, STANDARD_IA, ONEZONE_IA, "
                              "INTELLIGENT_TIERING or DEEP_ARCHIVE.")
                 .Default("STANDARD")
                 .Advanced())
      .Field(svc::NewStringField("kms_key_id")
                 .Description("An optional server side encryption key.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewStringField("server_side_encryption")
                 .Description("An optional server side encryption algorithm.")
                 .Default("")
                 .Advanced()
                 .Version("1.0.0"))
      .Field(svc::NewBoolField("force_path_style_urls")
                 .Description("Forces the client API to use path style URLs, which helps when "
                              "connecting to custom endpoints.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewOutputMaxInFlightField().Default(int64_t{64}))
      .Field(svc::NewDurationField("timeout")
                 .Description("The maximum period to wait on an upload before abandoning it and "
                              "reattempting.")
                 .Default("5s")
                 .Advanced())
      .Field(svc::NewBatchPolicyField("batching"))
      .Fields(config::SessionFields());
}

// Registers the output under the name used in configurations. The factory runs per configured
// output and returns any parse error before a writer exists; it makes no connection, as the client
// is only created in Connect.
Error RegisterS3Output(svc::Environment& env) {
  return env.RegisterBatchOutput(
      "aws_s3", s3OutputSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(int64_t maxInFlight, conf.FieldInt({"max_in_flight"}));
        VT_ASSIGN_OR_RETURN(svc::BatchPolicy policy, svc::FieldBatchPolicy(conf, {"batching"}));
        VT_ASSIGN_OR_RETURN(S3OutputConfig c, S3OutputConfigFromParsed(conf));
        svc::BatchOutputWithPolicy o;
        o.output = std::make_shared<S3Writer>(std::move(c));
        o.policy = std::move(policy);
        o.maxInFlight = static_cast<int>(maxInFlight);
        return o;
      });
}

}  // namespace morva::impl::aws
