#pragma once

// The sequential control-flow processors: `processors` groups children, `try` lets a failed
// message skip later children, `catch` runs children only on failed messages and clears their
// flags, `for_each` runs children on one message at a time and `while` loops children over a
// batch while a check holds.

#include "morva/internal/bundle/management.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec ProcessorsProcessorSpec();
docs::ComponentSpec TryProcessorSpec();
docs::ComponentSpec CatchProcessorSpec();
docs::ComponentSpec ForEachProcessorSpec();
docs::ComponentSpec WhileProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewProcessorsProcessor(const docs::ParsedConfig& conf,
                                                                     bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewTryProcessor(const docs::ParsedConfig& conf,
                                                              bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewCatchProcessor(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewForEachProcessor(const docs::ParsedConfig& conf,
                                                                  bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewWhileProcessor(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr);

// The documentation of a processor whose whole configuration is a list of child processors.
docs::ComponentSpec ChildListSpec(std::string name, std::string summary, std::string description);

}  // namespace morva::impl::pure
