#pragma once

// The `json_schema` processor: each message's document checked against one JSON Schema (drafts
// 4, 6 and 7); a message that breaks it passes on unchanged, flagged with one line per violation.
// The schema is given inline or loaded from "file://" (a regular file, capped), "http://" or
// "https://" (the server verified against the system's trust store, which SSL_CERT_FILE can
// name); references to other documents are refused.

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec JSONSchemaProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewJSONSchemaProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

}  // namespace morva::impl::pure
