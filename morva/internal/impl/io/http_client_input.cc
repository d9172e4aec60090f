// The `http_client` input: one request per read (polling), or one long-lived request whose body
// a scanner cuts into messages as it arrives (streaming). Requests are interpolated against the
// last response handed on, which gives simple pagination.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/codec/deprecated.h"
#include "morva/internal/component/component.h"
#include "morva/internal/httpclient/client.h"
#include "morva/internal/httpclient/config.h"
#include "morva/internal/httpclient/request.h"
#include "morva/internal/impl/io/http_client.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/replay.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Builds an input that works in one of two modes, fixed at construction by whether a codec was
// made from the `stream` fields. When polling, Connect does nothing and a ReadBatch sends a
// request of its own. When streaming, Connect sends the request and puts a scanner over the
// response body, and ReadBatch takes batches from that scanner until it ends or fails, after which
// Connect has to run again. Both modes keep the last batch in prev_ for interpolating the next
// request. Close can arrive during a read, so the scanner and the flags that decide who closes it
// are shared under a mutex.
svc::ConfigSpec InputSpec() {
  std::vector<svc::ConfigField> stream_fields = {
      svc::NewBoolField("enabled").Description("Enables streaming mode.").Default(false),
      svc::NewBoolField("reconnect")
          .Description("Sets whether to re-establish the connection once it is lost.")
          .Default(true),
  };
  // The codec fields exist only as internal specs, so each is wrapped in an Impl to sit beside the
  // public fields of `stream`.
  for (const docs::FieldSpec& f : codec::DeprecatedCodecFields("lines")) {
    stream_fields.push_back(
        svc::ConfigField(std::make_shared<svc::ConfigField::Impl>(svc::ConfigField::Impl{f})));
  }
  std::vector<svc::ConfigField> extra = {
      svc::NewInterpolatedStringField("payload")
          .Description("An optional payload to deliver for each request.")
          .Optional(),
      svc::NewBoolField("drop_empty_bodies")
          .Description("Whether empty payloads received from the target server should be "
                       "dropped.")
          .Advanced()
          .Default(true),
      svc::NewObjectField("stream", stream_fields)
          .Description("Allows you to set streaming mode, where requests are kept open and "
                       "messages are processed line-by-line.")
          .Optional(),
      svc::NewAutoRetryNacksToggleField(),
  };
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Network"})
      .Summary("Connects to a server and continuously performs requests for a single message.")
      .Description(
          "The URL and header values of this type can be dynamically set using function "
          "interpolations.\n\n"
          "### Streaming\n\n"
          "If you enable streaming then the response body is consumed as a continuous stream "
          "of data, broken into messages by the chosen scanner. This allows you to consume "
          "APIs that provide long lived streamed data feeds (such as Twitter).\n\n"
          "### Pagination\n\n"
          "This input supports interpolation functions in the `url` and `headers` fields where "
          "data from the previous successfully consumed message (if there was one) can be "
          "referenced. This can be used in order to support basic levels of pagination.")
      .Example("Basic Pagination",
               "Interpolation functions within the `url` and `headers` fields can be used to "
               "reference the previously consumed message, which allows simple pagination.",
               "input:\n"
               "  http_client:\n"
               "    url: >-\n"
               "      https://api.example.com/search?query=allmyfoos&start_time=${! (\n"
               "        (timestamp_unix()-300).ts_format(\"2006-01-02T15:04:05Z\",\"UTC\")"
               ".escape_url_query()\n"
               "      ) }${! (\"&next_token=\"+this.meta.next_token.not_null()) | \"\" }\n"
               "    verb: GET\n"
               "    rate_limit: foo_searches\n"
               "    oauth2:\n"
               "      enabled: true\n"
               "      token_url: https://api.example.com/oauth2/token\n"
               "      client_key: \"${EXAMPLE_KEY}\"\n"
               "      client_secret: \"${EXAMPLE_SECRET}\"\n"
               "\n"
               "rate_limit_resources:\n"
               "  - label: foo_searches\n"
               "    local:\n"
               "      count: 1\n"
               "      interval: 30s\n")
      .Field(httpclient::ConfigField("GET", false, extra));
}

