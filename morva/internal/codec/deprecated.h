#pragma once

// The fields through which inputs that read byte streams choose how a stream is cut into
// messages: the newer `scanner`, or the deprecated `codec` with its `max_buffer`. Either way the
// input gets one scanner creator, creates one scanner per opened stream and reads batches from
// it.
//
// A codec is read with the reader codecs of reader.h; a reader is a scanner, so the two ways
// look alike to the input.

#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/result.h"

namespace morva::codec {

using DeprecatedFallbackCodec = component::scanner::Creator;
using DeprecatedFallbackCodecPtr = component::scanner::CreatorPtr;
using DeprecatedFallbackStream = component::scanner::Scanner;

// `codec` (deprecated, optional), `max_buffer` (deprecated, default 1000000) and `scanner`
// (optional, default an object naming default_scanner with an empty configuration).
docs::FieldSpecs DeprecatedCodecFields(const std::string& default_scanner);

// The creator the configuration chooses: `codec` wins whenever it is present; otherwise the
// scanner configured at `scanner`, built through the handle's registry (its error unchanged).
vt::core::Result<DeprecatedFallbackCodecPtr> DeprecatedCodecFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagement& mgr);

}  // namespace morva::codec
