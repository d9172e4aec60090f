#include "morva/internal/impl/io/dynamic_common.h"

#include <utility>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/yaml/value.h"
#include "morva/internal/yaml/yaml.h"

namespace morva::impl::io {

using vt::core::Result;

dynamicState::dynamicState(bundle::NewManagementPtr m) : mgr(std::move(m)), log(mgr->Logger()) {}

void dynamicState::SetPending(const std::string& label, std::string conf) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_[label] = std::move(conf);
}

void dynamicState::ErasePending(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(label);
}

void dynamicState::RecordStart(const std::string& label) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(label);
  if (it == pending_.end()) return;
  dynamic->Started(label, std::move(it->second));
  pending_.erase(it);
}

void dynamicState::RecordStop(const std::string& label) { dynamic->Stopped(label); }

Result<value::Value> dynamicState::ParseBody(const std::string& body) const {
  VT_ASSIGN_OR_RETURN(yaml::NodePtr node, docs::UnmarshalYAML(body));
  return yaml::NodeValue(std::move(node));
}

void dynamicState::Mount(const std::string& prefix, api::DynamicKind kind) const {
  bundle::NewManagementPtr m = mgr;
  api::MountDynamic(
      *dynamic, prefix, kind,
      [m](const std::string& path, const std::string& description, vt::xhttp::Handler handler) {
        m->RegisterPrivilegedEndpoint(path, description, std::move(handler));
      });
}

docs::ComponentSpec dynamicSpec(std::string type, std::string summary, std::string description,
                                docs::FieldSpec children) {
  docs::ComponentSpec s;
  s.Name = "dynamic";
  s.Type = std::move(type);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Utility"};
  s.Summary = std::move(summary);
  s.Description = std::move(description);
  s.Config = docs::FieldComponent().WithChildren({
      children.Map().HasDefault(value::Value::MakeObject()),
      docs::FieldString("prefix", "A path prefix for HTTP endpoints that are registered.")
          .HasDefault(value::Value::String("")),
  });
  return s;
}

std::string dynAnyToYAMLConf(const docs::FieldSpec& as, const value::Value& conf,
                             const docs::Provider& env) {
  yaml::NodePtr node;
  if (yaml::NodePtr shared = yaml::AsNode(conf)) {
    // Sanitising rewrites in place: a copy, so the tree the child was built from stays.
    Result<yaml::NodePtr> copy = docs::UnmarshalYAML(yaml::Emit(*shared));
    if (!copy.ok()) return "";
    node = *copy;
  } else {
    node = yaml::EncodeValue(conf);
  }
  docs::SanitiseConfig sc;
  sc.RemoveTypeField = true;
  sc.DocsProvider = &env;
  if (docs::SanitiseYAML(as, node, sc)) return "";
  return yaml::Emit(*node);
}

}  // namespace morva::impl::io
