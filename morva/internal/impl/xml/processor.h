#pragma once

// The `xml` processor, which replaces each message's XML content by its structured form, and
// the mapping methods `parse_xml` and `format_xml`.

#include "morva/internal/bundle/environment.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::xml {

docs::ComponentSpec XMLProcessorSpec();
vt::core::Result<component::processor::V1Ptr> NewXMLProcessor(const docs::ParsedConfig& conf,
                                                              const bundle::NewManagementPtr& mgr);

// Registers the processor.
vt::core::Error RegisterXML(bundle::Environment& env);

// Registers parse_xml and format_xml in the global mapping environment.
vt::core::Error RegisterXMLMethods();

}  // namespace morva::impl::xml
