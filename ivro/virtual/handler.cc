#include "ivro/virtual/handler.h"

#include "ivro/virtual/protocol.h"
#include "pkg/xhttp/client.h"

namespace vt::ivro::virtual_ {

namespace {

// An actor's answer as the server writes it; closing it ends the invocation's context.
class AnswerBody final : public xhttp::BodyReader {
 public:
  AnswerBody(std::shared_ptr<ReadCloser> r, core::Context ctx, core::CancelFunc end)
      : r_(std::move(r)), ctx_(std::move(ctx)), end_(std::move(end)) {}
  ~AnswerBody() override { Close(); }
  core::Task<core::Result<size_t>> Read(core::Context, char* p, size_t len) override {
    co_return co_await r_->Read(ctx_, p, len);
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    r_->Close();
    end_();
  }

 private:
  std::shared_ptr<ReadCloser> r_;
  core::Context ctx_;
  core::CancelFunc end_;
  bool closed_ = false;
};

xhttp::Response Failed(const core::Error& err) {
  return xhttp::TextResponse(StatusCodeForError(err), err.message());
}

}  // namespace

void Handler::IterateRoutes(
    const std::function<void(std::string, xhttp::Handler)>& register_route) {
  Handler* self = this;
  register_route(kRouteInvokeActorDirect,
                 [self](const core::Context& ctx, const xhttp::Request& req) {
                   return self->invokeDirect(ctx, req);
                 });
}

core::Task<xhttp::Response> Handler::invokeDirect(const core::Context& ctx,
                                                  const xhttp::Request& req) {
  std::string credentials;
  if (auth_) {
    credentials = req.header.Get(kPeerAuthHeader);
    PeerAuthResult checked = CheckPeerAuthHeader(*auth_, credentials, clock_->WallNow());
    if (checked.status != 0) co_return xhttp::TextResponse(checked.status, checked.message);
  }
  if (req.header.Get(kHeaderRPCVersion) != "v2") {
    co_return Failed(core::Error("HTTPHandler: only v2 request bodies are accepted"));
  }
  // A body cut to the limit would be served as if whole: refuse it instead.
  if (req.body.size() > static_cast<size_t>(kMaxRequestBodyBytes)) {
    co_return xhttp::TextResponse(413, "request body too large");
  }
  std::string_view body = req.body;
  if (auth_) {
    PeerAuthResult checked = CheckPeerAuthMAC(*auth_, credentials, kRouteInvokeActorDirect, body);
    if (checked.status != 0) co_return xhttp::TextResponse(checked.status, checked.message);
  }
  core::Result<DirectInvocation> call = DecodeInvokeDirectV2(body);
  if (!call.ok()) co_return Failed(call.error());
  core::Result<types::ActorReferenceVirtual> ref = types::NewVirtualActorReference(
      call->Namespace, call->ModuleID, call->ActorID, call->Generation);
  if (!ref.ok()) co_return Failed(ref.error());

  std::optional<std::string_view> timeout_header;
  std::string timeout_text = req.header.Get(kHeaderContextTimeout);
  if (req.header.Has(kHeaderContextTimeout)) timeout_header = timeout_text;
  core::Context call_ctx = ctx;
  core::CancelFunc end = [] {};
  if (std::optional<core::Duration> timeout =
          InvocationTimeout(ctx, timeout_header, core::SystemClock().Now())) {
    std::pair<core::Context, core::CancelFunc> timed = core::WithTimeout(ctx, *timeout);
    call_ctx = timed.first;
    end = timed.second;
  }
  core::Result<std::shared_ptr<ReadCloser>> answer = co_await env_->invokeActorDirectStream(
      call_ctx, call->VersionStamp, call->ServerID, call->ServerVersion, *ref, call->Operation,
      std::move(call->Payload), call->Create);
  if (!answer.ok()) {
    end();
    co_return Failed(answer.error());
  }
  xhttp::Response resp;
  resp.status = 200;
  resp.body_stream = std::make_shared<AnswerBody>(*answer, call_ctx, end);
  co_return resp;
}

}  // namespace vt::ivro::virtual_
