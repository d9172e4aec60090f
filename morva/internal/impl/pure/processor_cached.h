#pragma once

// The `cached` processor: memoises the result of child processors per key in a cache resource.
// A hit replaces the message by the stored result; a miss runs the children on the message and
// stores what they made (unless `skip_on` says not to). Results are stored in a versioned format
// of this processor's own: the version 1, the message count and each message's length and
// content, all lengths unsigned 32-bit big-endian.

#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

docs::ComponentSpec CachedProcessorSpec();

vt::core::Result<component::processor::V1Ptr> NewCachedProcessor(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr);

// The stored form of the messages' contents.
vt::core::Result<std::string> cachedProcSerialiseBatch(const std::vector<message::Part>& parts);
// The messages of a stored result, each a shallow copy of `incoming` with the stored content.
vt::core::Result<message::Batch> cachedProcResultToBatch(const message::Part& incoming,
                                                         const std::string& stored);

}  // namespace morva::impl::pure
