#include "morva/internal/impl/aws/s3_cache.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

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

int StatusOf(const Error& err) {
  const s3::S3ErrorPayload* p = vt::core::As<s3::S3ErrorPayload>(err);
  return p ? p->status() : 0;
}

class S3Cache final : public svc::Cache {
 public:
  S3Cache(std::shared_ptr<s3::Client> client, std::string bucket, std::string contentType,
          svc::ParsedConfig conf)
      : client_(std::move(client)),
        bucket_(std::move(bucket)),
        contentType_(std::move(contentType)),
        conf_(std::move(conf)) {}

  Task<Result<std::string>> Get(Context ctx, std::string key) override {
    Result<vt::blob::ReadStreamPtr> body = co_await Retried(ctx, Op::kGet, key, "");
    if (!body.ok()) {
      if (NotFound(body.error())) co_return svc::ErrKeyNotFound();
      co_return body.error();
    }
    vt::stream::streamtypes::ReadCloseStream* s = body->get();
    auto readAll = [s]() -> Result<std::string> {
      std::string out;
      std::string buf(size_t{64} << 10, '\0');
      for (;;) {
        vt::stream::streamtypes::IOResult r = s->Read(buf.data(), buf.size());
        out.append(buf.data(), r.n);
        if (r.err) {
          Error closed = s->Close();
          if (!vt::core::Is(r.err, vt::core::ErrEOF())) return r.err;
          if (closed) return closed;
          return out;
        }
      }
    };
    co_return co_await vt::core::RunBlockingIO(std::move(readAll));
  }

  Task<Error> Set(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration>) override {
    Result<vt::blob::ReadStreamPtr> r = co_await Retried(ctx, Op::kPut, key, value);
    co_return r.ok() ? Error() : r.error();
  }

  // Writes only when the object is known to be absent: any other answer to the check (denied,
  // a server error, a time-out) fails the add rather than risking an overwrite. The write is
  // conditional as well, for servers that honour If-None-Match.
  Task<Error> Add(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration>) override {
    Result<vt::blob::ObjectAttributes> head = co_await client_->HeadObject(ctx, bucket_, key);
    if (head.ok()) co_return svc::ErrKeyAlreadyExists();
    if (!NotFound(head.error())) co_return head.error();
    Result<vt::blob::ReadStreamPtr> r = co_await Retried(ctx, Op::kPutNew, key, value);
    if (r.ok()) co_return Error();
    if (StatusOf(r.error()) == 412) co_return svc::ErrKeyAlreadyExists();
    co_return r.error();
  }

  Task<Error> Delete(Context ctx, std::string key) override {
    Result<vt::blob::ReadStreamPtr> r = co_await Retried(ctx, Op::kDelete, key, "");
    co_return r.ok() ? Error() : r.error();
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  enum class Op { kGet, kPut, kPutNew, kDelete };

  // One S3 call; only Get has a body to give.
  Task<Result<vt::blob::ReadStreamPtr>> Attempt(Context ctx, Op op, const std::string& key,
                                                const std::string& value) {
    if (op == Op::kGet) co_return co_await client_->GetObject(ctx, bucket_, key, 0, -1);
    Error err;
    if (op == Op::kDelete) {
      err = co_await client_->DeleteObject(ctx, bucket_, key);
    } else {
      s3::PutOptions o;
      o.content_type = contentType_;
      if (op == Op::kPutNew) o.headers.Set("If-None-Match", "*");
      err = co_await client_->PutObject(ctx, bucket_, key, value, std::move(o));
    }
    if (err) co_return err;
    co_return vt::blob::ReadStreamPtr();
  }

  // Retries the call with a back-off fresh for this call, so that an idle spell before it does
  // not use up the elapsed-time limit. A missing object ends a Get at once; a wait cut short by
  // the context returns the last error.
  Task<Result<vt::blob::ReadStreamPtr>> Retried(Context ctx, Op op, std::string key,
                                                std::string value) {
    Result<svc::BackOff> boff = svc::FieldBackOff(conf_, {"retries"});
    if (!boff.ok()) co_return boff.error();
    for (;;) {
      Result<vt::blob::ReadStreamPtr> r = co_await Attempt(ctx, op, key, value);
      if (r.ok()) co_return r;
      if (op == Op::kGet && NotFound(r.error())) co_return r;
      if (StatusOf(r.error()) == 412) co_return r;
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      if (!wait) co_return r;
      Error slept = co_await vt::core::Sleep(ctx, *wait);
      if (slept) co_return r;
    }
  }

  const std::shared_ptr<s3::Client> client_;
  const std::string bucket_;
  const std::string contentType_;
  const svc::ParsedConfig conf_;
};

}  // namespace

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

Error RegisterS3Cache(svc::Environment& env) {
  return env.RegisterCache(
      "aws_s3", s3CacheSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources) -> Result<std::shared_ptr<svc::Cache>> {
        VT_ASSIGN_OR_RETURN(std::string bucket, conf.FieldString({"bucket"}));
        VT_ASSIGN_OR_RETURN(std::string contentType, conf.FieldString({"content_type"}));
        VT_ASSIGN_OR_RETURN(bool pathStyle, conf.FieldBool({"force_path_style_urls"}));
        VT_ASSIGN_OR_RETURN(Session session, GetSession(conf));
        VT_ASSIGN_OR_RETURN(svc::BackOff boff, svc::FieldBackOff(conf, {"retries"}));
        (void)boff;
        return std::shared_ptr<svc::Cache>(std::make_shared<S3Cache>(
            NewS3Client(session, pathStyle), std::move(bucket), std::move(contentType), conf));
      });
}

}  // namespace morva::impl::aws
