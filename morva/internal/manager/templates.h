#pragma once

// Component templates in the runtime's registry: each registered template builds the component
// its mapping renders through the management handle, with the template's metrics mapping
// (where `$label` is the instance's label) ahead of the handle's own when the handle is a
// resource manager.

#include <string_view>

#include "morva/internal/bundle/management.h"
#include "morva/internal/template/template.h"

namespace morva::manager {

// The per-kind hooks the template registration calls for the runtime's records and components.
struct TemplateKinds;
const TemplateKinds& RuntimeTemplateKinds();

// Reads, compiles and registers one template document ("unable to register template for
// component type %v" for a kind other than cache, input, output, processor and rate_limit).
vt::core::Error RegisterTemplateYAML(bundle::Environment& env, std::string_view text);

// The templates every registry starts with (splunk_hec).
vt::core::Error RegisterBuiltinTemplates(bundle::Environment& env);

}  // namespace morva::manager
