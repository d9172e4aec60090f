/*
 * Declares the fields of one configuration section with their defaults, and copies a parsed
 * section into a Config. Spec and FromParsed meet only through the field names: a name read below
 * has to be declared in Spec with the same spelling and a matching type. The CORS and basic auth
 * parts are declared and read by httpserver helpers, which keeps their layout out of this code.
 */
#include "morva/internal/api/config.h"

#include "morva/internal/httpserver/config.h"

namespace morva::api {

using value::Value;

docs::FieldSpecs Spec() {
  return {
      docs::FieldBool("enabled", "Whether to enable to HTTP server.").HasDefault(Value::Bool(true)),
      docs::FieldString("address", "The address to bind to.")
          .HasDefault(Value::String("0.0.0.0:4195")),
      docs::FieldString(
          "root_path",
          "Specifies a general prefix for all endpoints, this can help isolate the service "
          "endpoints when using a reverse proxy with other shared services. All endpoints will "
          "still be registered at the root as well as behind the prefix, e.g. with a root_path "
          "set to `/foo` the endpoint `/version` will be accessible from both `/version` and "
          "`/foo/version`.")
          .HasDefault(Value::String("/morva")),
      docs::FieldBool("debug_endpoints",
                      "Whether to register a few extra endpoints that can be useful for debugging "
                      "performance or behavioral problems.")
          .HasDefault(Value::Bool(false)),
      docs::FieldString("cert_file", "An optional certificate file for enabling TLS.")
          .Advanced()
          .HasDefault(Value::String("")),
      docs::FieldString("key_file", "An optional key file for enabling TLS.")
          .Advanced()
          .HasDefault(Value::String("")),
      httpserver::ServerCORSFieldSpec(),
      httpserver::BasicAuthFieldSpec(),
  };
}

vt::core::Result<Config> FromParsed(const docs::ParsedConfig& conf) {
  // Fields not assigned below keep Config's own defaults. The first read that fails ends the
  // function, so a partly filled Config is never returned.
  Config c;
  VT_ASSIGN_OR_RETURN(c.Address, conf.FieldString({"address"}));
  VT_ASSIGN_OR_RETURN(c.Enabled, conf.FieldBool({"enabled"}));
  VT_ASSIGN_OR_RETURN(c.RootPath, conf.FieldString({"root_path"}));
  VT_ASSIGN_OR_RETURN(c.DebugEndpoints, conf.FieldBool({"debug_endpoints"}));
  VT_ASSIGN_OR_RETURN(c.CertFile, conf.FieldString({"cert_file"}));
  VT_ASSIGN_OR_RETURN(c.KeyFile, conf.FieldString({"key_file"}));
  // The helper gets only the part under `cors`. When the section has none, c.CORS stays as Config
  // made it; basic_auth below works the same way.
  if (conf.Contains({"cors"})) {
    VT_ASSIGN_OR_RETURN(c.CORS, httpserver::CORSConfigFromParsed(conf.Namespace({"cors"})));
  }
  if (conf.Contains({"basic_auth"})) {
    VT_ASSIGN_OR_RETURN(c.BasicAuth,
                        httpserver::BasicAuthConfigFromParsed(conf.Namespace({"basic_auth"})));
  }
  return c;
}

}  // namespace morva::api
