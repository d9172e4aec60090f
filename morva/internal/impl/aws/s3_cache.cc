/*
 * Maps cache operations onto S3 requests under deadlines and a retry loop. Get, Set, Add and
 * Delete check the key first and then go through Retried, which repeats Attempt until it succeeds,
 * meets a final answer or runs out of back-off. Add puts a single HEAD request in front of that
 * path. Get receives an open body from it and drains the body afterwards, so a failure while
 * reading is not retried. The cache object keeps only constant members and a clock; deadlines and
 * back-offs belong to the single call.
 */
#include "morva/internal/impl/aws/s3_cache.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "morva/internal/codec/read_limit.h"
#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "pkg/blob/s3/client.h"
#include "pkg/core/executor.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
namespace s3 = vt::blob::s3;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

bool NotFound(const Error& err) { return vt::core::Is(err, vt::blob::ErrNotFound()); }

// The status carried by an S3 error, or 0 when the error has no S3 payload, as with a time-out, so
// that comparisons with 412 are simply false.
int StatusOf(const Error& err) {
  const s3::S3ErrorPayload* p = vt::core::As<s3::S3ErrorPayload>(err);
  return p ? p->status() : 0;
}

// An object's body as a Get receives it, with the context its reads run under.
struct Fetched {
  std::shared_ptr<StepDeadline> deadline;
  vt::blob::ReadStreamPtr body;
};

// The error of a step that overran its time, told apart from others.
Error StepError(const StepDeadline& deadline, Error err) {
  if (!deadline.Expired()) return err;
  return vt::core::Errorf("no answer within %v: %w", kCallTimeout, err);
}

class S3Cache final : public svc::Cache {
 public:
  S3Cache(std::shared_ptr<s3::Client> client, std::string bucket, std::string contentType,
          svc::ParsedConfig conf, vt::core::Clock& clock)
      : client_(std::move(client)),
        bucket_(std::move(bucket)),
        contentType_(std::move(contentType)),
        conf_(std::move(conf)),
        clock_(clock) {}

  // The whole object, read as long as each read brings bytes within kCallTimeout, and up to the
  // process-wide cap of a stream held in memory: a larger object fails the Get.
  Task<Result<std::string>> Get(Context ctx, std::string key) override {
    // An empty key would address the bucket itself, so the check has to come before any request is
    // built.
    if (Error bad = CheckObjectKey(key)) co_return bad;
    Result<Fetched> got = co_await Retried(ctx, Op::kGet, key, "");
    if (!got.ok()) {
      if (NotFound(got.error())) co_return svc::ErrKeyNotFound();
      co_return got.error();
    }
    // Plain pointers are enough for the lambda: got stays in this coroutine's frame until the
    // awaited reading is over.
    vt::stream::streamtypes::ReadCloseStream* s = got->body.get();
    StepDeadline* deadline = got->deadline.get();
    const int64_t limit = codec::MaxStreamBytes();
    auto readAll = [s, deadline, limit]() -> Result<std::string> {
      std::string out;
      std::string buf(size_t{64} << 10, '\0');
      for (;;) {
        // The time-out starts anew for every read, so a large body may take minutes in all as long
        // as no single read stalls.
        deadline->Begin();
        vt::stream::streamtypes::IOResult r = s->Read(buf.data(), buf.size());
        deadline->End();
        // Checked before appending, so out never grows past the limit. With a limit of 100000 and
        // 60000 bytes held, a read of 40000 still fits and one of 40001 fails.
        if (static_cast<int64_t>(out.size() + r.n) > limit) {
          (void)s->Close();
          return codec::ErrStreamTooLarge(limit);
        }
        // The bytes are kept before the error is looked at, because a read may bring its last
        // bytes together with EOF.
        out.append(buf.data(), r.n);
        if (r.err) {
          // The stream is closed whether it ended or broke; a read error takes precedence over an
          // error of the close.
          Error closed = s->Close();
          if (!vt::core::Is(r.err, vt::core::ErrEOF())) return StepError(*deadline, r.err);
          if (closed) return closed;
          return out;
        }
      }
    };
    co_return co_await vt::core::RunBlockingIO(std::move(readAll));
  }

  Task<Error> Set(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration>) override {
    if (Error bad = CheckObjectKey(key)) co_return bad;
    Result<Fetched> r = co_await Retried(ctx, Op::kPut, key, value);
    co_return r.ok() ? Error() : r.error();
  }

  // Writes only when the object is known to be absent: any other answer to the check (denied,
  // a server error, a time-out) fails the add rather than risking an overwrite. The write is
  // conditional as well, for servers that honour If-None-Match.
  Task<Error> Add(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration>) override {
    if (Error bad = CheckObjectKey(key)) co_return bad;
    // Held in an optional so that the deadline of the HEAD request can be ended before the write
    // starts with its own.
    std::optional<CallContext> call(std::in_place, ctx, kCallTimeout, clock_);
    Result<vt::blob::ObjectAttributes> head = co_await client_->HeadObject(call->ctx, bucket_, key);
    call.reset();
    if (head.ok()) co_return svc::ErrKeyAlreadyExists();
    if (!NotFound(head.error())) co_return head.error();
    Result<Fetched> r = co_await Retried(ctx, Op::kPutNew, key, value);
    if (r.ok()) co_return Error();
    // 412 means the condition of the write failed: an object appeared after the HEAD request found
    // none.
    if (StatusOf(r.error()) == 412) co_return svc::ErrKeyAlreadyExists();
    co_return r.error();
  }

