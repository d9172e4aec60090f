/*
 * Builds the client and carries one batch through it: SendToResponse creates the request, waits
 * for the rate limit and repeats DoAttempt until it succeeds or the retries run out, and
 * ResponseToBatch turns the answer into messages. NewClientFromOldConfig fills in the transport,
 * the status sets and the throttle before it hands the client out, and sends only read the sets.
 * Concurrent sends share the throttle and the per-class counters.
 */
#include "morva/internal/httpclient/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/httpclient/request_log.h"
#include "morva/internal/httpclient/text.h"
#include "morva/internal/tracing/tracing.h"
#include "morva/public/service/impl.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/mime.h"
#include "pkg/xhttp/url.h"
#include "pkg/xsync/wait.h"

namespace morva::httpclient {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;
using vt::xhttp::MediaType;
using vt::xhttp::ParseMediaType;
using vt::xhttp::SplitMultipart;

namespace {

// The spans of one send: a failure is recorded on each, and all end with the send.
struct SpanSet {
  std::vector<tracing::Span> spans;
  // An empty error is ignored, so callers can pass a result without testing it first.
  void Record(const Error& err) const {
    if (!err) return;
    for (const tracing::Span& s : spans) s.LogKV("event", {"error", "type", err.message()});
  }
  // The set is a local of the SendToResponse coroutine, so every way out of it, early returns
  // included, finishes the spans.
  ~SpanSet() {
    for (const tracing::Span& s : spans) s.Finish();
  }
};

// Collects the rate limit's answer; a plain function, so that the coroutine owns its parameters.
Task<Error> AccessInto(svc::RateLimit& rl, vt::core::Context ctx,
                       std::shared_ptr<Result<vt::core::Duration>> out) {
  *out = co_await rl.Access(std::move(ctx));
  // The limiter's answer, whether a wait or an error, travels through out, and this task reports
  // success in both cases. WaitForAccess therefore checks the returned error and the stored
  // result.
  co_return Error();
}

// The stream's metrics, or ones that record nothing when it has none.
component::metrics::TypePtr Stats(const svc::Resources& res) {
  // Falls back step by step, so the pointer is usable even when the resources have no
  // implementation or no manager.
  component::metrics::TypePtr t;
  if (res.impl() && res.impl()->mgr) t = res.impl()->mgr->Metrics();
  if (!t) t = component::metrics::Noop();
  return t;
}

}  // namespace

const Error& ErrTimedOut() {
  static const Error e("timed out waiting for next request");
  return e;
}

// Leaves the transport, the status sets, the timer and the throttle unset; NewClientFromOldConfig
// fills them in, so the object cannot send before that function is done. The client's context
// starts from a fresh one rather than from a request's, so it lasts until client_cancel_ is
// called.
Client::Client(RequestCreator rc, const OldConfig& conf, svc::Resources res)
    : req_creator_(std::move(rc)),
      timeout_(conf.timeout),
      rate_limit_(conf.rate_limit),
      num_retries_(conf.retries),
      meta_extract_filter_(conf.extract_headers),
      log_(res.GetLogger()),
      mgr_(res),
      clock_(conf.clock) {
  auto ctx = vt::core::WithCancel(vt::core::Context());
  client_ctx_ = ctx.first;
  client_cancel_ = ctx.second;
}

Result<std::shared_ptr<Client>> NewClientFromOldConfig(OldConfig conf, svc::Resources res,
                                                       std::vector<RequestOpt> opts) {
  // A stream whose configuration comes from outside guards every client it builds.
  if (!conf.address_guard.Enabled) conf.address_guard = svc::ClientAddressGuard(res);
  VT_ASSIGN_OR_RETURN(RequestCreator rc, RequestCreatorFromOldConfig(conf, res, opts));
  // The constructor is private and open to this function as a friend, which rules out
  // std::make_shared. The client exists before its transport because the token layer below is
  // given the client's context.
  std::shared_ptr<Client> c(new Client(std::move(rc), conf, res));

  vt::xhttp::TransportOptions topts;
  if (conf.tls_enabled && conf.tls) {
    topts.ssl_ctx = conf.tls;
    topts.set_server_name = [](ssl_st* ssl, std::string_view host) {
      return svc::SetTLSServerName(ssl, host);
    };
  }
  if (!conf.proxy_url.empty()) {
    // The parsed parts are not used; parsing here makes a malformed proxy URL fail the
    // construction instead of the first request.
    Result<vt::xhttp::URLParts> parsed = vt::xhttp::ParseURL(conf.proxy_url);
    if (!parsed.ok()) {
      return Errorf("failed to parse proxy_url string: %v", parsed.error().message());
    }
    topts.proxy = vt::xhttp::ProxyConfig::Always(conf.proxy_url);
  }
  topts.dial_guard = vt::xhttp::DialGuard(conf.address_guard);
  std::shared_ptr<vt::xhttp::RoundTripper> t = std::make_shared<vt::xhttp::Transport>(topts);
  log::ModularPtr logger = res.GetLogger().Absent() ? nullptr : res.GetLogger().impl()->m;
  t = NewRequestLog(std::move(t), logger, conf.dump_request_log_level);
  c->transport_keeps_timeout_ = true;
  if (conf.oauth2) {
    // Keeps the layer as it was, because t is moved into the factory. If the factory hands the
    // same pointer back, no token layer was added and the transport can go on keeping the time
    // limit.
    std::shared_ptr<vt::xhttp::RoundTripper> base = t;
    t = (*conf.oauth2)(c->client_ctx_, std::move(t), conf.clock, conf.timeout);
    // An enabled token layer waits for its token under the request's context, outside the
    // transport.
    c->transport_keeps_timeout_ = t == base;
  }
  c->transport_ = std::move(t);

  c->backoff_on_.insert(conf.backoff_on.begin(), conf.backoff_on.end());
  c->drop_on_.insert(conf.drop_on.begin(), conf.drop_on.end());
  c->success_on_.insert(conf.successful_on.begin(), conf.successful_on.end());
  c->m_latency_ = Stats(res)->GetTimer("http_request_latency_ns");
  c->timed_ = !c->m_latency_->Discards();
  // On failure the caller receives no client to close, so the context, which a token layer may
  // already hold, is cancelled here.
  if (!conf.rate_limit.empty() && !res.HasRateLimit(conf.rate_limit)) {
    c->client_cancel_();
    return Errorf("rate limit resource '%v' was not found", conf.rate_limit);
  }
  throttle::Options topt;
  topt.unthrottled_retries = 0;
  topt.throttle_period = conf.retry_period;
  topt.max_exponential_period = conf.max_retry_backoff;
  topt.clock = conf.clock;
  c->retry_throttle_ = std::make_unique<throttle::Type>(topt);
  return c;
}

// The first match wins, in the order drop, back-off, success, then any 2xx. A 204 listed in
// drop_on is thus a failure without a retry, and an unlisted 404 is retried with the linear wait.
// The strategy given with a success is not used.
std::pair<bool, Client::Strategy> Client::CheckStatus(int64_t code) const {
  if (drop_on_.count(code)) return {false, Strategy::kNoRetry};
  if (backoff_on_.count(code)) return {false, Strategy::kBackoff};
  if (success_on_.count(code)) return {true, Strategy::kLinear};
  if (code >= 200 && code <= 299) return {true, Strategy::kLinear};
  return {false, Strategy::kLinear};
}

// The class is the hundreds digit, so 404 counts in slot 4, while 600 gives 6, which has no slot
// and is left out. The counter is made under the lock on first use; later answers take only the
// atomic load.
void Client::IncrCode(int64_t code) {
  int64_t digit = code / 100;
  if (digit < 0 || digit > 5) return;
  component::metrics::StatCounter* ctr = m_codes_[digit].load(std::memory_order_acquire);
  if (!ctr) {
    std::lock_guard lock(codes_mut_);
    // Another task may have made the counter between the first load and the lock. A relaxed load
    // is enough here because the pointer is stored only under this mutex.
    ctr = m_codes_[digit].load(std::memory_order_relaxed);
    if (!ctr) {
      m_codes_owned_[digit] =
          Stats(mgr_)->GetCounter(vt::core::Sprintf("http_request_code_%vxx", digit));
      ctr = m_codes_owned_[digit].get();
      // Published last, after the owning slot is filled. The release store pairs with the acquire
      // load above, so a thread that sees the pointer also sees a finished counter.
      m_codes_[digit].store(ctr, std::memory_order_release);
    }
  }
  ctr->Incr(1);
}

Error Client::UnexpectedErr(const vt::xhttp::Response& res) const {
  auto payload = std::make_shared<ErrUnexpectedHTTPRes>();
  payload->Code = res.status;
  payload->S =
      vt::core::Sprintf("%d %s", res.status, std::string(vt::xhttp::StatusText(res.status)));
  payload->Body = res.body.substr(0, kErrorBodyBytes);
  // Line breaks are taken out of a copy, so the error text stays on one line while the payload
  // keeps the body's first bytes unchanged.
  std::string shown = payload->Body;
  shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());
  std::string text =
      vt::core::Sprintf("HTTP request returned unexpected response code (%v): %v, Error: %v",
                        payload->Code, payload->S, shown);
  return Error::WithPayload(std::move(text), payload);
}

