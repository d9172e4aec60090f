/*
 * Declares the `basic_auth` and `cors` blocks and reads them back into the structs that wrap
 * handlers. The specs supply the defaults, and the readers look fields up by the same names, so a
 * renamed field must change in both places. The readers copy values without judging them:
 * BasicAuthConfig::Validate and CORSConfig::WrapHandler do the checking later.
 */
#include "morva/internal/httpserver/config.h"

namespace morva::httpserver {

using docs::FieldSpec;
using value::Value;

// The defaults repeat the initialisers of BasicAuthConfig, and the algorithm list repeats the
// names Validate accepts; change them together.
FieldSpec BasicAuthFieldSpec() {
  return docs::FieldObject("basic_auth",
                           "Allows you to enforce and customise basic authentication for requests "
                           "to the HTTP server.")
      .WithChildren({
          docs::FieldBool("enabled", "Enable basic authentication").HasDefault(Value::Bool(false)),
          docs::FieldString("realm", "Custom realm name").HasDefault(Value::String("restricted")),
          docs::FieldString("username", "Username required to authenticate.")
              .HasDefault(Value::String("")),
          docs::FieldString("password_hash",
                            "Hashed password required to authenticate. (base64 encoded)")
              .HasDefault(Value::String(""))
              .Secret(),
          docs::FieldString("algorithm", "Encryption algorithm used to generate `password_hash`.",
                            {Value::String("md5"), Value::String("sha256"), Value::String("bcrypt"),
                             Value::String("scrypt")})
              .HasDefault(Value::String("sha256")),
          docs::FieldString("salt", "Salt for scrypt algorithm. (base64 encoded)")
              .HasDefault(Value::String("")),
      })
      .Advanced();
}

// Turning `enabled` on with the default empty list is refused later by CORSConfig::WrapHandler.
FieldSpec ServerCORSFieldSpec() {
  return docs::FieldObject("cors", "Adds Cross-Origin Resource Sharing headers.")
      .WithChildren({
          docs::FieldBool("enabled", "Whether to allow CORS requests.")
              .HasDefault(Value::Bool(false)),
          docs::FieldString("allowed_origins",
                            "An explicit list of origins that are allowed for CORS requests.")
              .Array()
              .HasDefault(Value::MakeArray()),
      })
      .AtVersion("1.0.0")
      .Advanced();
}

// The first field that cannot be read ends the function with its error. The result may still fail
// Validate, for instance when enabled without a user name.
vt::core::Result<BasicAuthConfig> BasicAuthConfigFromParsed(const docs::ParsedConfig& conf) {
  BasicAuthConfig c;
  VT_ASSIGN_OR_RETURN(c.Enabled, conf.FieldBool({"enabled"}));
  VT_ASSIGN_OR_RETURN(c.Realm, conf.FieldString({"realm"}));
  VT_ASSIGN_OR_RETURN(c.Username, conf.FieldString({"username"}));
  VT_ASSIGN_OR_RETURN(c.PasswordHash, conf.FieldString({"password_hash"}));
  VT_ASSIGN_OR_RETURN(c.Algorithm, conf.FieldString({"algorithm"}));
  VT_ASSIGN_OR_RETURN(c.Salt, conf.FieldString({"salt"}));
  return c;
}

// Origins are taken as written; "*" gets its meaning only in CORSConfig.
vt::core::Result<CORSConfig> CORSConfigFromParsed(const docs::ParsedConfig& conf) {
  CORSConfig c;
  VT_ASSIGN_OR_RETURN(c.Enabled, conf.FieldBool({"enabled"}));
  VT_ASSIGN_OR_RETURN(c.AllowedOrigins, conf.FieldStringList({"allowed_origins"}));
  return c;
}

}  // namespace morva::httpserver
