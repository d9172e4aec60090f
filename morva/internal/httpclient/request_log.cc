/*
 * Wraps a transport and writes one record per exchange once the base has answered, whether it
 * succeeded or failed. Do describes the request before giving it away, awaits the base, adds the
 * response or the error, and returns the result unchanged. Header values that look like
 * credentials, passwords in URLs and the values of query parameters are replaced before they enter
 * the record. Bodies are shortened when large, and left out when the caller asks for that.
 */
#include "morva/internal/httpclient/request_log.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "morva/internal/httpclient/text.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/value.h"
#include "pkg/core/sprintf.h"

namespace morva::httpclient {

using vt::core::Result;

namespace {

// A repeated name becomes one entry with its values joined by blanks: `Accept: a` and `Accept: b`
// are shown as "a b". Redaction happens per value, before the joining.
value::Value HeaderMap(const vt::xhttp::Header& h) {
  value::Object out;
  for (const auto& [name, v] : h.fields()) {
    value::Bytes key(name);
    std::string shown = IsCredentialHeader(name) ? std::string(kRedacted) : v;
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(std::move(key), value::Value::String(std::move(shown)));
    } else {
      std::string joined(it->second.str().data(), it->second.str().size());
      joined += " ";
      joined += shown;
      it->second = value::Value::String(std::move(joined));
    }
  }
  return value::Value::MakeObject(std::move(out));
}

// A JSON body is logged as a nested value, other text as a string and an empty body as null. The
// size is tested first, so a large body is never decoded; its cut start would seldom be valid JSON
// anyway.
value::Value BodyValue(const std::string& body) {
  if (body.empty()) return value::Value();
  if (body.size() > kLoggedBodyBytes) {
    return value::Value::String(body.substr(0, kLoggedBodyBytes) +
                                vt::core::Sprintf("... (%d bytes in all)", body.size()));
  }
  Result<value::Value> v = value::DecodeJSON(body);
  if (v.ok()) return *v;
  return value::Value::String(body);
}

// Expects upper case, which NewRequestLog provides. FATAL is written at error level. On false,
// `out` is left unset and must not be read.
bool LevelOf(const std::string& level, log::Level& out) {
  if (level == "TRACE") {
    out = log::Level::kTrace;
  } else if (level == "DEBUG") {
    out = log::Level::kDebug;
  } else if (level == "INFO") {
    out = log::Level::kInfo;
  } else if (level == "WARN") {
    out = log::Level::kWarn;
  } else if (level == "ERROR" || level == "FATAL") {
    out = log::Level::kError;
  } else {
    return false;
  }
  return true;
}

// An unknown level or a missing logger drops the record silently; the exchange itself is not
// affected.
void Write(const log::ModularPtr& logger, const std::string& level, value::Object record) {
  log::Level lvl;
  if (!logger || !LevelOf(level, lvl)) return;
  logger->With("access_log", value::Value::MakeObject(std::move(record)))
      ->Logf(lvl, "http request log", {});
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  std::string n = LowerASCII(name);
  if (n == "cookie" || n == "set-cookie") return true;
  // Matches anywhere in the name, so "auth" covers Authorization, Proxy-Authorization and
  // X-Auth-Token. It also hides harmless names such as X-Author.
  for (const char* part : {"auth", "token", "secret", "password", "session", "api-key", "apikey"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t auth_start = scheme + 3;
    // The authority ends at the first of these characters, so an '@' in the path or query is not
    // taken for the end of a password.
    size_t auth_end = out.find_first_of("/?#", auth_start);
    if (auth_end == std::string::npos) auth_end = out.size();
    // Searches backwards for the last '@', so a password that itself contains one is replaced
    // whole.
    size_t at = out.rfind('@', auth_end);
    if (at != std::string::npos && at >= auth_start) {
      size_t colon = out.find(':', auth_start);
      if (colon != std::string::npos && colon < at) {
        out.replace(colon + 1, at - colon - 1, kRedacted);
      }
    }
  }
  // Looked up only after the replacement above, which may have changed the length and moved every
  // later position.
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t frag = out.find('#', q);
  std::string query =
      out.substr(q + 1, frag == std::string::npos ? std::string::npos : frag - q - 1);
  std::string rebuilt;
  size_t pos = 0;
  // The `<=` allows a final empty pair, so "a=1&" keeps its trailing "&". The loop ends because
  // pos becomes size + 1 after the last pair.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string_view pair(query.data() + pos, amp - pos);
    // Testing pos as well keeps a leading "&", where rebuilt is still empty after the first pair.
    if (!rebuilt.empty() || pos > 0) rebuilt += "&";
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      rebuilt += pair;
    } else {
      rebuilt += pair.substr(0, eq + 1);
      rebuilt += kRedacted;
    }
    pos = amp + 1;
  }
  return out.substr(0, q + 1) + rebuilt +
         (frag == std::string::npos ? std::string() : out.substr(frag));
}

