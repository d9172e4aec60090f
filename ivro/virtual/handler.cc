/*
 * Serves actor invocations that peers send over HTTP, on two routes that follow one path.
 * checkRequest screens the request, the body is decoded, the environment runs the call under a
 * context that may carry the caller's time-out, and the answer is streamed back. A step that fails
 * ends the path with a text response instead. The answer is read after the handler has returned,
 * so the context must outlive the call: AnswerBody takes over the context and the function that
 * ends it.
 */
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
  // The context passed in is ignored. Reads run under the invocation's own, so its time-out covers
  // the streaming as well as the call.
  core::Task<core::Result<size_t>> Read(core::Context, char* p, size_t len) override {
    co_return co_await r_->Read(ctx_, p, len);
  }
  // The destructor calls this again after an explicit Close, and the flag makes the second call do
  // nothing. The stream is closed before its context is ended.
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

// The invocation's context: the request's, with the time-out the caller asked for.
std::pair<core::Context, core::CancelFunc> CallContext(const core::Context& ctx,
                                                       const xhttp::Request& req) {
  std::optional<std::string_view> timeout_header;
  std::string timeout_text = req.header.Get(kHeaderContextTimeout);
  // Has tells a missing header from an empty one. The view points into timeout_text, which must
  // stay alive until InvocationTimeout returns.
  if (req.header.Has(kHeaderContextTimeout)) timeout_header = timeout_text;
  if (std::optional<core::Duration> timeout =
          InvocationTimeout(ctx, timeout_header, core::SystemClock().Now())) {
    return core::WithTimeout(ctx, *timeout);
  }
  // The empty function lets callers run `end` without asking whether a time-out was set.
  return {ctx, [] {}};
}

// 200 and the answer streamed, or the failure; the invocation's context ends with either.
xhttp::Response Answer(core::Result<std::shared_ptr<ReadCloser>> answer, core::Context call_ctx,
                       core::CancelFunc end) {
  // No AnswerBody exists for a failure, so the context must be ended here.
  if (!answer.ok()) {
    end();
    return Failed(answer.error());
  }
  xhttp::Response resp;
  resp.status = 200;
  resp.body_stream = std::make_shared<AnswerBody>(*answer, std::move(call_ctx), std::move(end));
  return resp;
}

}  // namespace

void Handler::IterateRoutes(
    const std::function<void(std::string, xhttp::Handler)>& register_route) {
  // The routes hold a bare pointer, so this Handler must outlive them.
  Handler* self = this;
  register_route(kRouteInvokeActor, [self](const core::Context& ctx, const xhttp::Request& req) {
    return self->invoke(ctx, req);
  });
  register_route(kRouteInvokeActorDirect,
                 [self](const core::Context& ctx, const xhttp::Request& req) {
                   return self->invokeDirect(ctx, req);
                 });
}

// Returns nullopt when the request may go on. The order matters: the credentials header comes
// first and the size precedes the MAC, so no MAC is checked over a body above the limit. A body of
// exactly the limit passes.
std::optional<xhttp::Response> Handler::checkRequest(const xhttp::Request& req, const char* route) {
  std::string credentials;
  if (auth_) {
    credentials = req.header.Get(kPeerAuthHeader);
    PeerAuthResult checked = CheckPeerAuthHeader(*auth_, credentials, clock_->WallNow());
    if (checked.status != 0) return xhttp::TextResponse(checked.status, checked.message);
  }
  // A body cut to the limit would be served as if whole: refuse it instead.
  if (req.body.size() > static_cast<size_t>(kMaxRequestBodyBytes)) {
    return xhttp::TextResponse(413, "request body too large");
  }
  if (auth_) {
    PeerAuthResult checked = CheckPeerAuthMAC(*auth_, credentials, route, req.body);
    if (checked.status != 0) return xhttp::TextResponse(checked.status, checked.message);
  }
  return std::nullopt;
}

core::Task<xhttp::Response> Handler::invoke(const core::Context& ctx, const xhttp::Request& req) {
  if (std::optional<xhttp::Response> refused = checkRequest(req, kRouteInvokeActor)) {
    co_return std::move(*refused);
  }
  core::Result<ActorInvocation> call = DecodeInvokeActorRequest(req.body);
  if (!call.ok()) co_return Failed(call.error());
  auto scoped = CallContext(ctx, req);
  auto& call_ctx = scoped.first;
  auto& end = scoped.second;
  core::Result<std::shared_ptr<ReadCloser>> answer =
      co_await env_->InvokeActorStream(call_ctx, call->Namespace, call->ActorID, call->ModuleID,
                                       call->Operation, std::move(call->Payload), call->Create);
  co_return Answer(std::move(answer), call_ctx, end);
}

core::Task<xhttp::Response> Handler::invokeDirect(const core::Context& ctx,
                                                  const xhttp::Request& req) {
  if (std::optional<xhttp::Response> refused = checkRequest(req, kRouteInvokeActorDirect)) {
    co_return std::move(*refused);
  }
  // Only the exact text "v2" selects the v2 decoder; a missing header or another value falls back
  // to v1.
  core::Result<DirectInvocation> call = req.header.Get(kHeaderRPCVersion) == "v2"
                                            ? DecodeInvokeDirectV2(req.body)
                                            : DecodeInvokeDirectV1(req.body);
  if (!call.ok()) co_return Failed(call.error());
  // The reference takes the module ID before the actor ID. A bad one is refused before CallContext
  // runs, so there is no context to end yet.
  core::Result<types::ActorReferenceVirtual> ref = types::NewVirtualActorReference(
      call->Namespace, call->ModuleID, call->ActorID, call->Generation);
  if (!ref.ok()) co_return Failed(ref.error());
  auto scoped = CallContext(ctx, req);
  auto& call_ctx = scoped.first;
  auto& end = scoped.second;
  core::Result<std::shared_ptr<ReadCloser>> answer = co_await env_->invokeActorDirectStream(
      call_ctx, call->VersionStamp, call->ServerID, call->ServerVersion, *ref, call->Operation,
      std::move(call->Payload), call->Create);
  co_return Answer(std::move(answer), call_ctx, end);
}

}  // namespace vt::ivro::virtual_