// A header time-out of the client counts as nothing being ready yet, unless the read itself
// ended.
Error TimeoutText(const Context& ctx, Error err) {
  // A client time-out and an expired ctx both give a deadline error, so ctx tells them apart:
  // while it is live the error becomes ErrTimeout, and once it has ended the error is passed on as
  // it came.
  if (!ctx.Err() && vt::core::Is(err, vt::core::ErrDeadlineExceeded())) {
    return component::ErrTimeout();
  }
  return err;
}

// The streamed body as the scanner reads it; reads end with the stream's context.
class BodySource : public component::scanner::ReadCloser {
 public:
  BodySource(std::shared_ptr<vt::xhttp::BodyReader> body, Context ctx)
      : body_(std::move(body)), ctx_(std::move(ctx)) {}
  Task<Result<size_t>> Read(char* buf, size_t n) override {
    Result<size_t> r = co_await body_->Read(ctx_, buf, n);
    // The end of the body reaches the scanner as a successful read of 0 bytes; other errors pass
    // through unchanged.
    if (!r.ok() && vt::core::Is(r.error(), vt::core::ErrEOF())) co_return static_cast<size_t>(0);
    co_return r;
  }
  Task<Error> Close() override {
    body_->Close();
    co_return Error();
  }

 private:
  std::shared_ptr<vt::xhttp::BodyReader> body_;
  Context ctx_;
};

// There is nothing to report back to the server, so even a rejected batch is acknowledged without
// error. Sending it again is left to the wrapper added at registration.
Task<Error> NoAck(Context, Error) { co_return Error(); }

class HTTPClientInput : public svc::BatchInput {
 public:
  HTTPClientInput(std::shared_ptr<httpclient::Client> client, codec::DeprecatedFallbackCodecPtr c,
                  bool reconnect, bool drop_empty)
      : client_(std::move(client)),
        codec_ctor_(std::move(c)),
        reconnect_(reconnect),
        drop_empty_(drop_empty) {
    // Rooted in the background context because the response body outlives the Connect call that
    // opened it. Close cancels it, which also ends a body read still in progress.
    std::pair<Context, vt::core::CancelFunc> c2 = vt::core::WithCancel(Context::Background());
    stream_ctx_ = std::move(c2.first);
    cancel_ = std::move(c2.second);
  }

