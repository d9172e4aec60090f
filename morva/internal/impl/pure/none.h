#pragma once

// The three components named `none`: a buffer, a metrics exporter and a tracer, each standing
// for the absence of what it names. A stream decides on the `none` buffer itself (it builds no
// buffer layer), so the buffer's constructor only ever fails; the exporter, a plug-in exporter,
// discards everything through one shared value that is also every counter, gauge and timer it
// hands out, and offers no HTTP handler; the tracer records no spans.

#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/tracing/tracing.h"
#include "morva/public/service/metrics_exporter.h"

namespace morva::impl::pure {

docs::ComponentSpec NoneBufferSpec();
docs::ComponentSpec NoneMetricsSpec();
docs::ComponentSpec NoneTracerSpec();

// Always "not implemented".
vt::core::Result<component::buffer::ReaderWriterPtr> NewNoneBuffer(const docs::ParsedConfig& conf);
// Reads nothing and cannot fail.
vt::core::Result<std::shared_ptr<pub::service::MetricsExporter>> NewNoneMetrics(
    const docs::ParsedConfig& conf);
// The no-op tracer provider; cannot fail.
vt::core::Result<tracing::ProviderPtr> NewNoneTracer(const docs::ParsedConfig& conf);

}  // namespace morva::impl::pure
