/*
 * Bounds AWS calls in time and sends them as signed POST requests. SignedPost passes on to
 * SignedPostTo, which picks the endpoint, retrieves credentials, signs host, path, headers and
 * payload hash, and posts through the session's HTTP client. The context it runs under can come
 * from CallContext, which limits a whole call, or from StepDeadline, whose Begin and End bracket
 * one wait at a time. The remaining functions check names and keys, build forms and read optional
 * fields.
 */
#include "morva/internal/impl/aws/call.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "pkg/blob/s3/sigv4.h"

namespace morva::impl::aws {

namespace s3 = vt::blob::s3;
using vt::core::Result;
using vt::core::Task;

CallContext::CallContext(const vt::core::Context& parent, vt::core::Duration limit,
                         vt::core::Clock& clock) {
  std::pair<vt::core::Context, vt::core::CancelFunc> c =
      vt::core::WithTimeout(parent, limit, clock);
  ctx = c.first;
  cancel = c.second;
}

CallContext::~CallContext() { cancel(); }

// Shared with the timer's callback, which may run on another thread; `expired` is atomic because
// Expired reads it without the lock.
struct StepDeadline::State {
  vt::core::CancelCauseFunc cancel;
  std::atomic<bool> expired{false};
  std::mutex mu;
  std::shared_ptr<vt::core::Timer> timer;  // guarded by mu; set while a step runs
};

StepDeadline::StepDeadline(const vt::core::Context& parent, vt::core::Duration limit,
                           vt::core::Clock& clock)
    : state_(std::make_shared<State>()), limit_(limit), clock_(clock) {
  std::pair<vt::core::Context, vt::core::CancelCauseFunc> c = vt::core::WithCancelCause(parent);
  ctx_ = c.first;
  state_->cancel = c.second;
}

StepDeadline::~StepDeadline() {
  End();
  state_->cancel(vt::core::ErrCanceled());
}

void StepDeadline::Begin() {
  // Weak, because the state holds the timer: a shared pointer in the callback would close a cycle.
  // A callback that runs after destruction finds no state and returns.
  std::weak_ptr<State> weak = state_;
  std::shared_ptr<vt::core::Timer> timer = clock_.AfterFunc(limit_, [weak] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    // Set before the cancel, so that code woken by the ended context already sees Expired() as
    // true.
    s->expired = true;
    s->cancel(vt::core::ErrDeadlineExceeded());
  });
  std::lock_guard<std::mutex> l(state_->mu);
  // A second Begin without End replaces the running timer, so the limit counts from the newest
  // Begin.
  if (state_->timer) state_->timer->Stop();
  state_->timer = std::move(timer);
}

void StepDeadline::End() {
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->timer) state_->timer->Stop();
  state_->timer.reset();
}

bool StepDeadline::Expired() const { return state_->expired; }

Task<Result<vt::xhttp::Response>> SignedPost(const Session& s, vt::core::Context ctx,
                                             std::string service, vt::xhttp::Header header,
                                             std::string payload) {
  return SignedPostTo(s, std::move(ctx), std::move(service), "", std::move(header),
                      std::move(payload), 1 << 20);
}

Task<Result<vt::xhttp::Response>> SignedPostTo(const Session& s, vt::core::Context ctx,
                                               std::string service, std::string escaped_path,
                                               vt::xhttp::Header header, std::string payload,
                                               int64_t max_response_bytes) {
  std::string endpoint = s.endpoint;
  if (endpoint.empty()) endpoint = "https://" + service + "." + s.region + ".amazonaws.com";
  Result<s3::Credentials> creds = co_await s.credentials->Retrieve(ctx);
  if (!creds.ok()) co_return creds.error();
  size_t sep = endpoint.find("://");
  std::string rest = sep == std::string::npos ? endpoint : endpoint.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string base = slash == std::string::npos ? "" : rest.substr(slash);
  while (!escaped_path.empty() && !base.empty() && base.back() == '/') base.pop_back();
  std::string path = base + escaped_path;
  if (path.empty()) path = "/";
  s3::SigningRequest sr;
  sr.method = "POST";
  sr.host = rest.substr(0, slash);
  // The URL keeps the path as given while the signature covers it escaped once more: "%3A" in a
  // segment is signed as "%253A". Without `escaped_path` the endpoint's own path is signed
  // unchanged.
  sr.escaped_path = escaped_path.empty() ? path : s3::URIEncode(path, true);
  sr.header = std::move(header);
  // Hashed before the payload is moved into the request below.
  sr.payload_hash = s3::HexSHA256(payload);
  s3::SignRequest(
      sr, *creds, s.region, service,
      std::chrono::time_point_cast<vt::core::Duration>(std::chrono::system_clock::now()));
  vt::xhttp::Request req;
  req.method = "POST";
  req.url = (sep == std::string::npos ? "" : endpoint.substr(0, sep + 3)) + sr.host + path;
  req.header = std::move(sr.header);
  req.body = std::move(payload);
  req.max_response_bytes = max_response_bytes;
  co_return co_await s.http->Do(ctx, std::move(req));
}

// The pair starts with "&", so the form must already hold its first pair.
void AddFormPair(std::string& form, const std::string& k, const std::string& v) {
  form += "&" + s3::URIEncode(k, false) + "=" + s3::URIEncode(v, false);
}

bool IsValidAttributeName(std::string_view key) {
  std::string k(key);
  // Lowered in a copy so that the prefix test also catches "AWS.x"; "aws" without a dot passes.
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  if (k.empty() || k.front() == '.' || k.back() == '.') return false;
  if (k.find("..") != std::string::npos) return false;
  if (k.rfind("aws.", 0) == 0 || k.rfind("amazon.", 0) == 0) return false;
  return std::all_of(k.begin(), k.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

vt::core::Error CheckObjectKey(std::string_view key) {
  if (!key.empty()) return vt::core::Error();
  return vt::core::Error("an object key cannot be empty");
}

Result<std::optional<pub::service::InterpolatedString>> OptionalInterpolated(
    const pub::service::ParsedConfig& conf, const std::string& name) {
  using Opt = std::optional<pub::service::InterpolatedString>;
  // An absent field is a success without a value; a present one that cannot be read is an error.
  if (!conf.Contains({name})) return Opt();
  VT_ASSIGN_OR_RETURN(pub::service::InterpolatedString s,
                      pub::service::FieldInterpolatedString(conf, {name}));
  return Opt(std::move(s));
}

}  // namespace morva::impl::aws