  Task<Error> Connect(Context) override {
    // Polling has no connection to make, and a stream that still has its scanner is kept, so a
    // repeated Connect does not send a second request.
    if (!codec_ctor_ || HasScanner()) co_return Error();
    Result<vt::xhttp::Response> res = co_await client_->SendToResponse(stream_ctx_, prev_);
    if (!res.ok()) co_return TimeoutText(stream_ctx_, res.error());
    // The response headers become the metadata of an empty message, so that a reconnect before any
    // message has arrived can still interpolate from them. Keys are lower-cased and the first
    // non-empty value wins: `X-Next: 5` followed by `x-next: 6` leaves x-next as 5.
    svc::Message head("");
    for (const vt::xhttp::Header::Field& f : res->header.fields()) {
      std::string key = f.first;
      // The cast to unsigned char is required: std::tolower is undefined for a negative char other
      // than EOF.
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!head.MetaGet(key).second && !f.second.empty()) head.MetaSet(key, f.second);
    }
    svc::MessageBatch hb;
    hb.push_back(head);
    prev_ = std::move(hb);
    if (!res->body_stream)
      co_return vt::core::Errorf("reading the response body: %w", res->body_error);
    component::scanner::ReadCloserPtr src =
        std::make_unique<BodySource>(res->body_stream, stream_ctx_);
    component::scanner::SourceDetails details;
    Result<component::scanner::ScannerPtr> sc =
        codec_ctor_->Create(std::move(src), NoAck, std::move(details));
    // The source was moved into the codec, but the response still shares the body, so it can be
    // closed from here.
    if (!sc.ok()) {
      res->body_stream->Close();
      co_return sc.error();
    }
    std::lock_guard lock(mu_);
    scanner_ = std::shared_ptr<component::scanner::Scanner>(std::move(*sc));
    co_return Error();
  }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    if (codec_ctor_) co_return co_await ReadStream(std::move(ctx));
    // On the first poll prev_ is empty; later ones are interpolated against the last batch handed
    // out.
    httpclient::BatchResult res = co_await client_->Send(ctx, prev_);
    if (res.err) co_return TimeoutText(ctx, res.err);
    // An empty result is reported as a time-out and leaves prev_ alone, so pagination continues
    // from the last batch that had content. The drop applies to a lone empty message only: a batch
    // of two empty ones is handed on.
    if (res.batch.empty() ||
        (drop_empty_ && res.batch.size() == 1 && res.batch[0].AsBytes().empty())) {
      co_return component::ErrTimeout();
    }
    // prev_ advances when the batch is returned, without waiting for its acknowledgement.
    prev_ = res.batch;
    svc::BatchReadResult out;
    out.batch = res.batch.Copy();
    out.ack = NoAck;
    co_return out;
  }

  Task<Error> Close(Context ctx) override {
    Error ignored = client_->Close(ctx);
    (void)ignored;
    // Cancelling before looking at the scanner lets a read blocked on the body return.
    cancel_();
    std::shared_ptr<component::scanner::Scanner> sc;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // With a read in flight the scanner stays where it is, so it is not closed under a running
      // Next; if that read fails, ReadStream sees closed_ and closes the scanner itself.
      if (!reading_) sc = std::move(scanner_);
    }
    if (sc) co_return co_await sc->Close(ctx);
    co_return Error();
  }

 private:
  // Takes and releases the lock within the call, so Connect does not hold it while it awaits the
  // request.
  bool HasScanner() {
    std::lock_guard lock(mu_);
    return scanner_ != nullptr;
  }

  Task<Result<svc::BatchReadResult>> ReadStream(Context ctx) {
    std::shared_ptr<component::scanner::Scanner> sc;
    {
      std::lock_guard lock(mu_);
      // Reached before the first Connect, after a failed or finished stream has dropped its
      // scanner, and after Close.
      if (closed_ || !scanner_) co_return svc::ErrNotConnected();
      // The local reference keeps the scanner alive while Next runs without the lock; reading_
      // tells Close that it is in use.
      sc = scanner_;
      reading_ = true;
    }
    Result<component::scanner::NextResult> next = co_await sc->Next(ctx);
    bool drop_scanner = false;
    {
      std::lock_guard lock(mu_);
      reading_ = false;
      // Read under the same lock that clears reading_, so a Close that came during Next is noticed
      // here, while a later one finds reading_ false and takes the scanner itself.
      drop_scanner = closed_;
    }
    if (!next.ok()) {
      Error err = next.error();
      if (vt::core::Is(err, vt::core::ErrCanceled()) ||
          vt::core::Is(err, vt::core::ErrDeadlineExceeded())) {
        err = component::ErrTimeout();
      }
      // A time-out only means that no message was ready. The scanner is kept and the next read
      // goes on with the same response, unless Close has run meanwhile.
      if (vt::core::Is(err, component::ErrTimeout()) && !drop_scanner) co_return err;
      {
        std::lock_guard lock(mu_);
        if (scanner_ == sc) scanner_.reset();
      }
      Error ignored = co_await sc->Close(ctx);
      (void)ignored;
      // The body has ended. With reconnect_ set this read reports a time-out, and since scanner_
      // is now empty the next one reports ErrNotConnected, so that a new Connect sends a fresh
      // request. Without it the input is finished.
      if (vt::core::Is(err, component::ErrTypeClosed())) {
        if (reconnect_) co_return component::ErrTimeout();
        co_return svc::ErrEndOfInput();
      }
      co_return err;
    }
    svc::MessageBatch batch = svc::FromBatch(next->batch);
    if (batch.empty() || (drop_empty_ && batch.size() == 1 && batch[0].AsBytes().empty())) {
      // A dropped batch never reaches the caller, so nobody else would call its ack.
      Error ignored = co_await next->ack(ctx, Error());
      (void)ignored;
      co_return component::ErrTimeout();
    }
    prev_ = batch.Copy();
    svc::BatchReadResult out;
    out.batch = std::move(batch);
    out.ack = next->ack;
    co_return out;
  }

  std::shared_ptr<httpclient::Client> client_;
  // Null means polling; otherwise it makes a scanner for each new streamed response.
  codec::DeprecatedFallbackCodecPtr codec_ctor_;
  bool reconnect_;
  bool drop_empty_;
  // Read and replaced by the reading task only.
  svc::MessageBatch prev_;
  Context stream_ctx_;
  vt::core::CancelFunc cancel_;
  // Guards scanner_, reading_ and closed_; it is not held across a co_await.
  std::mutex mu_;
  std::shared_ptr<component::scanner::Scanner> scanner_;
  bool reading_ = false;
  bool closed_ = false;
};

