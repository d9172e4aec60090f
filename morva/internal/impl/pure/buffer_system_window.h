#pragma once

// The `system_window` buffer: messages cut into tumbling or sliding windows of fixed duration on
// the UTC wall clock, each window handed on as one batch once the clock has passed its end (plus
// the allowed lateness), every message of it carrying the window's end in the metadata key
// `window_end_timestamp`. A message's timestamp comes from `timestamp_mapping`, run when it is
// written.
//
// A written batch is acknowledged once every message of it has been delivered in a window and
// that window's batch acknowledged (its first window, when windows slide), with the last error
// any of them carried. Messages too late for any window left are acknowledged with success and
// never delivered; they are counted in "system_window_dropped" and logged once per window. A
// batch whose timestamps cannot all be read is refused whole. Pending messages are held up to
// `limit` bytes of contents; a write waits for room. At the end of input what is pending is
// rejected with "message rejected as window did not complete"; a close rejects it with "type
// was closed".

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec SystemWindowBufferSpec();

// Windows follow the clock's wall time; its timers pace the reads and the writes waiting for
// room.
vt::core::Result<component::buffer::ReaderWriterPtr> NewSystemWindowBuffer(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

vt::core::Error RegisterSystemWindowBuffer(bundle::Environment& env);

}  // namespace morva::impl::pure