RequestLog::RequestLog(std::shared_ptr<vt::xhttp::RoundTripper> base, log::ModularPtr logger,
                       std::string level)
    : base_(std::move(base)), logger_(std::move(logger)), level_(std::move(level)) {}

vt::core::Task<Result<vt::xhttp::Response>> RequestLog::RoundTrip(const vt::core::Context& ctx,
                                                                  vt::xhttp::Request req) {
  return Do(ctx, std::move(req), true);
}

vt::core::Task<Result<vt::xhttp::Response>> RequestLog::RoundTripWithoutBodies(
    const vt::core::Context& ctx, vt::xhttp::Request req) {
  return Do(ctx, std::move(req), false);
}

// Takes the context by value, since this coroutine may resume after the reference given to
// RoundTrip has ended.
vt::core::Task<Result<vt::xhttp::Response>> RequestLog::Do(vt::core::Context ctx,
                                                           vt::xhttp::Request req, bool bodies) {
  // A steady clock, so that setting the system time during a request cannot distort elapsed_ns.
  const auto start = std::chrono::steady_clock::now();
  value::Object request;
  // The request must be described before the call below, which moves it into the base transport.
  request.emplace(value::Bytes("url"), value::Value::String(RedactURL(req.url)));
  request.emplace(value::Bytes("method"), value::Value::String(req.method));
  request.emplace(value::Bytes("header"), HeaderMap(req.header));
  request.emplace(value::Bytes("body"), bodies ? BodyValue(req.body) : value::Value());
  Result<vt::xhttp::Response> res = co_await base_->RoundTrip(ctx, std::move(req));
  value::Object record;
  record.emplace(value::Bytes("elapsed_ns"),
                 value::Value::Int(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count()));
  record.emplace(value::Bytes("request"), value::Value::MakeObject(std::move(request)));
  std::string problems;
  if (!res.ok()) {
    problems = vt::core::Sprintf("error doing actual request: %v", res.error().message());
  } else {
    value::Object response;
    response.emplace(value::Bytes("status_code"), value::Value::Int(res->status));
    response.emplace(value::Bytes("content_length"), value::Value::Int(res->content_length));
    response.emplace(value::Bytes("header"), HeaderMap(res->header));
    response.emplace(value::Bytes("body"), bodies ? BodyValue(res->body) : value::Value());
    record.emplace(value::Bytes("response"), value::Value::MakeObject(std::move(response)));
    // An answer whose body broke off is still a response: its record holds both `response` and
    // `error`, whereas a failed request has only `error`.
    if (res->body_error) {
      problems = vt::core::Sprintf("error copy response body: %v", res->body_error.message());
    }
  }
  if (!problems.empty()) {
    record.emplace(value::Bytes("error"), value::Value::String(problems));
  }
  Write(logger_, level_, std::move(record));
  co_return res;
}

// A blank level returns base itself, so no wrapper is added and OAuth2Transport finds no
// RequestLog beneath it. An unknown level still wraps, but Write then drops each record.
std::shared_ptr<vt::xhttp::RoundTripper> NewRequestLog(
    std::shared_ptr<vt::xhttp::RoundTripper> base, log::ModularPtr logger,
    const std::string& level) {
  std::string l = TrimSpace(level);
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : l) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (l.empty()) return base;
  return std::make_shared<RequestLog>(std::move(base), std::move(logger), std::move(l));
}

}  // namespace morva::httpclient
