#include "pkg/schemaregistry/client/registry_client.h"

#include <boost/json.hpp>
#include <cctype>

#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/schemaregistry/utils/json_reader.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/url.h"
#include "pkg/xnet/ip.h"

namespace vt::schemaregistry::client {
namespace json = boost::json;

namespace {

// Registry answers are flat; a deeper document is not one of them.
constexpr size_t kMaxAnswerDepth = 16;

struct RegistryErrorPayload : core::ErrorPayload {
  explicit RegistryErrorPayload(int c) : code(c) {}
  int code;
};

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::optional<xnet::IP> ip = xnet::IP::Parse(host);
  return ip && ip->IsLoopback();
}

// An error answer: {"error_code": N, "message": "..."}; anything else keeps the HTTP status.
core::Error AnswerError(const xhttp::Response& resp) {
  int code = resp.status;
  std::string message;
  auto doc = utils::ReadJSON(resp.body, kMaxAnswerDepth);
  if (doc.ok() && doc->is_object()) {
    const json::object& o = doc->as_object();
    if (auto* c = o.if_contains("error_code"); c && c->is_int64()) {
      code = static_cast<int>(c->as_int64());
    }
    if (auto* m = o.if_contains("message"); m && m->is_string()) message = m->as_string();
  }
  if (message.empty()) message = resp.body.substr(0, 256);
  return core::Error::WithPayload(
      core::Sprintf("schema registry answered %d (error code %d): %s", resp.status, code, message),
      std::make_shared<RegistryErrorPayload>(code));
}

core::Result<Schema> SchemaFromAnswer(const json::value& v) {
  if (!v.is_object()) return core::Error("schema registry answer is not an object");
  const json::object& o = v.as_object();
  Schema s;
  auto* text = o.if_contains("schema");
  if (!text || !text->is_string()) return core::Error("schema registry answer has no schema");
  s.Schema = text->as_string();
  // An absent type is Avro; a type validation does not know is handed on as Avro too, and fails
  // to compile there.
  if (auto* t = o.if_contains("schemaType"); t && t->is_string()) {
    auto type = UnmarshalText(std::string_view(t->as_string()));
    s.Type = type.ok() ? *type : SchemaType::TypeAvro;
  }
  if (auto* refs = o.if_contains("references"); refs && refs->is_array()) {
    for (const json::value& r : refs->as_array()) {
      if (!r.is_object()) return core::Error("schema registry answer has a malformed reference");
      const json::object& ro = r.as_object();
      auto* name = ro.if_contains("name");
      auto* subject = ro.if_contains("subject");
      auto* version = ro.if_contains("version");
      if (!name || !name->is_string() || !subject || !subject->is_string() || !version ||
          !version->is_int64()) {
        return core::Error("schema registry answer has a malformed reference");
      }
      s.References.push_back(SchemaRef{std::string(name->as_string()),
                                       std::string(subject->as_string()), version->as_int64()});
    }
  }
  return s;
}

class RESTClient final : public RegistryClient {
 public:
  RESTClient(std::string base, std::string auth, std::shared_ptr<xhttp::Client> http)
      : base_(std::move(base)), auth_(std::move(auth)), http_(std::move(http)) {}

  core::Task<core::Result<std::optional<std::vector<std::string>>>> SubjectsByID(
      core::Context ctx, int64_t id) override {
    core::Result<json::value> doc =
        co_await GetJSON(std::move(ctx), core::Sprintf("/schemas/ids/%d/subjects", id));
    if (!doc.ok()) co_return doc.error();
    if (!doc->is_array()) {
      std::optional<std::vector<std::string>> none;
      co_return none;
    }
    std::vector<std::string> out;
    for (const json::value& s : doc->as_array()) {
      if (!s.is_string()) co_return core::Error("schema registry answer has a non-text subject");
      out.emplace_back(s.as_string());
    }
    co_return std::optional<std::vector<std::string>>(std::move(out));
  }

