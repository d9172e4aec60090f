/*
 * Defines the `sasl` list field and turns its parsed entries into mechanism objects for the
 * zolvane client. saslMechanismsFromConfig walks the list and passes each entry to EntryMechanism,
 * which picks a builder by name. The AWS builder is reached through a global function pointer, so
 * this code needs no direct dependency on the AWS mechanism. Errors come back as values through
 * every level, and the list walk adds the entry's position where there is more than one.
 */
#include "morva/internal/impl/kafka/sasl.h"

#include <map>
#include <string>
#include <utility>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/value/json.h"
#include "morva/public/service/impl.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/sasl/oauth/oauth.h"
#include "zolvane/pkg/sasl/plain/plain.h"
#include "zolvane/pkg/sasl/scram/scram.h"

namespace morva::impl::kafka {
namespace {

using pub::service::ConfigField;
using pub::service::ParsedConfig;
using vt::core::Errorf;
using vt::core::Result;
using MechanismPtr = std::shared_ptr<const zolvane::sasl::Mechanism>;

// The `username` and `password` of a PLAIN or SCRAM entry.
vt::core::Error ReadUserPass(const ParsedConfig& entry, std::string* user, std::string* pass) {
  // Both fields are read before either output is written, so a failure leaves *user and *pass as
  // they were.
  Result<std::string> u = entry.FieldString({"username"});
  if (!u.ok()) return u.error();
  Result<std::string> p = entry.FieldString({"password"});
  if (!p.ok()) return p.error();
  *user = std::move(*u);
  *pass = std::move(*p);
  return {};
}

// Empty credentials are accepted here; the mechanism itself reports them when authentication
// starts.
Result<MechanismPtr> Plain(const ParsedConfig& entry) {
  zolvane::sasl::plain::Auth auth;
  if (vt::core::Error err = ReadUserPass(entry, &auth.User, &auth.Pass)) return err;
  return auth.AsMechanism();
}

Result<MechanismPtr> Oauth(const ParsedConfig& entry) {
  Result<std::string> token = entry.FieldString({"token"});
  if (!token.ok()) return token.error();
  zolvane::sasl::oauth::Auth auth;
  auth.Token = std::move(*token);
  // The field is optional and has no default, so its presence is checked before it is read.
  // Without it the token is sent with no extensions.
  if (entry.Contains({"extensions"})) {
    Result<std::map<std::string, std::string>> extensions = entry.FieldStringMap({"extensions"});
    if (!extensions.ok()) return extensions.error();
    auth.Extensions = std::move(*extensions);
  }
  return auth.AsMechanism();
}

Result<MechanismPtr> Scram(const ParsedConfig& entry, bool sha512) {
  zolvane::sasl::scram::Auth auth;
  if (vt::core::Error err = ReadUserPass(entry, &auth.User, &auth.Pass)) return err;
  return sha512 ? auth.AsSha512Mechanism() : auth.AsSha256Mechanism();
}

// The mechanism of one entry; a null pointer for "none".
Result<MechanismPtr> EntryMechanism(const ParsedConfig& entry) {
  Result<std::string> name = entry.FieldString({"mechanism"});
  if (!name.ok()) return name.error();
  // This null pointer is a success, not a failure: it tells the list walk to leave the entry out.
  if (name->empty() || *name == "none") return MechanismPtr();
  // Names are compared exactly, case included, so "plain" falls through to the unknown mechanism
  // error.
  if (*name == "PLAIN") return Plain(entry);
  if (*name == "OAUTHBEARER") return Oauth(entry);
  if (*name == "SCRAM-SHA-256") return Scram(entry, false);
  if (*name == "SCRAM-SHA-512") return Scram(entry, true);
  // The pointer is read at each call, so a builder installed earlier is used for every entry
  // parsed after it.
  if (*name == "AWS_MSK_IAM") return AWSSASLFromConfigFn(entry);
  return Errorf("unknown mechanism: %v", *name);
}

}  // namespace

// The initial value is a function address, a constant, so it is in place before any dynamic
// initialiser runs. A replacement installed by a static initialiser in another source file is
// therefore not overwritten.
AWSSASLFn AWSSASLFromConfigFn = notImportedAWSFn;

Result<MechanismPtr> notImportedAWSFn(const ParsedConfig&) {
  return vt::core::Error(
      "unable to configure AWS SASL as this binary does not include the AWS components");
}

// The empty defaults let an entry leave out credentials its mechanism does not use; ReadUserPass
// then reads "" and not an error.
ConfigField saslField() {
  using pub::service::NewObjectField;
  using pub::service::NewObjectListField;
  using pub::service::NewStringAnnotatedEnumField;
  using pub::service::NewStringField;
  using pub::service::NewStringMapField;
  ConfigField f =
      NewObjectListField(
          "sasl",
          {
              NewStringAnnotatedEnumField(
                  "mechanism",
                  {
                      {"none", "Disable SASL authentication."},
                      {"PLAIN", "Plain text authentication."},
                      {"OAUTHBEARER", "OAuth bearer token authentication."},
                      {"SCRAM-SHA-256", "SCRAM authentication (RFC 5802) with SHA-256."},
                      {"SCRAM-SHA-512", "SCRAM authentication (RFC 5802) with SHA-512."},
                      {"AWS_MSK_IAM", "AWS IAM authentication of Amazon MSK clusters."},
                  })
                  .Description("The SASL mechanism of this entry."),
              NewStringField("username")
                  .Description("The user name of PLAIN and SCRAM authentication.")
                  .Default(""),
              NewStringField("password")
                  .Description("The password of PLAIN and SCRAM authentication.")
                  .Default("")
                  .Secret(),
              NewStringField("token")
                  .Description("The token of one session's OAUTHBEARER authentication.")
                  .Default("")
                  .Secret(),
              NewStringMapField("extensions")
                  .Description("Key/value pairs added to OAUTHBEARER authentication requests.")
                  .Optional(),
              NewObjectField("aws", aws::config::SessionFields())
                  .Description("The AWS credentials of AWS_MSK_IAM authentication.")
                  .Optional(),
          })
          .Description(
              "SASL authentication mechanisms in order of preference: the client authenticates "
              "with "
              "the first mechanism of the list that the broker supports.")
          .Advanced()
          .Optional();
  Result<value::Value> example =
      value::DecodeJSON(R"([{"mechanism":"SCRAM-SHA-512","username":"foo","password":"bar"}])");
  // The example only serves the field's documentation, so one that failed to decode would be left
  // out without affecting the field.
  if (example.ok()) f.impl()->f.Examples.push_back(std::move(*example));
  return f;
}

Result<Mechanisms> saslMechanismsFromConfig(const ParsedConfig& conf) {
  Mechanisms out;
  if (!conf.Contains({"sasl"})) return out;
  Result<std::vector<ParsedConfig>> entries = conf.FieldObjectList({"sasl"});
  if (!entries.ok()) return entries.error();
  for (size_t i = 0; i < entries->size(); ++i) {
    Result<MechanismPtr> m = EntryMechanism((*entries)[i]);
    if (!m.ok()) {
      if (entries->size() == 1) return m.error();
      // The index counts from zero over the configured list, "none" entries included: with "none"
      // first and a failing entry second, the message says "mechanism 1".
      return Errorf("mechanism %v: %w", i, m.error());
    }
    // Null pointers are dropped, so callers may dereference every element. Positions in the result
    // can therefore differ from those in the configuration.
    if (*m) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace morva::impl::kafka
