#pragma once

// The stream's named resources as configured: five lists, their field specs and their reader.
// The top-level configuration appends these fields to its own.

#include "morva/internal/config/stream.h"

namespace morva::manager {

using ResourceConfig = config::ResourceConfig;

// Appends other's lists to to's, in the order inputs, processors, outputs, caches, rate limits.
void AddFrom(ResourceConfig& to, const ResourceConfig& other);

// "input_resources", "processor_resources", "output_resources", "cache_resources" and
// "rate_limit_resources": arrays of their component kind, empty by default, advanced, each
// element linted with "the label field for resources must be unique and not empty" when it is an
// object without a non-empty text label.
docs::FieldSpecs Spec();

// Reads the five lists in that order; the first failure is returned unchanged.
vt::core::Result<ResourceConfig> FromParsed(const docs::Provider& provider,
                                            const docs::ParsedConfig& conf);

}  // namespace morva::manager
