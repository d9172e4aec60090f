/*
 * Declares the config fields of an HTTP client, lints them, and turns a parsed config into an
 * OldConfig. ConfigField builds the schema, pulling the authentication blocks in through
 * AuthFieldSpecsExpanded and hanging a lint function on the root object. ConfigFromParsed later
 * reads the same fields back by name, so a field renamed or added in one has to be matched in the
 * other. The lint functions work on raw config values and only return findings, while
 * ConfigFromParsed returns an error when a read it depends on fails.
 */
#include "morva/internal/httpclient/config.h"

#include <utility>

#include "morva/internal/docs/lint.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/type.h"
#include "morva/internal/value/value.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/url.h"
#include "pkg/core/sprintf.h"
#include "pkg/xhttp/url.h"

namespace morva::httpclient {

using vt::core::Error;
using vt::core::Result;

namespace {

// Lets callers look up a key without checking the kind first: a value that is not an object gives
// null. The result points at the looked-up value rather than a copy, so it must not be kept longer
// than v.
const value::Value* Member(const value::Value& v, std::string_view key) {
  return v.is(value::Kind::kObject) ? v.Find(key) : nullptr;
}

// True only when the block is an object whose "enabled" is a real boolean true. A missing block, a
// missing flag or a string such as "true" all count as disabled, so the linter stays quiet for
// them.
bool Enabled(const value::Value& root, std::string_view block) {
  const value::Value* b = Member(root, block);
  const value::Value* e = b ? Member(*b, "enabled") : nullptr;
  return e && e->is(value::Kind::kBool) && e->bool_value();
}

// A missing or non-string value counts as not plain http, so callers can pass the result of Member
// straight in. The text is examined as written in the config; nothing here resolves interpolations
// in it.
bool PlainHTTP(const value::Value* v) {
  if (v == nullptr || !v->is(value::Kind::kString)) return false;
  return vt::xhttp::SendsInTheClear(std::string_view(v->str().data(), v->str().size()));
}

// Credentials that would cross the network unencrypted (plain http to anything but this
// machine's loopback interface, where a sidecar may listen).
std::vector<docs::Lint> LintPlainHTTPSecrets(docs::LintContext&, int line, int,
                                             const value::Value& v) {
  // Findings add up rather than stopping at the first. With a plain http url to a remote host and
  // both basic_auth and jwt enabled, two warnings come back, both on the same line of the config.
  std::vector<docs::Lint> out;
  if (PlainHTTP(Member(v, "url"))) {
    // These names must match the authentication blocks in the schema. A new block that carries
    // credentials gets no warning until its name is added here.
    for (const char* block : {"basic_auth", "oauth", "jwt", "oauth2"}) {
      if (Enabled(v, block)) {
        out.push_back(docs::NewLintWarning(
            line, docs::LintCustom,
            vt::core::Sprintf("%v credentials are sent over plain http; use an https url", block)));
      }
    }
  }
  // The token endpoint is a separate connection, so it is tested apart from url. An https url with
  // a plain http token_url still gives this warning, and when both are plain http an enabled
  // oauth2 block gives two. The null test on o2 guards the dereference that follows it.
  const value::Value* o2 = Member(v, "oauth2");
  if (Enabled(v, "oauth2") && o2 && PlainHTTP(Member(*o2, "token_url"))) {
    out.push_back(docs::NewLintWarning(
        line, docs::LintCustom,
        "oauth2 client_secret and tokens are sent over plain http; use an https token_url"));
  }
  return out;
}

// Used only to build lint messages. If encoding fails the result is an empty string, so the
// finding is still reported, just without the value's text.
std::string CompactJSON(const value::Value& v) {
  Result<std::string> s = value::EncodeJSON(v);
  return s.ok() ? *s : std::string();
}

// Checks that each entry of endpoint_params is an array holding only strings, and reports every
// breach as an error. For {"a": ["x", 1], "b": "y"} it gives two: one for the number inside a, one
// for b not being an array. An empty array passes, and a value that is not an object gives no
// finding here.
std::vector<docs::Lint> LintEndpointParams(docs::LintContext&, int line, int,
                                           const value::Value& v) {
  std::vector<docs::Lint> out;
  if (!v.is(value::Kind::kObject)) return out;
  for (const auto& [key, entry] : v.object()) {
    if (!entry.is(value::Kind::kArray)) {
      out.push_back(docs::NewLintError(
          line, docs::LintCustom,
          Error(
              vt::core::Sprintf("field must be an object containing arrays of strings, got %s (%v)",
                                CompactJSON(entry), std::string(value::ValueTypeName(entry))))));
      // The loop below calls array(), which is only meant for array entries, so a wrong kind is
      // reported once and then skipped.
      continue;
    }
    for (const value::Value& item : entry.array()) {
      if (item.is(value::Kind::kString)) continue;
      out.push_back(docs::NewLintError(
          line, docs::LintCustom,
          Error(vt::core::Sprintf("field values must be strings, got %s (%v)", CompactJSON(item),
                                  std::string(value::ValueTypeName(item))))));
    }
  }
  return out;
}

}  // namespace

// Builds the oauth2 block. Its client_secret is marked as a secret, and endpoint_params has no
// default, unlike the other children.
svc::ConfigField OAuth2FieldSpec() {
  svc::ConfigField block =
      svc::NewObjectField(
          "oauth2",
          {svc::NewBoolField("enabled")
               .Description("Whether to use OAuth version 2 in requests.")
               .Default(false),
           svc::NewStringField("client_key")
               .Description("A value used to identify the client to the token provider.")
               .Default(""),
           svc::NewStringField("client_secret")
               .Description("A secret used to establish ownership of the client key.")
               .Default("")
               .Secret(),
           svc::NewURLField("token_url").Description("The URL of the token provider.").Default(""),
           svc::NewStringListField("scopes")
               .Description("A list of optional requested permissions.")
               .DefaultJSON("[]")
               .Advanced()
               .Version("1.0.0"),
           svc::NewAnyMapField("endpoint_params")
               .Description("A list of optional endpoint parameters, values should be arrays "
                            "of strings.")
               .Advanced()
               .Optional()
               .Version("1.0.0")})
          .Description(
              "Allows you to specify open authentication via OAuth version 2 using the "
              "client credentials token flow.")
          .Advanced()
          .Optional();
  // The linter is attached once the block exists, by finding the child by name; if endpoint_params
  // is renamed above without changing this test, its values silently go unchecked. The loop
  // variable must stay a reference, since the assignment has to replace the spec held inside block
  // and not a copy of it.
  for (docs::FieldSpec& child : block.impl()->f.Children) {
    if (child.Name == "endpoint_params") child = child.LinterFunc(LintEndpointParams);
  }
  return block;
}

// Places oauth2 second among the authentication fields: signer fields [a, b, c] become [a, oauth2,
// b, c]. At least one signer field is required, because at(0) throws on an empty vector.
std::vector<svc::ConfigField> AuthFieldSpecsExpanded() {
  std::vector<svc::ConfigField> signer = svc::NewHTTPRequestAuthSignerFields();
  std::vector<svc::ConfigField> out;
  out.push_back(signer.at(0));
  out.push_back(OAuth2FieldSpec());
  for (size_t i = 1; i < signer.size(); ++i) out.push_back(signer[i]);
  return out;
}

// Assembles the whole client schema, in the order the fields are pushed. default_verb becomes the
// default of "verb", for_output changes nothing but the description of extract_headers, and extra
// lets the calling component add fields of its own.
svc::ConfigField ConfigField(const std::string& default_verb, bool for_output,
                             const std::vector<svc::ConfigField>& extra) {
  std::vector<svc::ConfigField> fields;
  fields.push_back(svc::NewInterpolatedStringField("url").Description("The URL to connect to."));
  svc::ConfigField verb =
      svc::NewStringField("verb").Description("A verb to connect with").Default(default_verb);
  // Examples are written directly into the underlying spec through impl(), and this must happen
  // before verb is pushed into fields. The headers example below follows the same order.
  for (const char* v : {"POST", "GET", "DELETE"}) {
    verb.impl()->f.Examples.push_back(value::Value::String(v));
  }
  fields.push_back(verb);
  svc::ConfigField headers = svc::NewInterpolatedStringMapField("headers")
                                 .Description("A map of headers to add to the request.")
                                 .DefaultJSON("{}");
  value::Object example;
  example.emplace(value::Bytes("Content-Type"), value::Value::String("application/octet-stream"));
  example.emplace(value::Bytes("traceparent"),
                  value::Value::String("${! tracing_span().traceparent }"));
  headers.impl()->f.Examples.push_back(value::Value::MakeObject(std::move(example)));
  fields.push_back(headers);
  fields.push_back(svc::NewMetadataFilterField("metadata")
                       .Description("Specify optional matching rules to determine which metadata "
                                    "keys should be added to the HTTP request as headers.")
                       .Advanced()
                       .Optional());
  fields.push_back(svc::NewStringEnumField("dump_request_log_level",
                                           {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", ""})
                       .Description("EXPERIMENTAL: Optionally set a level at which the request "
                                    "and response payload of each request made will be logged.")
                       .Advanced()
                       .Default("")
                       .Version("1.0.0"));
  // The authentication fields are added one by one at the top level, beside url, not nested under
  // a common parent. LintPlainHTTPSecrets and the signer parsing in ConfigFromParsed both rely on
  // that layout.
  for (const svc::ConfigField& f : AuthFieldSpecsExpanded()) fields.push_back(f);
  fields.push_back(svc::NewTLSToggledField("tls"));
  fields.push_back(
      svc::NewMetadataFilterField("extract_headers")
          .Description(for_output
                           ? "Specify optional matching rules to determine which response "
                             "headers should be added to resulting synchronous response "
                             "messages as metadata. Header keys are lower-cased before matching, "
                             "so ensure that your patterns target lower-cased versions of the "
                             "header keys that you expect. This field is only applicable when "
                             "`propagate_response` is set to `true`."
                           : "Specify optional matching rules to determine which response "
                             "headers should be added to resulting messages as metadata. Header "
                             "keys are lower-cased before matching, so ensure that your patterns "
                             "target lower-cased versions of the header keys that you expect.")
          .Advanced());
  fields.push_back(svc::NewStringField("rate_limit")
                       .Description("An optional rate limit to throttle requests by.")
                       .Optional());
  fields.push_back(svc::NewDurationField("timeout")
                       .Description("A static timeout to apply to requests.")
                       .Default("5s"));
  fields.push_back(svc::NewDurationField("retry_period")
                       .Description("The base period to wait between failed requests.")
                       .Advanced()
                       .Default("1s"));
  fields.push_back(svc::NewDurationField("max_retry_backoff")
                       .Description("The maximum period to wait between failed requests.")
                       .Advanced()
                       .Default("300s"));
  fields.push_back(svc::NewIntField("retries")
                       .Description("The maximum number of retry attempts to make.")
                       .Advanced()
                       .Default(3));
  fields.push_back(svc::NewIntListField("backoff_on")
                       .Description("A list of status codes whereby the request should be "
                                    "considered to have failed and retries should be attempted, "
                                    "but the period between them should be increased gradually.")
                       .Advanced()
                       .DefaultJSON("[429]"));
  fields.push_back(svc::NewIntListField("drop_on")
                       .Description("A list of status codes whereby the request should be "
                                    "considered to have failed but retries should not be "
                                    "attempted. This is useful for preventing wasted retries for "
                                    "requests that will never succeed. Note that with these "
                                    "status codes the _request_ is dropped, but _message_ that "
                                    "caused the request will not be dropped.")
                       .Advanced()
                       .DefaultJSON("[]"));
  fields.push_back(svc::NewIntListField("successful_on")
                       .Description("A list of status codes whereby the attempt should be "
                                    "considered successful, this is useful for dropping requests "
                                    "that return non-2XX codes indicating that the message has "
                                    "been dealt with, such as a 303 See Other or a 409 Conflict. "
                                    "All 2XX codes are considered successful unless they are "
                                    "present within `backoff_on` or `drop_on`, regardless of "
                                    "this field.")
                       .Advanced()
                       .DefaultJSON("[]"));
  fields.push_back(svc::NewStringField("proxy_url")
                       .Description("An optional HTTP proxy URL.")
                       .Advanced()
                       .Optional());
  fields.push_back(svc::NewIntField("max_response_bytes")
                       .Description("The largest response body taken in; a larger response "
                                    "fails the request. Zero or less uses the default of 8 MiB.")
                       .Advanced()
                       .Default(vt::xhttp::kDefaultMaxResponseBytes));
  // Caller fields go last, after all the common ones. Nothing here checks their names against the
  // fields above, so callers must avoid clashes.
  for (const svc::ConfigField& f : extra) fields.push_back(f);
  svc::ConfigField root = svc::NewObjectField("", std::move(fields));
  // The linter sits on the root and not on url because it has to see url and the authentication
  // blocks together. LinterFunc returns the changed spec, so its result must be assigned back.
  root.impl()->f = root.impl()->f.LinterFunc(LintPlainHTTPSecrets);
  return root;
}

// Declared ahead because ConfigFromParsed calls it. It stands outside the unnamed namespace, so
// the definition must have this same signature in morva::httpclient.
Result<std::optional<OAuth2Wrapper>> OAuth2ClientCtorFromParsed(const svc::ParsedConfig& conf);

// Reads the fields declared by ConfigField into an OldConfig. Reads wrapped in VT_ASSIGN_OR_RETURN
// end the function at the first failure, so a caller gets either a complete config or one error,
// never a partly filled struct.
Result<OldConfig> ConfigFromParsed(const svc::ParsedConfig& conf) {
  OldConfig c;
  VT_ASSIGN_OR_RETURN(svc::InterpolatedString url, svc::FieldInterpolatedString(conf, {"url"}));
  c.url = std::move(url);
  VT_ASSIGN_OR_RETURN(c.verb, conf.FieldString({"verb"}));
  VT_ASSIGN_OR_RETURN(c.headers, svc::FieldInterpolatedStringMap(conf, {"headers"}));
  VT_ASSIGN_OR_RETURN(c.metadata, svc::FieldMetadataFilter(conf, {"metadata"}));
  VT_ASSIGN_OR_RETURN(c.extract_headers, svc::FieldMetadataFilter(conf, {"extract_headers"}));
  // rate_limit is optional and has no default, so a failed read is not an error here: the member
  // keeps the value OldConfig starts with. The log level and proxy_url are read in the same
  // tolerant way.
  if (Result<std::string> rl = conf.FieldString({"rate_limit"}); rl.ok()) c.rate_limit = *rl;
  VT_ASSIGN_OR_RETURN(c.timeout, conf.FieldDuration({"timeout"}));
  VT_ASSIGN_OR_RETURN(c.retry_period, conf.FieldDuration({"retry_period"}));
  VT_ASSIGN_OR_RETURN(c.max_retry_backoff, conf.FieldDuration({"max_retry_backoff"}));
  VT_ASSIGN_OR_RETURN(c.retries, conf.FieldInt({"retries"}));
  // The three status lists are stored as given, with no comparison between them; a code such as
  // 429 put in two lists ends up in both.
  VT_ASSIGN_OR_RETURN(c.backoff_on, conf.FieldIntList({"backoff_on"}));
  VT_ASSIGN_OR_RETURN(c.drop_on, conf.FieldIntList({"drop_on"}));
  VT_ASSIGN_OR_RETURN(c.successful_on, conf.FieldIntList({"successful_on"}));
  if (Result<std::string> lvl = conf.FieldString({"dump_request_log_level"}); lvl.ok()) {
    c.dump_request_log_level = *lvl;
  }
  // The toggle and the settings are kept as separate members, so code using the config must look
  // at tls_enabled and not infer it from the settings.
  VT_ASSIGN_OR_RETURN(svc::ToggledTLS tls, svc::FieldTLSToggled(conf, {"tls"}));
  c.tls_enabled = tls.enabled;
  c.tls = std::move(tls.settings);
  if (Result<std::string> p = conf.FieldString({"proxy_url"}); p.ok()) c.proxy_url = *p;
  // Tolerates a config that lacks this field, leaving the starting value in place, but a value
  // that is present and cannot be read as an integer still fails the parse.
  if (conf.Contains({"max_response_bytes"})) {
    VT_ASSIGN_OR_RETURN(c.max_response_bytes, conf.FieldInt({"max_response_bytes"}));
  }
  // Runs after the optional read so that it covers both the configured and the starting value.
  // Zero or -1 becomes the default limit, while 1 is kept as 1, so later code can count on a
  // positive number.
  if (c.max_response_bytes <= 0) c.max_response_bytes = vt::xhttp::kDefaultMaxResponseBytes;
  // Both calls get the whole config and not a sub-path, since the authentication blocks are
  // top-level fields. An error in either one fails the entire parse.
  VT_ASSIGN_OR_RETURN(c.signer, svc::HTTPRequestAuthSignerFromParsed(conf));
  VT_ASSIGN_OR_RETURN(c.oauth2, OAuth2ClientCtorFromParsed(conf));
  return c;
}

}  // namespace morva::httpclient
