/*
 * Turns the `oauth2` block into a transport wrapper and implements the transport behind it. For
 * each request the transport takes a token from its cache, or posts a client-credentials form when
 * the cache has none that is valid, then sets the Authorization header and hands the request to
 * the base transport. Token requests go to that same base, not back through this transport, so a
 * fetch never asks for a token itself. Two locks share the work: one is held for a whole fetch,
 * the other only while the cached token is read or written.
 */
#include "morva/internal/httpclient/oauth2.h"

#include <map>
#include <mutex>
#include <utility>

#include "morva/internal/httpclient/request_log.h"
#include "morva/internal/httpclient/text.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/value.h"
#include "pkg/core/sprintf.h"
#include "pkg/xcrypto/digest.h"
#include "pkg/xsync/rwmutex.h"

namespace morva::httpclient {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

namespace {

// A missing key and a value of another kind both become "", so callers need only test for
// emptiness: `"access_token": 5` counts as no token.
std::string Str(const value::Value* v) {
  if (v == nullptr) return "";
  if (v->is(value::Kind::kString)) return std::string(v->str().data(), v->str().size());
  return "";
}

struct Token {
  std::string type;
  std::string access;
  // Unset when the server gave no positive lifetime; Valid then accepts the token for as long as
  // the transport lives.
  std::optional<vt::core::TimePoint> expiry;
};

// The comparison ignores case and an absent type counts as bearer: "BEARER" and "" both give
// "Bearer", while a type not listed here goes into the header as the server spelled it.
std::string NormalisedType(const std::string& t) {
  auto eq = [&](const char* want) { return LowerASCII(t) == want; };
  if (t.empty() || eq("bearer")) return "Bearer";
  if (eq("mac")) return "MAC";
  if (eq("basic")) return "Basic";
  return t;
}

// The form POST of one token request: the grant, the scopes joined by blanks and the endpoint
// parameters, the client's key and secret in the Authorization header.
Result<vt::xhttp::Request> TokenRequest(const OAuth2Config& conf) {
  std::map<std::string, std::vector<std::string>> form;
  form["grant_type"].push_back("client_credentials");
  if (!conf.Scopes.empty()) {
    std::string joined;
    for (const std::string& s : conf.Scopes) {
      if (!joined.empty()) joined += " ";
      joined += s;
    }
    form["scope"].push_back(joined);
  }
  for (const auto& [k, v] : conf.EndpointParams) {
    // Endpoint parameters may replace `grant_type` but not a `scope` built from Scopes. With no
    // Scopes configured the form has no such key yet, so a `scope` parameter is accepted.
    if (k != "grant_type" && form.count(k)) {
      return Errorf("oauth2: cannot overwrite parameter %q", k);
    }
    form[k] = v;
  }
  std::string body;
  for (const auto& [k, vs] : form) {
    // A parameter with several values repeats its key, so `audience: [a, b]` becomes
    // `audience=a&audience=b`; an empty list leaves the key out.
    for (const std::string& v : vs) {
      if (!body.empty()) body += "&";
      body += vt::xcrypto::QueryEscape(k) + "=" + vt::xcrypto::QueryEscape(v);
    }
  }
  vt::xhttp::Request req;
  req.method = "POST";
  req.url = conf.TokenURL;
  req.body = std::move(body);
  req.max_response_bytes = 1 << 20;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // Both halves are escaped before they are joined, so a colon inside the key is not taken for the
  // separator: "a:b" is sent as "a%3Ab".
  req.header.Set("Authorization", "Basic " + vt::xcrypto::Base64Encode(
                                                 vt::xcrypto::QueryEscape(conf.ClientKey) + ":" +
                                                 vt::xcrypto::QueryEscape(conf.ClientSecret)));
  return req;
}

class OAuth2Transport final : public vt::xhttp::RoundTripper {
 public:
  OAuth2Transport(OAuth2Config conf, vt::core::Context ctx,
                  std::shared_ptr<vt::xhttp::RoundTripper> base, vt::core::Clock* clock,
                  vt::core::Duration timeout)
      : conf_(std::move(conf)),
        ctx_(std::move(ctx)),
        base_(std::move(base)),
        clock_(clock),
        timeout_(timeout) {}