  core::Task<core::Result<Schema>> SchemaByID(core::Context ctx, int64_t id) override {
    core::Result<json::value> doc =
        co_await GetJSON(std::move(ctx), core::Sprintf("/schemas/ids/%d", id));
    if (!doc.ok()) co_return doc.error();
    co_return SchemaFromAnswer(*doc);
  }

  core::Task<core::Result<Schema>> SchemaByVersion(core::Context ctx, std::string subject,
                                                   int64_t version) override {
    std::string path =
        core::Sprintf("/subjects/%s/versions/%d", EscapePathSegment(subject), version);
    core::Result<json::value> doc = co_await GetJSON(std::move(ctx), std::move(path));
    if (!doc.ok()) co_return doc.error();
    co_return SchemaFromAnswer(*doc);
  }

 private:
  core::Task<core::Result<json::value>> GetJSON(core::Context ctx, std::string path) {
    xhttp::Request req;
    req.url = base_ + path;
    req.header.Set("Accept", "application/vnd.schemaregistry.v1+json, application/json");
    if (!auth_.empty()) req.header.Set("Authorization", auth_);
    req.max_response_bytes = kMaxAnswerBytes;
    std::pair<core::Context, core::CancelFunc> call = core::WithTimeout(ctx, kCallTimeout);
    core::Result<xhttp::Response> resp = co_await http_->Do(call.first, std::move(req));
    call.second();
    if (!resp.ok()) co_return resp.error();
    // An answer cut off at its cap, or cut short, is neither a document nor an error answer.
    if (resp->body_error) {
      co_return core::Errorf("schema registry answered %d: reading the answer: %w", resp->status,
                             resp->body_error);
    }
    if (resp->status < 200 || resp->status > 299) co_return AnswerError(*resp);
    co_return utils::ReadJSON(resp->body, kMaxAnswerDepth);
  }

  std::string base_;
  std::string auth_;
  std::shared_ptr<xhttp::Client> http_;
};

}  // namespace

int RegistryErrorCode(const core::Error& err) {
  const auto* p = core::As<RegistryErrorPayload>(err);
  return p ? p->code : 0;
}

namespace testing {
core::Error RegistryError(int code, std::string message) {
  return core::Error::WithPayload(std::move(message), std::make_shared<RegistryErrorPayload>(code));
}
}  // namespace testing

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

core::Result<std::shared_ptr<RegistryClient>> NewRESTClient(RESTClientOptions options,
                                                            std::shared_ptr<xhttp::Client> http) {
  core::Result<xhttp::URLParts> url = xhttp::ParseURL(options.URL);
  if (!url.ok()) {
    // The parser's error quotes the URL; the one it gives without the credentials is shown.
    core::Result<xhttp::URLParts> shown = xhttp::ParseURL(xhttp::WithoutUserinfo(options.URL));
    if (shown.ok()) return core::Error("invalid schema registry URL: malformed user information");
    return core::Errorf("invalid schema registry URL: %w", shown.error());
  }
  // Every request URL shows up in transport errors: the credentials travel in the header.
  std::string base = xhttp::WithoutUserinfo(options.URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string auth;
  if (options.BasicAuth) {
    auth =
        "Basic " + blob::Base64Encode(options.BasicAuth->first + ":" + options.BasicAuth->second);
  } else if (!url->userinfo.empty()) {
    auth = xhttp::BasicCredentials(url->userinfo);
  }
  if (!auth.empty()) {
    if (url->scheme == "http" && !IsLoopbackHost(url->host)) {
      logging::NewDefaultContextLogger().Warn(
          core::Context::Background(),
          "schema registry basic authentication is sent over plain http: the password crosses "
          "the network in the clear",
          "host", url->host);
    }
  }
  return std::shared_ptr<RegistryClient>(
      std::make_shared<RESTClient>(std::move(base), std::move(auth), std::move(http)));
}

}  // namespace vt::schemaregistry::client
