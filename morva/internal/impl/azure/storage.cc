/*
 * Turns a component's credential settings into an HTTP client for the Azure blob, queue or table
 * service. The functions taking a parsed config read the credentials, and NewStorageClient picks
 * one way to authorize and fills the settings a StorageClient keeps. StorageClient::Send then
 * builds, authorizes and sends one call; a response with an error status is still a response,
 * which ErrorFrom can turn into an Error. Two process-wide flags, set through
 * SetTenantConfigurations, decide whether the default credential may be used, and they are read
 * when a client is made, so they must be set before that.
 */
#include "morva/internal/impl/azure/storage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <pugixml.hpp>

#include "morva/public/service/value.h"
#include "pkg/blob/azblob/client.h"
#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/guarded_client.h"

namespace morva::impl::azure {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// The word serves twice: as a label of the host name and, with "endpoint" appended, as a key such
// as "queueendpoint". It has to be lower case, because ConnectionStringParts lowers its keys.
const char* ServiceWord(Service s) {
  switch (s) {
    case Service::kBlob:
      return "blob";
    case Service::kQueue:
      return "queue";
    case Service::kTable:
      return "table";
  }
  return "blob";
}

// Sent with each request. The service also uses the version to decide what the signed text looks
// like, so a change here means checking the signing in Send.
const char* APIVersion(Service s) { return s == Service::kTable ? "2019-02-02" : "2021-08-06"; }

std::string QueryString(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += "&";
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

// Splits an address into origin and path.
void SplitAddress(std::string e, std::string& origin, std::string& path) {
  while (!e.empty() && e.back() == '/') e.pop_back();
  size_t sep = e.find("://");
  size_t slash = e.find('/', sep == std::string::npos ? 0 : sep + 3);
  origin = slash == std::string::npos ? e : e.substr(0, slash);
  path = slash == std::string::npos ? "" : e.substr(slash);
}

// The name becomes part of a host name, where a slash, dot or at sign would change which host is
// addressed. An empty name is refused too.
bool ValidAccountName(const std::string& a) {
  if (a.empty()) return false;
  return std::all_of(a.begin(), a.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

}  // namespace

std::string Lower(std::string s) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes UTC, for example "Thu, 01 Jan 1970 00:00:00 GMT" for second 0. The day and month names
// come from the process's locale, so the C locale's English names are assumed.
std::string HTTPDate(vt::core::WallTime t) {
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Returns nothing when the text does not fit the pattern. Whatever follows the seconds is not
// looked at, and the time is read as UTC.
std::optional<int64_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  if (!strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

std::string RFC3339(int64_t unix_seconds) {
  std::time_t secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Keys are lowered, so lookups must use lower case. A value starts after the first equals sign,
// which keeps the padding of a base64 key: "AccountKey=ab==" gives "ab==". Pieces without an
// equals sign are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ConnectionStringParts(const std::string& cs) {
  std::map<std::string, std::string> parts;
  size_t start = 0;
  while (start <= cs.size()) {
    size_t end = cs.find(';', start);
    if (end == std::string::npos) end = cs.size();
    std::string kv = cs.substr(start, end - start);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) parts[Lower(kv.substr(0, eq))] = kv.substr(eq + 1);
    // With no semicolon left, end is the string's size and start moves one past it, which ends the
    // loop.
    start = end + 1;
  }
  return parts;
}

std::map<std::string, std::string> UserMetadata(const vt::xhttp::Header& h) {
  std::map<std::string, std::string> meta;
  for (const auto& [name, value] : h.fields()) {
    std::string l = Lower(name);
    // The 10 is the length of the prefix: "X-Ms-Meta-Team" gives "team". Empty values are dropped,
    // so a caller cannot tell them from missing ones.
    if (l.rfind("x-ms-meta-", 0) == 0 && !value.empty()) meta[l.substr(10)] = value;
  }
  return meta;
}

// Reads the environment at each lookup and copies the value. An unset variable gives no value
// while an empty one gives an empty string; the callers in this file treat both alike.
EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A space gives %20,
// and a slash gives %2F unless keep_slash is set, as is needed for a path whose slashes separate
// segments.
std::string Escape(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Hides signature values in text meant for logs and errors: "?sv=1&sig=abc&se=2" becomes
// "?sv=1&sig=REDACTED&se=2".
std::string RedactSAS(std::string text) {
  size_t pos = 0;
  while ((pos = text.find("sig=", pos)) != std::string::npos) {
    // The match must start a parameter, so "mysig=" is left alone. The position moves on before
    // the test, so a rejected match is not found again.
    bool starts = pos == 0 || text[pos - 1] == '?' || text[pos - 1] == '&' ||
                  text[pos - 1] == ';' || text[pos - 1] == ' ' || text[pos - 1] == '"';
    pos += 4;
    if (!starts) continue;
    size_t end = pos;
    while (end < text.size() && text[end] != '&' && text[end] != ' ' && text[end] != '"' &&
           text[end] != ';' && text[end] != '\n')
      ++end;
    text.replace(pos, end - pos, "REDACTED");
    // Steps over the eight letters just written, so the search goes on behind them.
    pos += 8;
  }
  return text;
}

const ResponseError* DirectResponseError(const Error& err) {
  if (!err) return nullptr;
  // Looks at the error's own payload only and gives null for a payload of another type. The
  // pointer is borrowed: it is valid while some copy of the error keeps the payload alive.
  return dynamic_cast<const ResponseError*>(err.payload());
}

const ResponseError* AnyResponseError(const Error& err) { return vt::core::As<ResponseError>(err); }

// Each field defaults to an empty string, so ReadCredentials can read all four without asking
// which are set. The lint rule flags a connection string that has neither an account name nor the
// development flag while storage_account is empty, because parseStorageConnectionString would have
// no name to add.
svc::ConfigSpec azureComponentSpec() {
  svc::ConfigSpec spec;
  spec.Categories({"Services", "Azure"})
      .Field(svc::NewStringField("storage_account")
                 .Description("The storage account to access. This field is ignored if "
                              "`storage_connection_string` is set.")
                 .Default(""))
      .Field(svc::NewStringField("storage_access_key")
                 .Description("The storage account access key. This field is ignored if "
                              "`storage_connection_string` is set.")
                 .Default("")
                 .Secret())
      .Field(svc::NewStringField("storage_connection_string")
                 .Description("A storage account connection string. This field is required if "
                              "`storage_account` and `storage_access_key` / `storage_sas_token` "
                              "are not set.")
                 .Default("")
                 .Secret())
      .Field(svc::NewStringField("storage_sas_token")
                 .Description("The storage account SAS token. This field is ignored if "
                              "`storage_connection_string` or `storage_access_key` are set.")
                 .Default("")
                 .Secret())
      .LintRule(
          "root = if this.storage_connection_string.or(\"\") != \"\" && "
          "!this.storage_connection_string.contains(\"AccountName=\") && "
          "!this.storage_connection_string.contains(\"UseDevelopmentStorage=true;\") && "
          "this.storage_account.or(\"\") == \"\" { [ \"storage_account must be set if "
          "storage_connection_string does not contain the \\\"AccountName\\\" parameter\" ] }");
  return spec;
}

std::string parseStorageConnectionString(std::string cs, const std::string& account,
                                         const EnvLookup& env) {
  // The development shorthand replaces the whole string, so anything else given beside it is
  // dropped. The emulator takes the account as the first path segment rather than as part of the
  // host name.
  if (cs.find("UseDevelopmentStorage=true;") != std::string::npos) {
    auto port = [&](const char* name, const char* def) {
      std::optional<std::string> v = env ? env(name) : std::nullopt;
      return v && !v->empty() ? *v : std::string(def);
    };
    cs = vt::core::Sprintf(
        "DefaultEndpointsProtocol=http;AccountName=%s;AccountKey=%s;"
        "BlobEndpoint=http://127.0.0.1:%s/%s;QueueEndpoint=http://127.0.0.1:%s/%s;"
        "TableEndpoint=http://127.0.0.1:%s/%s;",
        kDevStoreAccount, kDevStoreKey, port("AZURITE_BLOB_ENDPOINT_PORT", "10000"),
        kDevStoreAccount, port("AZURITE_QUEUE_ENDPOINT_PORT", "10001"), kDevStoreAccount,
        port("AZURITE_TABLE_ENDPOINT_PORT", "10002"), kDevStoreAccount);
  }
  // The leading semicolon may follow one already there; the empty piece this makes is skipped by
  // ConnectionStringParts.
  if (cs.find("AccountName=") == std::string::npos) cs += ";AccountName=" + account;
  return cs;
}

StorageClient::StorageClient(ClientSettings s) : s_(std::move(s)) {
  if (!s_.http) s_.http = vt::xhttp::NewDefaultClient();
  // Send writes the "?" or "&" itself, so a token pasted with its question mark would otherwise
  // yield two.
  if (!s_.sas.empty() && s_.sas[0] == '?') s_.sas.erase(0, 1);
}

std::pair<Context, vt::core::CancelFunc> StorageClient::Bounded(const Context& ctx,
                                                                bool stream) const {
  // No cancel function is given for a stream, so callers must test it before calling. The time
  // limit would otherwise run on while the body is being read.
  if (stream) return {ctx, nullptr};
  return vt::core::WithTimeout(ctx, s_.request_timeout);
}

Task<Result<vt::xhttp::Response>> StorageClient::Send(Context ctx, Call call) {
  // The path goes unchanged into both the URL and the signed text, so call.path has to be escaped
  // already.
  std::string path = s_.base_path + call.path;
  vt::xhttp::Header& h = call.header;
  h.Set("X-Ms-Version", APIVersion(s_.service));
  // One value serves both the header and the table service's signed text; reading the clock twice
  // could give two different seconds and a signature that does not match.
  std::string date = HTTPDate(s_.clock->WallNow());
  h.Set("X-Ms-Date", date);
  if (s_.service == Service::kTable) {
    // A caller's own Accept is kept; otherwise the answer is plain JSON without type annotations.
    if (h.Get("Accept").empty()) h.Set("Accept", "application/json;odata=nometadata");
    h.Set("DataServiceVersion", "3.0");
    h.Set("MaxDataServiceVersion", "3.0;NetFx");
  }
  std::string qs = QueryString(call.query);
  if (!s_.key.empty()) {
    std::string to_sign;
    if (s_.service == Service::kTable) {
      // The table service signs a shorter text than the others, with comp as the sole query
      // parameter in it. If the endpoint's path already starts with the account, the account
      // appears twice, as in "/acct/acct/Tables", and that is what the service expects.
      std::string resource = "/" + s_.account + path;
      for (const auto& kv : call.query) {
        if (kv.first == "comp") resource += "?comp=" + kv.second;
      }
      to_sign = call.method + "\n" + h.Get("Content-Md5") + "\n" + h.Get("Content-Type") + "\n" +
                date + "\n" + resource;
    } else {
      if (!call.body.empty() || call.method == "PUT" || call.method == "POST") {
        // Present just while the text to sign is built from the headers. It is set for PUT and
        // POST even when the body is empty.
        h.Set("Content-Length", std::to_string(call.body.size()));
      }
      to_sign =
          vt::blob::azblob::SharedKeyStringToSign(call.method, h, s_.account, path, call.query);
      h.Del("Content-Length");  // the transport writes it from the body
    }
    // Must come after all the x-ms headers are set, because the blob and queue signature covers
    // them: a header added later would make the service reject the request.
    h.Set("Authorization", "SharedKey " + s_.account + ":" +
                               vt::blob::Base64Encode(vt::blob::HMACSHA256(s_.key, to_sign)));
  } else if (s_.token) {
    Result<std::string> tok = co_await s_.token->Token(ctx);
    if (!tok.ok()) co_return tok.error();
    h.Set("Authorization", "Bearer " + *tok);
  }
  // The token is appended as it stands, being percent-encoded already; escaping it again would
  // turn %3D into %253D. It is not part of call.query, so it stays out of any signed text.
  if (!s_.sas.empty()) qs += (qs.empty() ? "" : "&") + s_.sas;
  vt::xhttp::Request req;
  req.method = call.method;
  req.url = s_.origin + path + (qs.empty() ? "" : "?" + qs);
  req.header = std::move(call.header);
  req.body = std::move(call.body);
  req.stream_response = call.stream;
  // The wait for a streamed answer's header is bounded like any request; its body is read
  // under the caller's own bounds.
  if (call.stream) req.timeout = s_.request_timeout;
  req.max_response_bytes = call.max_response_bytes;
  // Taken before the request is moved away, since both the success and the failure trace need it.
  std::string shown = RedactSAS(req.method + " " + req.url);
  // A streamed body is read after this call, under the caller's context.
  std::pair<Context, vt::core::CancelFunc> bounded = Bounded(ctx, call.stream);
  auto sent = s_.http->Do(bounded.first, std::move(req));
  Result<vt::xhttp::Response> resp = co_await std::move(sent);
  if (bounded.second) bounded.second();
  if (!resp.ok()) {
    s_.log.Tracef("request %s failed", shown);
    std::string text = RedactSAS(resp.error().message());
    // If nothing had to be hidden, the original error goes back with whatever it carries.
    // Otherwise a new one is made that keeps just the text and the kind.
    if (text == resp.error().message()) co_return resp.error();
    co_return Error(std::move(text), resp.error().kind());
  }
  s_.log.Tracef("request %s: status %d", shown, resp->status);
  co_return resp;
}

// Gives text such as "op: status 404 Code: message". The header's code wins over the body's, and
// the status text stands in when neither has one. A body that cannot be parsed merely leaves the
// message out.
Error StorageClient::ErrorFrom(std::string_view op, const vt::xhttp::Response& resp) const {
  std::string code = resp.header.Get("X-Ms-Error-Code"), message;
  if (!resp.body.empty()) {
    if (resp.body[0] == '{') {
      Result<svc::Value> v = svc::Value::FromJSON(resp.body);
      if (v.ok()) {
        std::optional<svc::Value> e = v->Get("odata.error");
        if (!e) e = v->Get("error");
        if (e) {
          if (code.empty()) code = e->Get("code").value_or(svc::Value()).GetString().value_or("");
          // The message is either a plain string or an object whose text is under "value"; both
          // forms are read.
          std::optional<svc::Value> m = e->Get("message");
          if (m)
            message = m->GetString()
                          ? *m->GetString()
                          : m->Get("value").value_or(svc::Value()).GetString().value_or("");
        }
      }
    } else {
      pugi::xml_document doc;
      if (doc.load_buffer(resp.body.data(), resp.body.size())) {
        if (code.empty()) code = doc.child("Error").child_value("Code");
        message = doc.child("Error").child_value("Message");
      }
    }
  }
  if (code.empty()) code = std::string(vt::xhttp::StatusText(resp.status));
  std::string text = vt::core::Sprintf("%s: status %d %s", op, resp.status, code);
  // Keeps the first line; the service adds request id and time on further lines.
  if (!message.empty()) text += ": " + message.substr(0, message.find('\n'));
  return Error::WithPayload(RedactSAS(std::move(text)),
                            std::make_shared<ResponseError>(resp.status, code));
}

namespace {

// Tokens of one source, kept until five minutes before they expire.
class CachedToken : public TokenSource {
 public:
  using Fetch = std::function<Task<Result<std::pair<std::string, int64_t>>>(Context)>;
  // The clock is not owned and has to outlive this object.
  CachedToken(Fetch fetch, vt::core::Clock* clock) : fetch_(std::move(fetch)), clock_(clock) {}

  Task<Result<std::string>> Token(Context ctx) override {
    {
      // The lock is released before the fetch, because a coroutine must not hold a mutex while
      // suspended: it may resume on another thread. Two callers may therefore fetch at the same
      // time, and the later one's token is kept.
      std::lock_guard lock(mu_);
      if (!token_.empty() && clock_->WallNow() < refresh_at_) co_return token_;
    }
    Result<std::pair<std::string, int64_t>> got = co_await fetch_(ctx);
    if (!got.ok()) co_return got.error();
    std::lock_guard lock(mu_);
    token_ = got->first;
    // A lifetime of 3600 seconds is renewed after 3300. With 300 or less the refresh time is now,
    // so the token is returned to this caller and the next call fetches again.
    refresh_at_ = clock_->WallNow() + std::chrono::seconds(std::max<int64_t>(got->second - 300, 0));
    co_return token_;
  }

 private:
  Fetch fetch_;
  vt::core::Clock* clock_;
  std::mutex mu_;
  std::string token_;
  vt::core::WallTime refresh_at_{};
};

// The token and its lifetime in seconds from a token endpoint's JSON answer.
Result<std::pair<std::string, int64_t>> TokenFromAnswer(const char* what,
                                                        const Result<vt::xhttp::Response>& resp) {
  if (!resp.ok()) return vt::core::Errorf("%s: %v", what, resp.error());
  if (resp->status != 200) {
    return vt::core::Errorf("%s: status %d: %s", what, resp->status, resp->body.substr(0, 200));
  }
  Result<svc::Value> v = svc::Value::FromJSON(resp->body);
  if (!v.ok()) return vt::core::Errorf("%s: %v", what, v.error());
  std::optional<std::string> tok = v->Get("access_token").value_or(svc::Value()).GetString();
  if (!tok || tok->empty()) return vt::core::Errorf("%s: no access_token in the answer", what);
  // Assumed when the answer has no expires_in.
  int64_t life = 3600;
  std::optional<svc::Value> exp = v->Get("expires_in");
  if (exp) {
    // Endpoints send the lifetime as a number or as a string such as "3599". Text that is not a
    // number gives 0, so the token is used once and then fetched anew.
    if (exp->GetInt())
      life = *exp->GetInt();
    else if (exp->GetString())
      life = std::strtoll(exp->GetString()->c_str(), nullptr, 10);
  }
  // The lifetime is the endpoint's word: kept within a day, so the refresh time stays in range.
  return std::make_pair(*tok, std::clamp<int64_t>(life, 0, 24 * 3600));
}

// The arguments are taken by value because the coroutine goes on using them after its first
// suspension. The 30 seconds are a limit within the caller's own context.
Task<Result<std::pair<std::string, int64_t>>> FetchClientSecret(
    Context ctx, std::shared_ptr<vt::xhttp::Client> http, std::string url, std::string body) {
  auto bounded = vt::core::WithTimeout(ctx, std::chrono::seconds(30));
  auto sent = http->Post(bounded.first, url, "application/x-www-form-urlencoded", body);
  Result<vt::xhttp::Response> resp = co_await std::move(sent);
  bounded.second();
  if (!resp.ok()) {
    // The request's error may quote what was sent; only the address is kept.
    co_return Error("client secret credential: token request to " + url + " failed");
  }
  co_return TokenFromAnswer("client secret credential", resp);
}

Task<Result<std::pair<std::string, int64_t>>> FetchManagedIdentity(
    Context ctx, std::shared_ptr<vt::xhttp::Client> http, std::string url, vt::xhttp::Header h) {
  vt::xhttp::Request req;
  req.url = url;
  req.header = h;
  auto bounded = vt::core::WithTimeout(ctx, std::chrono::seconds(30));
  auto sent = http->Do(bounded.first, std::move(req));
  Result<vt::xhttp::Response> resp = co_await std::move(sent);
  bounded.second();
  co_return TokenFromAnswer("managed identity credential", resp);
}

}  // namespace

namespace {
std::atomic<bool> tenant_configurations{false};
std::atomic<bool> agent_identity_allowed{true};
}  // namespace

void SetTenantConfigurations(bool tenant, bool allowed) {
  // The permission is stored before the switch, and DefaultCredential reads the switch first. A
  // reader that sees the switch newly turned on therefore also sees the permission that came with
  // it.
  agent_identity_allowed.store(allowed);
  tenant_configurations.store(tenant);
}

// Chooses between a client secret and a managed identity from the environment and does no network
// work: a wrong setting shows at the first Token call. The variables are read once here, so later
// changes do not reach the returned source.
Result<std::shared_ptr<TokenSource>> DefaultCredential(const std::string& scope,
                                                       std::shared_ptr<vt::xhttp::Client> http,
                                                       const EnvLookup& env,
                                                       vt::core::Clock* clock) {
  if (tenant_configurations.load() && !agent_identity_allowed.load()) {
    return Error(
        "the default Azure credential is this agent's own identity, which pipelines run for "
        "others may not use: give an account key, a SAS token or a connection string");
  }
  if (!http) http = vt::xhttp::NewDefaultClient();
  auto get = [&](const char* name) { return env ? env(name).value_or("") : std::string(); };
  std::string tenant = get("AZURE_TENANT_ID"), client = get("AZURE_CLIENT_ID"),
              secret = get("AZURE_CLIENT_SECRET");
  if (!tenant.empty() && !secret.empty()) {
    // A half-set client secret is an error, rather than a silent change to the managed identity.
    if (client.empty()) return Error("AZURE_CLIENT_SECRET is set without AZURE_CLIENT_ID");
    std::string authority = get("AZURE_AUTHORITY_HOST");
    if (authority.empty()) authority = "https://login.microsoftonline.com";
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    if (authority.rfind("https://", 0) != 0 && authority.rfind("http://127.0.0.1", 0) != 0) {
      return Error("AZURE_AUTHORITY_HOST must be an https address");
    }
    std::string url = authority + "/" + Escape(tenant) + "/oauth2/v2.0/token";
    std::string body = "grant_type=client_credentials&client_id=" + Escape(client) +
                       "&client_secret=" + Escape(secret) + "&scope=" + Escape(scope);
    // Captures copies, since the function object lives on in the token source after this call
    // returns.
    CachedToken::Fetch fetch = [http, url, body](Context ctx) {
      return FetchClientSecret(ctx, http, url, body);
    };
    return std::shared_ptr<TokenSource>(std::make_shared<CachedToken>(std::move(fetch), clock));
  }
  std::string resource = scope;
  if (resource.size() > 9 && resource.substr(resource.size() - 9) == "/.default") {
    resource.resize(resource.size() - 9);
  }
  std::string url;
  vt::xhttp::Header h;
  std::string identity = get("IDENTITY_ENDPOINT"), identity_header = get("IDENTITY_HEADER");
  // Both variables must be set to use this endpoint; otherwise the request goes to the instance
  // metadata address, which requires the Metadata header.
  if (!identity.empty() && !identity_header.empty()) {
    url = identity + "?api-version=2019-08-01&resource=" + Escape(resource);
    h.Set("X-Identity-Header", identity_header);
  } else {
    std::string host = get("AZURE_POD_IDENTITY_AUTHORITY_HOST");
    if (host.empty()) host = "http://169.254.169.254";
    while (!host.empty() && host.back() == '/') host.pop_back();
    url = host +
          "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" + Escape(resource);
    h.Set("Metadata", "true");
  }
  // Names one identity where the host has several; without it the endpoint chooses.
  if (!client.empty()) url += "&client_id=" + Escape(client);
  CachedToken::Fetch fetch = [http, url, h](Context ctx) {
    return FetchManagedIdentity(ctx, http, url, h);
  };
  return std::shared_ptr<TokenSource>(std::make_shared<CachedToken>(std::move(fetch), clock));
}

std::shared_ptr<vt::xhttp::Client> GuardedClient(const vt::xhttp::AddressGuard& guard) {
  // Null stands for no guard, and the StorageClient constructor then makes a default client.
  return guard.Enabled ? vt::xhttp::NewGuardedDefaultClient(guard) : nullptr;
}

// The order of precedence is connection string, account key, SAS token, default credential. A
// connection string is used alone: the separate key and token fields are not looked at, and the
// account merely fills in a missing name.
Result<BlobClient> NewStorageClient(Service service, const Credentials& c,
                                    const std::string& container, const svc::Logger& log,
                                    const EnvLookup& env, const vt::xhttp::AddressGuard& guard) {
  bool blob = service == Service::kBlob, table = service == Service::kTable;
  // The table service gets the bare error, while blob and queue put a common prefix before it.
  auto invalid = [&](const Error& e) {
    return table ? e : vt::core::Errorf("invalid azure storage account credentials: %v", e);
  };
  ClientSettings s;
  s.service = service;
  s.log = log;
  // The endpoints come from the component's configuration: under the stream's address guard
  // they reach no local or metadata address.
  s.http = GuardedClient(guard);
  BlobClient out;
  std::string word = ServiceWord(service);
  if (!c.connection_string.empty()) {
    std::string cs = parseStorageConnectionString(c.connection_string, c.account, env);
    std::map<std::string, std::string> p = ConnectionStringParts(cs);
    // Indexing the map yields an empty string for a missing key, which the tests below rely on.
    s.account = p["accountname"];
    std::string endpoint = p[word + "endpoint"];
    if (endpoint.empty()) {
      if (!ValidAccountName(s.account)) {
        return invalid(Error("connection string names no valid account"));
      }
      std::string proto = p["defaultendpointsprotocol"];
      if (proto.empty()) proto = "https";
      std::string suffix = p["endpointsuffix"];
      if (suffix.empty()) suffix = "core.windows.net";
      endpoint = proto + "://" + s.account + "." + word + "." + suffix;
    }
    if (endpoint.find("://") == std::string::npos) {
      return invalid(Error("connection string holds a malformed " + word + " endpoint"));
    }
    SplitAddress(endpoint, s.origin, s.base_path);
    // A key takes precedence over a signature when the string holds both.
    if (!p["accountkey"].empty()) {
      Result<std::string> key = vt::blob::Base64Decode(p["accountkey"]);
      if (!key.ok()) return invalid(Error("the account key is not base64"));
      s.key = *key;
    } else if (!p["sharedaccesssignature"].empty()) {
      s.sas = p["sharedaccesssignature"];
    } else {
      return invalid(Error("connection string holds neither AccountKey nor SharedAccessSignature"));
    }
    out.client = std::make_shared<StorageClient>(std::move(s));
    return out;
  }
  s.account = c.account;
  if (!ValidAccountName(c.account)) {
    return invalid(Error("invalid account name " + vt::core::Quote(c.account)));
  }
  SplitAddress("https://" + c.account + "." + word + ".core.windows.net", s.origin, s.base_path);
  if (!c.access_key.empty()) {
    Result<std::string> key = vt::blob::Base64Decode(c.access_key);
    if (!key.ok()) {
      Error e("decoding the account key: illegal base64 data");
      return table ? vt::core::Errorf("invalid azure storage account credentials: %v", e)
                   : vt::core::Errorf("error creating shared key credential: %w", e);
    }
    s.key = *key;
  } else if (!c.sas_token.empty()) {
    s.sas = c.sas_token;
    // A blob token that begins with "sp=" is taken to cover one container. The container then
    // becomes the base path, and container_scoped tells the caller that it is already there and
    // must not be added to paths again.
    if (blob && c.sas_token.size() >= 3 && c.sas_token.rfind("sp=", 0) == 0) {
      s.base_path = "/" + Escape(container);
      out.container_scoped = true;
    }
  } else {
    // Passing no client makes the credential create its own default one, because the metadata
    // address it may need is one the guarded client does not reach.
    Result<std::shared_ptr<TokenSource>> tok =
        DefaultCredential("https://storage.azure.com/.default", nullptr, env, s.clock);
    if (!tok.ok()) {
      return vt::core::Errorf(service == Service::kQueue
                                  ? "error getting default azure credentials: %v"
                                  : "error getting default Azure credentials: %v",
                              tok.error());
    }
    s.token = *tok;
  }
  out.client = std::make_shared<StorageClient>(std::move(s));
  return out;
}

namespace {

Result<Credentials> ReadCredentials(const svc::ParsedConfig& conf) {
  Credentials c;
  VT_ASSIGN_OR_RETURN(c.connection_string, conf.FieldString({"storage_connection_string"}));
  VT_ASSIGN_OR_RETURN(c.account, conf.FieldString({"storage_account"}));
  VT_ASSIGN_OR_RETURN(c.access_key, conf.FieldString({"storage_access_key"}));
  VT_ASSIGN_OR_RETURN(c.sas_token, conf.FieldString({"storage_sas_token"}));
  // An account on its own is enough: without a key or token, NewStorageClient falls back to the
  // default credential.
  if (c.account.empty() && c.connection_string.empty()) {
    return Error("invalid azure storage account credentials");
  }
  return c;
}

}  // namespace

// The container matters just for a container-scoped token, so the whole BlobClient is returned and
// not merely its client.
Result<BlobClient> blobStorageClientFromParsed(const svc::ParsedConfig& conf,
                                               const std::string& container,
                                               const svc::Logger& log) {
  VT_ASSIGN_OR_RETURN(Credentials c, ReadCredentials(conf));
  return NewStorageClient(Service::kBlob, c, container, log, ProcessEnv(),
                          svc::ClientAddressGuard(conf));
}

Result<std::shared_ptr<StorageClient>> queueServiceClientFromParsed(const svc::ParsedConfig& conf,
                                                                    const svc::Logger& log) {
  VT_ASSIGN_OR_RETURN(Credentials c, ReadCredentials(conf));
  VT_ASSIGN_OR_RETURN(BlobClient b, NewStorageClient(Service::kQueue, c, "", log, ProcessEnv(),
                                                     svc::ClientAddressGuard(conf)));
  // The container_scoped flag can be dropped, as it is set for the blob service alone.
  return b.client;
}

Result<std::shared_ptr<StorageClient>> tablesServiceClientFromParsed(const svc::ParsedConfig& conf,
                                                                     const svc::Logger& log) {
  VT_ASSIGN_OR_RETURN(Credentials c, ReadCredentials(conf));
  VT_ASSIGN_OR_RETURN(BlobClient b, NewStorageClient(Service::kTable, c, "", log, ProcessEnv(),
                                                     svc::ClientAddressGuard(conf)));
  return b.client;
}

}  // namespace morva::impl::azure
