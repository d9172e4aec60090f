// The `http_client` output: each message (or each batch, as one multipart request) is posted
// through the shared HTTP client; with `propagate_response` the answers become the synchronous
// response of the written messages.

#include <boost/asio/defer.hpp>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/httpclient/client.h"
#include "morva/internal/httpclient/config.h"
#include "morva/internal/httpclient/request.h"
#include "morva/internal/impl/io/http_client.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

}  // namespace

svc::ConfigSpec HTTPClientOutputSpec() {
  std::vector<svc::ConfigField> extra = {
      svc::NewBoolField("batch_as_multipart")
          .Description("Send message batches as a single request using RFC1341. If disabled "
                       "messages in batches will be sent as individual requests.")
          .Advanced()
          .Default(false),
      svc::NewBoolField("propagate_response")
          .Description("Whether responses from the server should be propagated back to the "
                       "input.")
          .Advanced()
          .Default(false),
      svc::NewOutputMaxInFlightField(),
      svc::NewBatchPolicyField("batching"),
      svc::NewObjectListField(
          "multipart", {svc::NewInterpolatedStringField("content_type")
                            .Description("The content type of the individual message part.")
                            .Default(""),
                        svc::NewInterpolatedStringField("content_disposition")
                            .Description("The content disposition of the individual message part.")
                            .Default(""),
                        svc::NewInterpolatedStringField("body")
                            .Description("The body of the individual message part.")
                            .Default("")})
          .Description("EXPERIMENTAL: Create explicit multipart HTTP requests by specifying an "
                       "array of parts to add to the request, each part specified consists of "
                       "content headers and a data field that can be populated dynamically. If "
                       "this field is populated it will override the default request creation "
                       "behaviour.")
          .Advanced()
          .Version("1.0.0")
          .DefaultJSON("[]"),
  };
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Network"})
      .Summary("Sends messages to an HTTP server.")
      .Description(
          "When the number of retries expires the output will reject the message, the behaviour "
          "after this will depend on the pipeline but usually this simply means the send is "
          "attempted again until successful whilst applying back pressure.\n\n"
          "The URL and header values of this type can be dynamically set using function "
          "interpolations.\n\n"
          "The body of the HTTP request is the raw contents of the message payload. If the "
          "message has multiple parts (is a batch) the request will be sent according to "
          "RFC1341. This behaviour can be disabled by setting the field `batch_as_multipart` to "
          "`false`.\n\n"
          "### Propagating Responses\n\n"
          "It's possible to propagate the response from each HTTP request back to the input "
          "source by setting `propagate_response` to `true`. Only inputs that support "
          "synchronous responses are able to make use of these propagated responses.\n\n"
          "### Performance\n\n"
          "This output benefits from sending multiple messages in flight in parallel for "
          "improved performance. You can tune the max number of in flight messages (or message "
          "batches) with the field `max_in_flight`.\n\n"
          "This output benefits from sending messages as a batch for improved performance. "
          "Batches can be formed at both the input and output level.")
      .Field(httpclient::ConfigField("POST", true, extra));
}

namespace {

// Whether a Content-Type may name a multipart type (its case aside); others make one message.
bool MayBeMultipart(std::string_view content_type) {
  static constexpr std::string_view kWord = "multipart";
  if (content_type.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= content_type.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size() &&
           std::tolower(static_cast<unsigned char>(content_type[i + j])) == kWord[j]) {
      ++j;
    }
    if (j == kWord.size()) return true;
  }
  return false;
}

