#pragma once

// The `memory` buffer: batches stored in an in-memory queue up to a byte limit and handed on,
// optionally regrouped by a batch policy. A write is acknowledged to its input only once the
// batch is stored; a write refused or cut short by a close is nacked with its error. A read
// whose context ends puts the batches it had taken back at the head of the queue, and a read
// acknowledged with an error does the same.

#include <memory>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec MemoryBufferSpec();

vt::core::Result<component::buffer::ReaderWriterPtr> NewMemoryBuffer(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

vt::core::Error RegisterMemoryBuffer(bundle::Environment& env);

}  // namespace morva::impl::pure
