/*
 * Obtains temporary credentials by posting a signed AssumeRole form to STS and parsing the XML
 * answer. EnrichConfigWithAssumeRole stacks two providers: the inner one makes a call for each
 * Retrieve, the outer one lets concurrent callers share a single call. The outer provider's state
 * is the current flight, guarded by its mutex; the fetch stores its result there, clears the
 * flight and then wakes the waiters. Finished results are not kept for later callers, so caching
 * has to be layered on top.
 */
#include "pkg/blob/s3/sts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <pugixml.hpp>

#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"

namespace vt::blob::s3 {

namespace {

using core::Error;
using core::Result;
using core::Task;

class AssumeRoleProvider final : public CredentialsProvider {
 public:
  AssumeRoleProvider(AWSConfig base, AssumeRoleOptions opts)
      : base_(std::move(base)), opts_(std::move(opts)) {
    // base_ is this provider's own copy, so filling in a client here leaves the caller's
    // configuration untouched.
    if (!base_.http) base_.http = xhttp::NewDefaultClient();
  }

  // Asks the base provider for credentials every time, so rotated base credentials are picked up
  // by the next call. The form body is finished before it is hashed and must not change after
  // signing.
  Task<Result<Credentials>> Retrieve(core::Context ctx) override {
    auto creds = co_await base_.credentials->Retrieve(ctx);
    if (!creds.ok()) co_return core::Errorf("sts: retrieving base credentials: %w", creds.error());
    std::string endpoint = opts_.endpoint;
    if (endpoint.empty()) {
      const char* env = std::getenv("AWS_ENDPOINT_URL_STS");
      endpoint = env && *env ? env : "https://sts." + base_.region + ".amazonaws.com";
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    std::string session = opts_.session_name;
    if (session.empty()) {
      session =
          core::Sprintf("vellumtide-%d", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    }
    std::string body =
        "Action=AssumeRole&Version=2011-06-15&RoleArn=" + URIEncode(opts_.role_arn, false) +
        "&RoleSessionName=" + URIEncode(session, false);
    // Minutes become seconds, so 15 is sent as DurationSeconds=900. Without a value the field is
    // left out and STS applies its own default.
    if (opts_.duration_minutes) {
      body += "&DurationSeconds=" + std::to_string(*opts_.duration_minutes * 60);
    }
    if (!opts_.external_id.empty()) body += "&ExternalId=" + URIEncode(opts_.external_id, false);
    size_t sep = endpoint.find("://");
    std::string rest = sep == std::string::npos ? endpoint : endpoint.substr(sep + 3);
    SigningRequest sr;
    sr.method = "POST";
    size_t slash = rest.find('/');
    sr.host = rest.substr(0, slash);
    // The signed path must equal the path that is sent. Trailing slashes are already gone, so an
    // endpoint ending in host/sts/ signs "/sts" and is used as it is, while a bare host signs "/"
    // and gets that slash appended to the URL below.
    sr.escaped_path = slash == std::string::npos ? "/" : rest.substr(slash);
    sr.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    sr.payload_hash = HexSHA256(body);
    // The signing region is the configuration's, even when the endpoint was overridden.
    SignRequest(sr, *creds, base_.region, "sts",
                std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now()));
    xhttp::Request req;
    req.method = "POST";
    req.url = endpoint + (slash == std::string::npos ? "/" : "");
    req.header = std::move(sr.header);
    req.body = std::move(body);
    req.max_response_bytes = 1 << 20;
    auto resp = co_await base_.http->Do(ctx, std::move(req));
    if (!resp.ok()) co_return core::Errorf("sts: AssumeRole: %w", resp.error());
    // STS explains a refusal in an XML ErrorResponse. If the body is not XML, code and message
    // stay empty and the status alone tells what happened.
    if (resp->status != 200) {
      pugi::xml_document doc;
      std::string code, message;
      if (doc.load_buffer(resp->body.data(), resp->body.size())) {
        auto err = doc.child("ErrorResponse").child("Error");
        code = err.child_value("Code");
        message = err.child_value("Message");
      }
      co_return Error(
          core::Sprintf("sts: AssumeRole: status %d %s: %s", resp->status, code, message));
    }
    if (resp->body_error) co_return core::Errorf("sts: AssumeRole: %w", resp->body_error);
    co_return ParseAssumeRoleResponse(resp->body);
  }

 private:
  AWSConfig base_;
  AssumeRoleOptions opts_;
};

// Must be owned by a shared_ptr, because Retrieve calls shared_from_this to keep the object alive
// for the detached fetch.
class AssumeRoleProviderWrapper final
    : public CredentialsProvider,
      public std::enable_shared_from_this<AssumeRoleProviderWrapper> {
 public:
  AssumeRoleProviderWrapper(CredentialsProviderPtr provider,
                            std::shared_ptr<const instrumentation::Scope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  Task<Result<Credentials>> Retrieve(core::Context ctx) override {
    // A caller whose context has already ended neither starts a call nor joins one.
    if (ctx.IsDone()) co_return ctx.Err();
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      // Looking for a flight and creating one happen under the same lock, so exactly one of
      // several simultaneous callers becomes the leader.
      std::lock_guard<std::mutex> lock1(mu_);
      if (!flight_) {
        flight_ = std::make_shared<Flight>();
        leader = true;
      }
      // Each caller holds its own reference, since Fetch clears flight_ before the waiters read
      // the result.
      flight = flight_;
    }
    if (leader) {
      // The call is shared, so it must not end with the context of whoever happened to start
      // it: it runs as a task of its own, under its own deadline.
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(ex, Fetch(shared_from_this(), flight, core::WithoutCancel(ctx)),
                            boost::asio::detached);
    }
    // The leader waits here like everyone else, under its own context; giving up ends only that
    // caller's wait.
    Task<Error> waiting = core::WaitEvent(flight->done, ctx);
    Error ended = co_await std::move(waiting);
    if (ended) co_return ended;
    Result<Credentials> shared = Error("no result");
    {
      std::lock_guard<std::mutex> lock3(mu_);
      shared = flight->result;
    }
    // Logging is done per waiter, not per STS call: three callers sharing one call write three
    // lines, and those that gave up write none.
    if (!shared.ok()) {
      scope_->Logger().Error(ctx, "error fetching credentials for assume role provider",
                             logging::Error(shared.error()));
      co_return shared.error();
    }
    scope_->Logger().Info(ctx, "successfully fetched credentials for assume role provider");
    co_return shared;
  }

 private:
  // The shared call's own bound, since it outlives callers that give up on it.
  static constexpr core::Duration kFetchTimeout = std::chrono::seconds(30);

  // One shared call. result is written once, under mu_, before done is set, and outlives the call
  // for as long as a waiter holds the flight.
  struct Flight {
    core::Event done;
    Result<Credentials> result = Error("pending");
  };

  // Static with self and flight passed by value, so the coroutine frame owns both even if all
  // callers and the provider's owner are gone.
  static Task<void> Fetch(std::shared_ptr<AssumeRoleProviderWrapper> self,
                          std::shared_ptr<Flight> flight, core::Context values) {
    auto bounded = core::WithTimeout(values, kFetchTimeout);
    Result<Credentials> fetched = Error("pending");
    try {
      fetched = co_await self->provider_->Retrieve(bounded.first);
    } catch (const std::exception& e) {
      // Waiters must always be woken, whatever the call threw (an allocation failure).
      fetched = Error(core::Sprintf("sts: fetching credentials: %s", e.what()));
    }
    bounded.second();
    {
      // The result is stored and the flight cleared in one step: whoever arrives later starts a
      // new call. done is set only afterwards, outside the lock, so woken waiters find the result
      // and can take mu_.
      std::lock_guard<std::mutex> lock2(self->mu_);
      flight->result = std::move(fetched);
      self->flight_.reset();
    }
    flight->done.Set();
  }

  CredentialsProviderPtr provider_;
  std::shared_ptr<const instrumentation::Scope> scope_;
  std::mutex mu_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace

// Missing elements read as empty strings in pugixml, so an XML document of another shape ends at
// the Valid check rather than failing earlier. The session token is not part of that check.
Result<Credentials> ParseAssumeRoleResponse(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return Error("sts: answer is not XML");
  auto c = doc.child("AssumeRoleResponse").child("AssumeRoleResult").child("Credentials");
  Credentials out;
  out.access_key_id = c.child_value("AccessKeyId");
  out.secret_access_key = c.child_value("SecretAccessKey");
  out.session_token = c.child_value("SessionToken");
  out.source = "AssumeRoleProvider";
  auto exp = core::ParseRFC3339(c.child_value("Expiration"));
  // Without a readable Expiration the credentials are returned as not expiring.
  if (exp.ok()) {
    out.can_expire = true;
    out.expires = *exp;
  }
  std::string arn = doc.child("AssumeRoleResponse")
                        .child("AssumeRoleResult")
                        .child("AssumedRoleUser")
                        .child_value("Arn");
  // arn:aws:sts::<account>:assumed-role/...
  size_t a = arn.find("::");
  // In arn:aws:sts::123456789012:assumed-role/x the double colon is at 11 and the next colon at
  // 25, so 25 - 11 - 2 = 12 characters are taken from 13 on.
  if (a != std::string::npos) out.account_id = arn.substr(a + 2, arn.find(':', a + 2) - a - 2);
  if (!out.Valid()) return Error("sts: AssumeRole answer without credentials");
  return out;
}

CredentialsProviderPtr NewAssumeRoleProvider(const AWSConfig& base, AssumeRoleOptions opts) {
  return std::make_shared<AssumeRoleProvider>(base, std::move(opts));
}

CredentialsProviderPtr NewAssumeRoleProviderWrapper(
    CredentialsProviderPtr provider, std::shared_ptr<const instrumentation::Scope> scope) {
  return std::make_shared<AssumeRoleProviderWrapper>(std::move(provider), std::move(scope));
}

Result<AWSConfig> EnrichConfigWithAssumeRole(const AWSConfig& cfg,
                                             std::shared_ptr<const instrumentation::Scope> scope,
                                             const std::string& assume_role_arn,
                                             const std::string& maybe_assume_role_minutes) {
  AssumeRoleOptions opts;
  opts.role_arn = assume_role_arn;
  if (!maybe_assume_role_minutes.empty()) {
    int64_t minutes = 0;
    const char* b = maybe_assume_role_minutes.data();
    const char* e = b + maybe_assume_role_minutes.size();
    auto [ptr, ec] = std::from_chars(b, e, minutes);
    // The whole text must be consumed: "15" passes, while "15m", "+15" and a number too large for
    // int64_t fail. An empty text never gets here and leaves the duration unset.
    if (ec != std::errc() || ptr != e) {
      return core::Errorf("error parsing assumeRoleDurationMinutes: %s, err: %w",
                          maybe_assume_role_minutes,
                          Error(core::Sprintf("strconv.Atoi: parsing %s: invalid syntax",
                                              core::Quote(maybe_assume_role_minutes))));
    }
    opts.duration_minutes = minutes;
  }
  AWSConfig out = cfg;
  out.credentials =
      NewAssumeRoleProviderWrapper(NewAssumeRoleProvider(cfg, std::move(opts)), std::move(scope));
  return out;
}

}  // namespace vt::blob::s3
