#pragma once

// The configuration blocks of the basic-authentication and CORS layers: their field specs and
// their readers from a parsed configuration positioned at the block.

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/httpserver/basic_auth.h"
#include "morva/internal/httpserver/cors.h"
#include "pkg/core/result.h"

namespace morva::httpserver {

// The advanced object `basic_auth`; its `password_hash` is secret, so it is scrubbed wherever a
// configuration is shown.
docs::FieldSpec BasicAuthFieldSpec();
// The advanced object `cors`.
docs::FieldSpec ServerCORSFieldSpec();

vt::core::Result<BasicAuthConfig> BasicAuthConfigFromParsed(const docs::ParsedConfig& conf);
vt::core::Result<CORSConfig> CORSConfigFromParsed(const docs::ParsedConfig& conf);

}  // namespace morva::httpserver