  vt::core::Task<Result<vt::xhttp::Response>> RoundTrip(const vt::core::Context& ctx,
                                                        vt::xhttp::Request req) override {
    return WithToken(ctx, std::move(req));
  }

 private:
  // The context is a value, not a reference: a coroutine keeps its parameters in its own frame,
  // while a referenced context could be gone when the coroutine resumes.
  vt::core::Task<Result<vt::xhttp::Response>> WithToken(vt::core::Context ctx,
                                                        vt::xhttp::Request req) {
    Result<Token> tok = co_await CurrentToken(ctx);
    if (!tok.ok()) co_return tok.error();
    req.header.Set("Authorization", NormalisedType(tok->type) + " " + tok->access);
    co_return co_await base_->RoundTrip(ctx, std::move(req));
  }

  // The 10 s margin keeps a token from expiring on its way to the server. With `expires_in` 3600
  // it is reused for 3590 s; with 10 or less it is never reused, and serves only the request that
  // fetched it.
  bool Valid(const Token& t) const {
    if (t.access.empty()) return false;
    if (!t.expiry) return true;
    return clock_->Now() < *t.expiry - std::chrono::seconds(10);
  }

  // Returns a copy, so no caller reads token_ after mu_ is released.
  std::optional<Token> Cached() {
    std::lock_guard lock(mu_);
    if (token_ && Valid(*token_)) return token_;
    return std::nullopt;
  }

  vt::core::Task<Result<Token>> CurrentToken(vt::core::Context ctx) {
    if (std::optional<Token> t = Cached()) co_return *t;
    // When the wait ends in an error the lock is not held, so this path returns without unlocking.
    Error locked = co_await fetch_lock_.Lock(ctx);
    if (locked) co_return locked;
    Result<Token> got = Error();
    // Looks again under the fetch lock: another request may have stored a token while this one
    // waited. Without this check, each waiter would fetch its own in turn.
    if (std::optional<Token> t = Cached()) {
      got = *t;
    } else {
      got = co_await Fetch();
      // A failed fetch is not stored; its error goes to this request alone, and the next waiter
      // tries for itself.
      if (got.ok()) {
        std::lock_guard lock(mu_);
        token_ = *got;
      }
    }
    // Nothing between the lock and this line may return early, or every later request without a
    // cached token would wait for ever.
    fetch_lock_.Unlock();
    co_return got;
  }

  // Runs on the client's context rather than that of the request which started it, since the token
  // serves the other waiting requests too.
  vt::core::Task<Result<Token>> Fetch() {
    if (ctx_.IsDone()) co_return ctx_.Err();
    Result<vt::xhttp::Request> made = TokenRequest(conf_);
    if (!made.ok()) co_return made.error();
    vt::xhttp::Request req = std::move(*made);
    // The client's context has no deadline, and the fetch holds up every request waiting for a
    // token: the client's time-out bounds it as it bounds each attempt.
    if (timeout_ > vt::core::Duration(0)) req.timeout = timeout_;
    Result<vt::xhttp::Response> res = Error();
    // The token response holds the access token in its body, so a logging base is asked to leave
    // bodies out of its record.
    if (auto* logged = dynamic_cast<RequestLog*>(base_.get())) {
      res = co_await logged->RoundTripWithoutBodies(ctx_, std::move(req));
    } else {
      res = co_await base_->RoundTrip(ctx_, std::move(req));
    }
    if (!res.ok()) co_return Errorf("oauth2: cannot fetch token: %w", res.error());
    if (res->status < 200 || res->status > 299) {
      std::string shown = res->body.substr(0, 1024);
      co_return Errorf("oauth2: cannot fetch token: %d %s\nResponse: %s", res->status,
                       std::string(vt::xhttp::StatusText(res->status)), shown);
    }
    Result<value::Value> doc = value::DecodeJSON(res->body);
    if (!doc.ok() || !doc->is(value::Kind::kObject)) {
      co_return Error("oauth2: cannot parse token response as JSON");
    }
    Token t;
    t.access = Str(doc->Find("access_token"));
    t.type = Str(doc->Find("token_type"));
    if (t.access.empty()) co_return Error("oauth2: server response missing access_token");
    // The lifetime may come as a number or as text: 3600, 3600.5 and "3600" all give 3600 s. Text
    // that is no number reads as 0, and zero or less leaves the expiry unset.
    if (const value::Value* exp = doc->Find("expires_in")) {
      int64_t secs = 0;
      if (exp->is(value::Kind::kNumber)) {
        secs = exp->number_form() == value::NumberForm::kInteger
                   ? exp->number_int()
                   : static_cast<int64_t>(exp->number_float());
      } else if (exp->is(value::Kind::kInt)) {
        secs = exp->int_value();
      } else if (exp->is(value::Kind::kString)) {
        secs = std::atoll(Str(exp).c_str());
      }
      if (secs > 0) t.expiry = clock_->Now() + std::chrono::seconds(secs);
    }
    co_return t;
  }

