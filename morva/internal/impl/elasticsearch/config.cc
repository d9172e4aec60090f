/*
 * Declares the connection settings and turns a parsed configuration into the options a bulk client
 * is created with. The field builders and the reader are tied only by the field names, so a name
 * changed in one must change in the other. Settings such as sniffing, timeout and compression are
 * not read here; the Elasticsearch output fills them in on the returned options.
 */
#include "morva/internal/impl/elasticsearch/config.h"

#include <utility>
#include <vector>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/resources.h"
#include "morva/public/service/url.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::elasticsearch {

namespace svc = pub::service;
using vt::core::Result;

svc::ConfigField URLsField() {
  // A node URL may carry a user's password (sent as basic auth): shown, it is scrubbed.
  return svc::NewURLListField("urls").Description(
      "A list of URLs to connect to. If an item of the list contains commas it will be "
      "expanded into multiple URLs.");
}

svc::ConfigField BasicAuthField() {
  return svc::NewObjectField("basic_auth",
                             {svc::NewBoolField("enabled")
                                  .Description("Whether to use basic authentication in requests.")
                                  .Default(false),
                              svc::NewStringField("username")
                                  .Description("A username to authenticate as.")
                                  .Default(""),
                              svc::NewStringField("password")
                                  .Description("A password to authenticate with.")
                                  .Default("")
                                  .Secret()})
      .Description("Allows you to specify basic authentication.")
      .Advanced()
      .Optional();
}

svc::ConfigField AWSField() {
  std::vector<svc::ConfigField> fields{
      svc::NewBoolField("enabled")
          .Description("Whether to connect to Amazon Elastic Service.")
          .Default(false)};
  // The session fields become siblings of `enabled`, which is why the session is later read from
  // the `aws` namespace itself.
  for (const svc::ConfigField& f : aws::config::SessionFields()) fields.push_back(f);
  return svc::NewObjectField("aws", std::move(fields))
      .Description("Enables and customises connectivity to Amazon Elastic Service.")
      .Advanced();
}

// Credentials, TLS settings and the session are copied only when their block is enabled, so
// options left untouched mean the feature is off.
Result<BulkClientOptions> ClientOptionsFromParsed(const svc::ParsedConfig& conf) {
  BulkClientOptions o;
  o.address_guard = svc::ClientAddressGuard(conf);
  VT_ASSIGN_OR_RETURN(std::vector<std::string> urls, conf.FieldStringList({"urls"}));
  o.urls = SplitURLs(urls);
  // The block is optional: a failed lookup counts as disabled instead of failing the whole
  // configuration. Once enabled, a failure to read either credential is returned.
  Result<bool> basic = conf.FieldBool({"basic_auth", "enabled"});
  if (basic.ok() && *basic) {
    VT_ASSIGN_OR_RETURN(o.username, conf.FieldString({"basic_auth", "username"}));
    VT_ASSIGN_OR_RETURN(o.password, conf.FieldString({"basic_auth", "password"}));
  }
  VT_ASSIGN_OR_RETURN(svc::ToggledTLS tls, svc::FieldTLSToggled(conf, {"tls"}));
  if (tls.enabled) o.tls = tls.settings;
  Result<bool> aws_on = conf.FieldBool({"aws", "enabled"});
  if (aws_on.ok() && *aws_on) {
    VT_ASSIGN_OR_RETURN(aws::Session s, aws::GetSession(conf.Namespace({"aws"})));
    // An empty region is refused while the configuration is read, before any client is made from
    // these options.
    if (s.region.empty()) {
      return vt::core::Error(
          "unable to detect target AWS region, if you encounter this error please report it "
          "via: the project's issue tracker");
    }
    o.aws = std::move(s);
  }
  return o;
}

// With no type, status 503 and reason "busy" this gives "status 503: busy"; an empty reason leaves
// the text ending in a colon and a space.
std::string ItemErrorText(const BulkItem& item) {
  std::string type = item.error_type;
  if (type.empty()) type = vt::core::Sprintf("status %v", item.status);
  return vt::core::Sprintf("%v: %v", type, item.error_reason);
}

}  // namespace morva::impl::elasticsearch