// Returns true when the request may go out and false once the context has ended. A positive wait
// is no permission in itself: after sleeping, say, 200 ms the loop asks again and goes on only
// when the answer is zero.
Task<bool> Client::WaitForAccess(vt::core::Context ctx) {
  if (rate_limit_.empty()) co_return !ctx.IsDone();
  for (;;) {
    auto got = std::make_shared<Result<vt::core::Duration>>(vt::core::Duration(0));
    svc::RateLimitAccessFn fn = [ctx, got](svc::RateLimit& rl) { return AccessInto(rl, ctx, got); };
    Error access = co_await mgr_.AccessRateLimit(ctx, rate_limit_, fn);
    vt::core::Duration wait(0);
    if (!access && !got->ok()) access = got->error();
    // A failing rate limit is not passed to the caller. It is logged and asked again after a
    // second, until it answers or the context ends.
    if (access) {
      log_.Errorf("Rate limit error: %v\n", access.message());
      wait = std::chrono::seconds(1);
    } else {
      wait = **got;
    }
    if (wait <= vt::core::Duration(0)) co_return !ctx.IsDone();
    Error slept = co_await vt::xsync::AwaitSleep(ctx, wait, *clock_);
    if (slept) co_return false;
  }
}

Task<Client::Attempt> Client::DoAttempt(vt::core::Context ctx, vt::xhttp::Request req) {
  Attempt a;
  const auto start =
      timed_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  vt::core::Context bounded = ctx;
  vt::core::CancelFunc cancel;
  // A timeout of zero or less sets no limit in either branch.
  if (timeout_ > vt::core::Duration(0) && transport_keeps_timeout_) {
    req.timeout = timeout_;
  } else if (timeout_ > vt::core::Duration(0)) {
    auto t = vt::core::WithTimeout(ctx, timeout_);
    bounded = t.first;
    cancel = t.second;
  }
  Result<vt::xhttp::Response> res = co_await transport_->RoundTrip(bounded, std::move(req));
  if (cancel) cancel();
  // No answer arrived, so no status class is counted, and the failure may be retried with the
  // linear wait.
  if (!res.ok()) {
    a.err = res.error();
    a.strategy = Strategy::kLinear;
  } else {
    // Counted before the verdict and for each attempt: answers of 503, 503 and 200 add two to the
    // 5xx counter and one to the 2xx counter.
    IncrCode(res->status);
    std::pair<bool, Strategy> verdict = CheckStatus(res->status);
    // The status is judged before the body, so an error status with a cut-off body is reported as
    // the unexpected status.
    if (!verdict.first) {
      a.err = UnexpectedErr(*res);
      a.strategy = verdict.second;
    } else if (res->body_error) {
      // Too large, or cut off: the answer cannot be handed on whole.
      a.err = Errorf("reading the response body: %w", res->body_error);
      a.strategy = vt::core::Is(res->body_error, vt::xhttp::ErrBodyTooLarge()) ? Strategy::kNoRetry
                                                                               : Strategy::kLinear;
    } else {
      a.res = std::move(*res);
    }
  }
  if (timed_) {
    // Measures a single attempt, failed ones included. Waits for the rate limit and between
    // retries lie outside it.
    m_latency_->Timing(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
  }
  co_return a;
}

Task<Result<vt::xhttp::Response>> Client::SendToResponse(vt::core::Context ctx,
                                                         svc::MessageBatch batch) {
  // One child span per message, which interpolations of the request see; all end with the send.
  SpanSet spans;
  if (component::Traced(mgr_.OtelTracer())) {
    // The traced copy replaces the batch for the whole send, so requests rebuilt for a retry see
    // the same child spans.
    message::Batch parts = svc::ToBatch(batch);
    std::pair<message::Batch, std::vector<tracing::Span>> traced =
        tracing::WithChildSpans(mgr_.OtelTracer(), "http_request", parts);
    batch = svc::FromBatch(traced.first);
    spans.spans = std::move(traced.second);
  }
  RequestCreator::Built built = req_creator_.Create(batch);
  if (!built.has_request || built.err) {
    spans.Record(built.err);
    co_return built.err;
  }
  // Error texts name the URL without its password or query values; redacted only when one is
  // made. A URL that is the same for every request is not copied for it.
  std::string own_url;
  const std::string* sent_url = nullptr;
  auto keep_url = [&](const std::string& url) {
    const std::string* fixed = req_creator_.StaticURL();
    if (fixed && *fixed == url) {
      sent_url = fixed;
    } else {
      own_url = url;
      sent_url = &own_url;
    }
  };
  // The URL has to be noted before the request is moved into the attempt.
  keep_url(built.req.url);
  // Captures sent_url by reference, so an error names the URL of the latest request even if a
  // retry was built with another one.
  auto wrap = [&sent_url](const Error& e) { return Errorf("%s: %w", RedactURL(*sent_url), e); };
  auto ended = [&ctx]() { return ctx.Err() ? ctx.Err() : ErrTimedOut(); };

  // Without a rate limit there is nothing to wait for, and no call to make.
  bool may_send = !ctx.IsDone();
  if (may_send && !rate_limit_.empty()) may_send = co_await WaitForAccess(ctx);
  if (!may_send) co_return wrap(ended());
  // Counts retries on top of the first attempt: a value of 3 allows up to four sends.
  int64_t budget = num_retries_;
  Attempt a = co_await DoAttempt(ctx, std::move(built.req));
  Strategy strategy = a.strategy;
  Error last = a.err;
  bool last_was_build = false;
  if (last && strategy == Strategy::kNoRetry) budget = 0;
  // The request is built anew for each retry, because the previous one was moved into its attempt.
  // A build that fails uses up one retry without a wait or a send, and the strategy of the last
  // real attempt stays in force.
  for (int64_t retries = 0; last && retries < budget; ++retries) {
    spans.Record(last);
    RequestCreator::Built next = req_creator_.Create(batch);
    if (!next.has_request || next.err) {
      last = next.err;
      last_was_build = !next.has_request;
      continue;
    }
    last_was_build = false;
    keep_url(next.req.url);
    // Each wait in a statement of its own: the compiler mishandles a co_await in a conditional
    // expression.
    bool go;
    if (strategy == Strategy::kBackoff) {
      go = co_await retry_throttle_->ExponentialRetryWithContext(ctx);
    } else {
      go = co_await retry_throttle_->RetryWithContext(ctx);
    }
    if (!go) co_return wrap(ended());
    // The limiter is asked only after the retry wait, so its permission is fresh when the request
    // goes out.
    if (!rate_limit_.empty()) {
      const bool access = co_await WaitForAccess(ctx);
      if (!access) co_return wrap(ended());
    }
    if (ctx.IsDone()) co_return wrap(ended());
    a = co_await DoAttempt(ctx, std::move(next.req));
    strategy = a.strategy;
    last = a.err;
    if (last && strategy == Strategy::kNoRetry) break;
  }
  if (last) {
    spans.Record(last);
    // When no request could be built, the error goes back as it is, without the URL of an earlier
    // attempt in front of it.
    if (last_was_build) co_return last;
    co_return wrap(last);
  }
  // The throttle is shared by all sends of this client, so one success clears the back-off for the
  // others as well.
  retry_throttle_->Reset();
  // The response is present here, because DoAttempt fills in either the error or the response.
  co_return std::move(*a.res);
}

BatchResult Client::ResponseToBatch(const vt::xhttp::Response& res) const {
  BatchResult out;
  auto annotate = [&](svc::Message& m) {
    m.MetaSetMut("http_status_code", svc::Value::Int(res.status));
    if (meta_extract_filter_.IsEmpty()) return;
    // Header names are compared in lower case and the first value of a repeated header wins, so of
    // two "Set-Cookie" fields only the first reaches the metadata.
    std::set<std::string> seen;
    for (const auto& [name, v] : res.header.fields()) {
      std::string key = LowerASCII(name);
      if (!meta_extract_filter_.Match(key) || !seen.insert(key).second) continue;
      m.MetaSet(key, v);
    }
  };
  std::string ct = res.header.Get("Content-Type");
  // Without a Content-Type header the type stays empty, and the whole body, even an empty one,
  // becomes one message. A header that cannot be parsed is only logged.
  MediaType mt;
  if (!ct.empty()) {
    if (Error e = ParseMediaType(ct, mt); e) {
      log_.Warnf("Failed to parse media type from Content-Type header: %v\n", e.message());
    }
  }
  if (mt.type.rfind("multipart/", 0) == 0) {
    std::pair<std::vector<std::string>, Error> parts =
        SplitMultipart(res.body, mt.params["boundary"]);
    // Each part becomes its own message and carries the status and headers of the whole response.
    // If splitting fails midway, the parts already read are returned together with the error.
    for (std::string& p : parts.first) {
      svc::Message m(std::move(p));
      annotate(m);
      out.batch.push_back(std::move(m));
    }
    if (parts.second) {
      log_.Errorf("Failed to read response: %v\n", parts.second.message());
      out.err = parts.second;
    }
    return out;
  }
  svc::Message m(res.body);
  annotate(m);
  out.batch.push_back(std::move(m));
  return out;
}

Task<BatchResult> Client::Send(vt::core::Context ctx, svc::MessageBatch batch) {
  Result<vt::xhttp::Response> res = co_await SendToResponse(std::move(ctx), std::move(batch));
  if (!res.ok()) {
    BatchResult failed;
    failed.err = res.error();
    co_return failed;
  }
  co_return ResponseToBatch(*res);
}

Error Client::Close(vt::core::Context) {
  client_cancel_();
  return Error();
}

}  // namespace morva::httpclient