  const OAuth2Config conf_;
  const vt::core::Context ctx_;
  const std::shared_ptr<vt::xhttp::RoundTripper> base_;
  vt::core::Clock* const clock_;
  const vt::core::Duration timeout_;
  // Held across co_await during a fetch, so waiters suspend instead of blocking a thread. mu_ is
  // an ordinary mutex and must not be held over a suspension.
  vt::xsync::RWMutex fetch_lock_;
  std::mutex mu_;
  std::optional<Token> token_;
};

}  // namespace

std::shared_ptr<vt::xhttp::RoundTripper> NewOAuth2Transport(
    OAuth2Config conf, vt::core::Context ctx, std::shared_ptr<vt::xhttp::RoundTripper> base,
    vt::core::Clock* clock, vt::core::Duration timeout) {
  return std::make_shared<OAuth2Transport>(std::move(conf), std::move(ctx), std::move(base), clock,
                                           timeout);
}

// No `oauth2` entry gives no wrapper; an entry with `enabled` false gives one that returns base
// unchanged. The fields are read in both states, so a bad value is an error even when the block is
// off.
Result<std::optional<OAuth2Wrapper>> OAuth2ClientCtorFromParsed(const svc::ParsedConfig& conf) {
  if (!conf.Contains({"oauth2"})) return std::optional<OAuth2Wrapper>();
  OAuth2Config c;
  VT_ASSIGN_OR_RETURN(c.Enabled, conf.FieldBool({"oauth2", "enabled"}));
  VT_ASSIGN_OR_RETURN(c.ClientKey, conf.FieldString({"oauth2", "client_key"}));
  VT_ASSIGN_OR_RETURN(c.ClientSecret, conf.FieldString({"oauth2", "client_secret"}));
  VT_ASSIGN_OR_RETURN(c.TokenURL, conf.FieldString({"oauth2", "token_url"}));
  VT_ASSIGN_OR_RETURN(c.Scopes, conf.FieldStringList({"oauth2", "scopes"}));
  if (conf.Contains({"oauth2", "endpoint_params"})) {
    VT_ASSIGN_OR_RETURN(auto params, conf.FieldAnyMap({"oauth2", "endpoint_params"}));
    for (const auto& [k, v] : params) {
      VT_ASSIGN_OR_RETURN(c.EndpointParams[k], v.FieldStringList({}));
    }
  }
  // The settings are captured by value, so the wrapper does not depend on conf afterwards. Each
  // call that builds a transport gives it its own copy and its own token cache.
  return std::optional<OAuth2Wrapper>(
      OAuth2Wrapper([c](vt::core::Context ctx, std::shared_ptr<vt::xhttp::RoundTripper> base,
                        vt::core::Clock* clock,
                        vt::core::Duration timeout) -> std::shared_ptr<vt::xhttp::RoundTripper> {
        if (!c.Enabled) return base;
        return NewOAuth2Transport(c, std::move(ctx), std::move(base), clock, timeout);
      }));
}

}  // namespace morva::httpclient