class HTTPClientWriter : public svc::BatchOutput {
 public:
  HTTPClientWriter(std::shared_ptr<httpclient::Client> client, svc::Logger log, std::string url,
                   bool prop, bool multipart)
      : client_(std::move(client)),
        log_(std::move(log)),
        log_url_(std::move(url)),
        prop_response_(prop),
        batch_as_multipart_(multipart) {}

  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    // A batch handed over wakes this call on the thread that handed it over: building and
    // sending the request there would hold the stream up behind it, one message at a time. The
    // call moves to a later turn of the same thread, after the hand-over has returned. A turn
    // on whichever loop thread is free (a post) wakes another thread for every message, which
    // the shared executor pays for in its lock and wake-ups: measured slower.
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::defer(ex, boost::asio::use_awaitable);
    // Each message of a batch in turn, unless the batch goes as one request. Written out here
    // rather than in a coroutine of its own: one frame fewer for every request.
    const size_t requests = b.size() > 1 && !batch_as_multipart_ ? b.size() : 1;
    for (size_t i = 0; i < requests; ++i) {
      svc::MessageBatch one;
      if (requests == 1) {
        one = std::move(b);
      } else {
        one.push_back(b[i]);
      }
      if (!prop_response_) {
        // Nothing is handed back, so no messages are made of the answer; only a multipart
        // answer is read through, as one that cannot be split fails the write.
        Result<vt::xhttp::Response> res = co_await client_->SendToResponse(ctx, std::move(one));
        if (!res.ok()) co_return res.error();
        if (!MayBeMultipart(res->header.Get("Content-Type"))) continue;
        if (Error err = client_->ResponseToBatch(*res).err; err) co_return err;
        continue;
      }
      httpclient::BatchResult res = co_await client_->Send(ctx, one);
      if (res.err) co_return res.err;
      Propagate(one, res.batch);
    }
    co_return Error();
  }

  Task<Error> Close(Context ctx) override {
    Error ignored = client_->Close(std::move(ctx));
    (void)ignored;
    co_return Error();
  }

 private:
  // Hands the answer's messages back as the synchronous response of the written ones. An empty
  // written batch has no message to carry the response, and an answer of no parts has nothing
  // to hand back.
  void Propagate(const svc::MessageBatch& b, const svc::MessageBatch& answer) const {
    if (b.empty() || answer.empty()) return;
    svc::MessageBatch out;
    out.reserve(answer.size());
    for (size_t i = 0; i < answer.size(); ++i) {
      svc::Message base = i < b.size() ? b[i] : b[0].Copy();
      ApplyHTTPResponse(base, answer[i]);
      out.push_back(base);
    }
    Error err = out.DeepCopy().AddSyncResponse();
    if (err) log_.Warnf("Unable to propagate response to input: %v", err);
  }

  std::shared_ptr<httpclient::Client> client_;
  svc::Logger log_;
  std::string log_url_;
  bool prop_response_;
  bool batch_as_multipart_;
};

}  // namespace

Result<std::shared_ptr<svc::BatchOutput>> NewHTTPClientOutputFromParsed(
    const svc::ParsedConfig& conf, const svc::Resources& res) {
  std::string log_url;
  if (Result<std::string> u = conf.FieldString({"url"}); u.ok()) log_url = *u;
  VT_ASSIGN_OR_RETURN(bool prop, conf.FieldBool({"propagate_response"}));
  std::vector<httpclient::RequestOpt> opts;
  VT_ASSIGN_OR_RETURN(std::vector<svc::ParsedConfig> parts, conf.FieldObjectList({"multipart"}));
  if (!parts.empty()) {
    std::vector<httpclient::MultipartExpressions> exprs;
    for (const svc::ParsedConfig& p : parts) {
      VT_ASSIGN_OR_RETURN(svc::InterpolatedString disp,
                          svc::FieldInterpolatedString(p, {"content_disposition"}));
      VT_ASSIGN_OR_RETURN(svc::InterpolatedString ct,
                          svc::FieldInterpolatedString(p, {"content_type"}));
      VT_ASSIGN_OR_RETURN(svc::InterpolatedString body, svc::FieldInterpolatedString(p, {"body"}));
      exprs.push_back(
          httpclient::MultipartExpressions{std::move(disp), std::move(ct), std::move(body)});
    }
    opts.push_back(httpclient::WithExplicitMultipart(std::move(exprs)));
  }
  VT_ASSIGN_OR_RETURN(httpclient::OldConfig oc, httpclient::ConfigFromParsed(conf));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::Client> client,
                      httpclient::NewClientFromOldConfig(std::move(oc), res, std::move(opts)));
  VT_ASSIGN_OR_RETURN(bool multipart, conf.FieldBool({"batch_as_multipart"}));
  return std::shared_ptr<svc::BatchOutput>(std::make_shared<HTTPClientWriter>(
      std::move(client), res.GetLogger(), std::move(log_url), prop, multipart));
}

void ApplyHTTPResponse(svc::Message& m, const svc::Message& res) {
  m.SetBytes(std::string(res.AsBytes()));
  Error ignored = res.MetaWalkMut([&m](std::string_view k, const svc::Value& v) {
    m.MetaSetMut(k, v);
    return Error();
  });
  (void)ignored;
}

Error RegisterHTTPClientOutput(svc::Environment& env) {
  return env.RegisterBatchOutput(
      "http_client", HTTPClientOutputSpec(),
      [](const svc::ParsedConfig& conf, svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(int max_in_flight, svc::FieldMaxInFlight(conf));
        VT_ASSIGN_OR_RETURN(svc::BatchPolicy policy, svc::FieldBatchPolicy(conf, {"batching"}));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchOutput> out,
                            NewHTTPClientOutputFromParsed(conf, res));
        svc::BatchOutputWithPolicy o;
        o.output = std::move(out);
        o.policy = std::move(policy);
        o.maxInFlight = max_in_flight;
        return o;
      });
}

}  // namespace morva::impl::io
