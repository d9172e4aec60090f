#pragma once

// The `msgpack` processor, which converts whole messages between MessagePack and JSON
// (`to_json`, `from_json`), and the mapping methods `parse_msgpack` and `format_msgpack`. A
// message that fails keeps its content and is flagged with the error.

#include "morva/internal/bundle/environment.h"
#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::msgpack {

docs::ComponentSpec MsgPackProcessorSpec();
vt::core::Result<component::processor::V1Ptr> NewMsgPackProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

// Registers the processor.
vt::core::Error RegisterMsgPack(bundle::Environment& env);

}  // namespace morva::impl::msgpack
