#pragma once

// Processors over a cache resource: `cache` runs one operation (set, add, get, delete) per
// message and flags the messages whose operation failed; `dedupe` adds each message's key and
// drops the messages whose key was already there. Cache calls run under the processing context,
// bounded by kCacheCallTimeout, so a hung cache holds neither a pipeline nor its shutdown.

#include <memory>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

inline constexpr vt::core::Duration kCacheCallTimeout = std::chrono::seconds(30);

docs::ComponentSpec CacheProcessorSpec();
docs::ComponentSpec DedupeProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewCacheProcessor(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> NewDedupeProcessor(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr);

}  // namespace morva::impl::pure