Result<std::shared_ptr<svc::BatchInput>> NewHTTPClientInputFromParsed(const svc::ParsedConfig& conf,
                                                                      const svc::Resources& res) {
  VT_ASSIGN_OR_RETURN(httpclient::OldConfig oc, httpclient::ConfigFromParsed(conf));
  codec::DeprecatedFallbackCodecPtr codec_ctor;
  bool reconnect = true;
  if (conf.Contains({"stream"})) {
    VT_ASSIGN_OR_RETURN(bool enabled, conf.FieldBool({"stream", "enabled"}));
    // The codec fields are parsed only when streaming is enabled, and the resulting non-null
    // codec_ctor is what selects streaming from here on.
    if (enabled) {
      VT_ASSIGN_OR_RETURN(codec_ctor, codec::DeprecatedCodecFromParsed(
                                          svc::InternalConfig(conf).Namespace({"stream"}),
                                          *svc::InternalManagement(res)));
    }
    VT_ASSIGN_OR_RETURN(reconnect, conf.FieldBool({"stream", "reconnect"}));
  }
  std::optional<svc::InterpolatedString> payload;
  if (conf.Contains({"payload"})) {
    VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"payload"}));
    // An empty payload text counts as no payload at all.
    if (!text.empty()) {
      VT_ASSIGN_OR_RETURN(svc::InterpolatedString p,
                          svc::FieldInterpolatedString(conf, {"payload"}));
      payload = std::move(p);
    }
  }
  VT_ASSIGN_OR_RETURN(bool drop_empty, conf.FieldBool({"drop_empty_bodies"}));
  std::vector<httpclient::RequestOpt> opts;
  opts.push_back(httpclient::WithExplicitBody(std::move(payload)));
  // Connect needs the body as a stream and fails without one, whereas polling takes whole
  // responses through Send.
  if (codec_ctor) opts.push_back(httpclient::WithStreamedResponse());
  VT_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::Client> client,
                      httpclient::NewClientFromOldConfig(std::move(oc), res, std::move(opts)));
  return std::shared_ptr<svc::BatchInput>(std::make_shared<HTTPClientInput>(
      std::move(client), std::move(codec_ctor), reconnect, drop_empty));
}

}  // namespace

Error RegisterHTTPClientInput(svc::Environment& env) {
  return env.RegisterBatchInput("http_client", InputSpec(),
                                [](const svc::ParsedConfig& conf,
                                   svc::Resources res) -> Result<std::shared_ptr<svc::BatchInput>> {
                                  VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchInput> in,
                                                      NewHTTPClientInputFromParsed(conf, res));
                                  // Depending on the toggle field, the wrapper adds the replay of
                                  // rejected batches, which the input itself does not do.
                                  return svc::AutoRetryNacksBatchedToggled(conf, std::move(in));
                                });
}

}  // namespace morva::impl::io
