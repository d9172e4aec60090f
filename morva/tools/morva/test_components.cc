/*
 * Fills a map of component specs in the constructor and answers lookups from it. Add builds a spec
 * and stores it under its type and name, and GetDocs finds it by the same pair. The entries cover
 * the cases a linter or sanitiser has to tell apart, such as secret, deprecated, advanced,
 * optional and defaulted fields.
 */
#include "morva/tools/morva/test_components.h"

namespace morva::tools {

using docs::FieldSpec;
using value::Value;

TestRegistry::TestRegistry() {
  // Shared by the components without fields; Add takes its config by value, so each gets its own
  // copy.
  const FieldSpec none = docs::FieldComponent();
  Add(docs::TypeInput, "stdin", none);
  Add(docs::TypeInput, "generate",
      docs::FieldComponent().WithChildren({
          docs::FieldTarquish("mapping", "The mapping that makes each message."),
          docs::FieldString("interval", "How often to make one.").HasDefault(Value::String("1s")),
          docs::FieldInt("count", "How many to make.").HasDefault(Value::Int(0)),
          docs::FieldString("old_name", "Replaced by interval.").Deprecated().Optional(),
          docs::FieldString("tags", "Tags of each message.").Array().Optional().Deprecated(),
      }));
  // The empty status is spelled out only to reach the last argument, which marks this component as
  // a plugin.
  Add(docs::TypeInput, "plugged",
      docs::FieldComponent().WithChildren({docs::FieldString("path", "A path.")}), "", true);
  Add(docs::TypeInput, "legacy", none, std::string(docs::StatusDeprecated));
  Add(docs::TypeBuffer, "none", none);
  Add(docs::TypeOutput, "stdout", none);
  Add(docs::TypeOutput, "drop", none);
  Add(docs::TypeOutput, "http_client",
      docs::FieldComponent().WithChildren({
          docs::FieldURL("url", "Where to send."),
          docs::FieldString("password", "The password.").Secret().HasDefault(Value::String("")),
          docs::FieldObject("headers", "Headers.").Map().Optional(),
          docs::FieldObject("tls", "TLS settings.")
              .WithChildren({
                  docs::FieldBool("enabled", "Use TLS.").HasDefault(Value::Bool(false)),
                  docs::FieldString("key", "The private key.")
                      .Secret()
                      .HasDefault(Value::String("")),
                  docs::FieldString("tuning", "Expert knob.")
                      .Advanced()
                      .HasDefault(Value::String("")),
              }),
      }));
  // The config is the mapping itself, with an empty field name, not an object with children.
  Add(docs::TypeProcessor, "mapping", docs::FieldTarquish("", "The mapping to run."));
  Add(docs::TypeProcessor, "noop", none);
  Add(docs::TypeCache, "memory",
      docs::FieldComponent().WithChildren(
          {docs::FieldString("default_ttl", "TTL.").HasDefault(Value::String("5m"))}));
  Add(docs::TypeRateLimit, "local",
      docs::FieldComponent().WithChildren(
          {docs::FieldInt("count", "Per interval.").HasDefault(Value::Int(1000))}));
  // One name under three types makes three entries, since the type is part of the key.
  for (docs::Type t : {docs::TypeInput, docs::TypeProcessor, docs::TypeOutput}) {
    Add(t, "resource", docs::FieldString("", "The label of a resource."));
  }
  Add(docs::TypeMetrics, "none", none);
  Add(docs::TypeTracer, "none", none);
}

void TestRegistry::Add(docs::Type type, std::string name, FieldSpec config, std::string status,
                       bool plugin) {
  docs::ComponentSpec s;
  // Copied, not moved, because name is moved into the map key below.
  s.Name = name;
  s.Type = std::string(type);
  s.Status = std::move(status);
  s.Plugin = plugin;
  s.Config = std::move(config);
  // Adding the same type and name again replaces the earlier spec without an error.
  specs_.insert_or_assign({std::string(type), std::move(name)}, std::move(s));
}

std::optional<docs::ComponentSpec> TestRegistry::GetDocs(std::string_view name,
                                                         docs::Type type) const {
  // The key is type first, then name, the reverse of the parameter order.
  auto it = specs_.find(std::pair<std::string, std::string>(type, name));
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace morva::tools