  Task<Error> Delete(Context ctx, std::string key) override {
    if (Error bad = CheckObjectKey(key)) co_return bad;
    Result<Fetched> r = co_await Retried(ctx, Op::kDelete, key, "");
    co_return r.ok() ? Error() : r.error();
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  enum class Op { kGet, kPut, kPutNew, kDelete };

  // One S3 call, within kCallTimeout; only Get has a body to give, whose reads are bounded
  // one by one.
  Task<Result<Fetched>> Attempt(Context ctx, Op op, const std::string& key,
                                const std::string& value) {
    // A Get hands its deadline on together with the body, since the reads made later still run
    // under that context. The other calls are finished when their answer is in, so a local
    // CallContext is enough for them.
    if (op == Op::kGet) {
      Fetched f;
      f.deadline = std::make_shared<StepDeadline>(ctx, kCallTimeout, clock_);
      f.deadline->Begin();
      Result<vt::blob::ReadStreamPtr> body =
          co_await client_->GetObject(f.deadline->ctx(), bucket_, key, 0, -1);
      f.deadline->End();
      if (!body.ok()) co_return StepError(*f.deadline, body.error());
      f.body = std::move(*body);
      co_return f;
    }
    CallContext call(ctx, kCallTimeout, clock_);
    Error err;
    if (op == Op::kDelete) {
      err = co_await client_->DeleteObject(call.ctx, bucket_, key);
    } else {
      s3::PutOptions o;
      o.content_type = contentType_;
      // Makes the server refuse the write with 412 when an object exists. Set must overwrite and
      // therefore sends no such header.
      if (op == Op::kPutNew) o.headers.Set("If-None-Match", "*");
      err = co_await client_->PutObject(call.ctx, bucket_, key, value, std::move(o));
    }
    if (err) co_return err;
    // Has neither deadline nor body; Set, Add and Delete look only at whether the result is ok.
    co_return Fetched();
  }

  // Retries the call with a back-off fresh for this call, so that an idle spell before it does
  // not use up the elapsed-time limit. A missing object ends a Get at once; a wait cut short by
  // the context returns the last error.
  Task<Result<Fetched>> Retried(Context ctx, Op op, std::string key, std::string value) {
    Result<svc::BackOff> boff = svc::FieldBackOff(conf_, {"retries"}, clock_);
    if (!boff.ok()) co_return boff.error();
    for (;;) {
      // Attempt takes key and value by reference, which holds because this frame owns them and
      // waits for it.
      Result<Fetched> r = co_await Attempt(ctx, op, key, value);
      if (r.ok()) co_return r;
      if (op == Op::kGet && NotFound(r.error())) co_return r;
      // A failed precondition is an answer, not a passing fault, so it goes straight back to Add.
      if (StatusOf(r.error()) == 412) co_return r;
      // No wait is given once the elapsed-time limit is spent. With the default limit of 30 s, a
      // first call that stalls for its whole 30 s is therefore not tried again.
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      if (!wait) co_return r;
      Error slept = co_await vt::core::Sleep(ctx, *wait, clock_);
      if (slept) co_return r;
    }
  }

  const std::shared_ptr<s3::Client> client_;
  const std::string bucket_;
  const std::string contentType_;
  const svc::ParsedConfig conf_;
  vt::core::Clock& clock_;
};

}  // namespace

// The field names here must match those read in NewS3CacheFromParsed and in Retried.
svc::ConfigSpec s3CacheSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Summary(
          "Stores each item in an S3 bucket as a file, where an item ID is the path of the "
          "item within the bucket.")
      .Description(
          "Items never expire: the TTL of `set` and `add` is ignored. `add` writes only after "
          "the bucket answered that no object is stored under the key, and sends the write with "
          "`If-None-Match: *`. On S3-compatible servers that ignore that condition two adds of "
          "one key at the same moment can both succeed: `add` is then not atomic.")
      .Field(svc::NewStringField("bucket").Description("The S3 bucket to store items in."))
      .Field(svc::NewStringField("content_type")
                 .Description("The content type to set for each item.")
                 .Default("application/octet-stream"))
      .Field(svc::NewBoolField("force_path_style_urls")
                 .Description("Forces the client API to use path style URLs, which helps when "
                              "connecting to custom endpoints.")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewBackOffField(
                 "retries", false,
                 svc::BackOffDefaults{std::chrono::seconds(1), std::chrono::seconds(5),
                                      std::chrono::seconds(30)})
                 .Advanced())
      .Fields(config::SessionFields());
}

Result<std::shared_ptr<svc::Cache>> NewS3CacheFromParsed(const svc::ParsedConfig& conf,
                                                         vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::string bucket, conf.FieldString({"bucket"}));
  VT_ASSIGN_OR_RETURN(std::string contentType, conf.FieldString({"content_type"}));
  VT_ASSIGN_OR_RETURN(bool pathStyle, conf.FieldBool({"force_path_style_urls"}));
  VT_ASSIGN_OR_RETURN(Session session, GetSession(conf));
  // Parsed only so that a bad `retries` block fails the build; Retried parses it again for every
  // call, which is why the cache keeps conf.
  VT_ASSIGN_OR_RETURN(svc::BackOff boff, svc::FieldBackOff(conf, {"retries"}));
  (void)boff;
  return std::shared_ptr<svc::Cache>(std::make_shared<S3Cache>(
      NewS3Client(session, pathStyle), std::move(bucket), std::move(contentType), conf, clock));
}

Error RegisterS3Cache(svc::Environment& env) {
  return env.RegisterCache(
      "aws_s3", s3CacheSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources) -> Result<std::shared_ptr<svc::Cache>> {
        return NewS3CacheFromParsed(conf);
      });
}

}  // namespace morva::impl::aws
