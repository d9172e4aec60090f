#pragma once

// The `cache` output: each message stored under a key built from it in a cache resource; a
// batch of two or more goes in with one multi-key set, and nothing of it is stored when a key or
// TTL cannot be resolved.

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec CacheOutputSpec();

// A `max_in_flight` below 1 is refused.
vt::core::Result<component::output::StreamedPtr> NewCacheOutput(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr);

}  // namespace morva::impl::pure
