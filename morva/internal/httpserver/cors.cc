/*
 * Adds CORS headers to answers for allowed origins and answers OPTIONS requests itself.
 * CORSConfig::WrapHandler reduces the configured list to a shared, read-only Origins, and WithCORS
 * consults it on each request. A request from an origin that is not listed still reaches the
 * handler, only without CORS headers, which leaves the refusal to the browser. While the layer is
 * enabled, no OPTIONS request gets to the wrapped handler.
 */
#include "morva/internal/httpserver/cors.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/xhttp/http.h"

namespace morva::httpserver {

namespace {

constexpr std::string_view kAllowedMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
// Kept in the form CanonicalHeader produces, because HeadersAllowed compares exactly after
// converting.
constexpr std::string_view kSimpleHeaders[] = {"Accept", "Accept-Language", "Content-Language",
                                               "Origin"};

// "x-custom-thing" → "X-Custom-Thing".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks a comma-separated list entry by entry, ignoring empty ones: " accept-language ,, origin"
// passes, "accept, X-Custom" fails at its second entry. An empty or absent list passes.
bool HeadersAllowed(std::string_view requested) {
  while (!requested.empty()) {
    size_t comma = requested.find(',');
    std::string_view entry = Trim(requested.substr(0, comma));
    // Without another comma the rest becomes empty, which ends the loop after this entry.
    requested = comma == std::string_view::npos ? std::string_view() : requested.substr(comma + 1);
    if (entry.empty()) continue;
    std::string canon = CanonicalHeader(entry);
    if (std::find(std::begin(kSimpleHeaders), std::end(kSimpleHeaders), canon) ==
        std::end(kSimpleHeaders)) {
      return false;
    }
  }
  return true;
}

vt::xhttp::Response Status(int status) {
  vt::xhttp::Response r;
  r.status = status;
  return r;
}

// Whether `list` names `origin`, or holds "*"; a request without an origin is never listed.
bool Listed(const std::vector<std::string>& list, std::string_view origin) {
  if (origin.empty()) return false;
  return std::any_of(list.begin(), list.end(),
                     [origin](const std::string& o) { return o == "*" || o == origin; });
}

struct Origins {
  std::vector<std::string> list;  // {"*"} when any origin is allowed
  bool any = false;
  bool Allowed(const std::string& origin) const { return Listed(list, origin); }
};

vt::core::Task<vt::xhttp::Response> WithCORS(std::shared_ptr<const Origins> origins,
                                             vt::xhttp::Handler next, const vt::core::Context& ctx,
                                             const vt::xhttp::Request& req) {
  const std::string origin = req.header.Get("Origin");
  const bool preflight = req.method == "OPTIONS";
  if (!origins->Allowed(origin)) {
    // A bare 200 without allow headers is how a pre-flight is denied.
    if (preflight) co_return Status(200);
    co_return co_await next(ctx, req);
  }
  vt::xhttp::Header cors;
  if (preflight) {
    std::optional<std::string> method = req.header.Find("Access-Control-Request-Method");
    // Find tells an absent header (400) from a present but unsupported method (405). Method names
    // are case-sensitive, so "put" gets 405.
    if (!method) co_return Status(400);
    if (std::find(std::begin(kAllowedMethods), std::end(kAllowedMethods), *method) ==
        std::end(kAllowedMethods)) {
      co_return Status(405);
    }
    if (!HeadersAllowed(req.header.Get("Access-Control-Request-Headers"))) co_return Status(403);
    // Browsers accept GET, HEAD and POST without having them listed, so only PUT, PATCH and DELETE
    // are named.
    if (*method != "GET" && *method != "HEAD" && *method != "POST") {
      cors.Set("Access-Control-Allow-Methods", *method);
    }
  }
  // With several origins the allow-origin value depends on the request, and caches must be told
  // so. A list with "*" was cut to one entry and answers "*" to all.
  if (origins->list.size() > 1) cors.Add("Vary", "Origin");
  cors.Set("Access-Control-Allow-Origin", origins->any ? "*" : origin);
  vt::xhttp::Response r;
  if (preflight) {
    r = Status(200);
  } else {
    r = co_await next(ctx, req);
  }
  // Applied after the handler has run, since its response replaces r. Vary is added so the
  // handler's own values survive; the other fields overwrite what the handler set.
  for (const auto& field : cors.fields()) {
    if (field.first == "Vary") {
      r.header.Add(field.first, field.second);
    } else {
      r.header.Set(field.first, field.second);
    }
  }
  co_return r;
}

}  // namespace

bool CORSConfig::Allows(std::string_view origin) const {
  return Enabled && Listed(AllowedOrigins, origin);
}

vt::core::Result<vt::xhttp::Handler> CORSConfig::WrapHandler(vt::xhttp::Handler handler) const {
  if (!Enabled) return handler;
  if (AllowedOrigins.empty()) return vt::core::Error("must specify at least one allowed origin");
  auto origins = std::make_shared<Origins>();
  origins->any =
      std::find(AllowedOrigins.begin(), AllowedOrigins.end(), "*") != AllowedOrigins.end();
  // "*" anywhere makes the other entries pointless, and the single-entry list also keeps WithCORS
  // from adding Vary.
  origins->list = origins->any ? std::vector<std::string>{"*"} : AllowedOrigins;
  return vt::xhttp::Handler([origins, handler = std::move(handler)](const vt::core::Context& ctx,
                                                                    const vt::xhttp::Request& req) {
    return WithCORS(origins, handler, ctx, req);
  });
}

}  // namespace morva::httpserver
