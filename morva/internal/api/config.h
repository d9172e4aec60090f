#pragma once

// The `http` section of a stream configuration: its field specs and its reader.

#include "morva/internal/api/api.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/result.h"

namespace morva::api {

// enabled, address, root_path, debug_endpoints, cert_file, key_file, cors, basic_auth.
docs::FieldSpecs Spec();

// From a parsed configuration positioned at the `http` object; the first field error.
vt::core::Result<Config> FromParsed(const docs::ParsedConfig& conf);

}  // namespace morva::api
