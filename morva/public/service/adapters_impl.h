#pragma once

// The runtime's side of plug-in caches, rate limits, buffers, scanners, metrics exporters and
// file systems: the adapters registration puts around them, and the reverse adapters through
// which plug-ins use the runtime's. Not for plug-ins.

#include <memory>

#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/component/cache/interface.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/ratelimit/interface.h"
#include "morva/internal/component/scanner/interface.h"
#include "morva/public/service/buffer.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/fs.h"
#include "morva/public/service/metrics_exporter.h"
#include "morva/public/service/owned.h"
#include "morva/public/service/ratelimit.h"
#include "morva/public/service/scanner.h"

namespace morva::ifs {
class FS;
}

namespace morva::pub::service {

struct FS::Impl {
  std::shared_ptr<ifs::FS> fs;
};
// Over the runtime's file system; none means the operating system's.
FS WrapFS(std::shared_ptr<ifs::FS> fs);

// Acknowledgements crossing the border: a runtime acknowledgement a plug-in calls with its own
// errors (translated into the runtime's), and a plug-in's that the runtime calls with its results
// (batch errors made readable to plug-ins).
AckFunc AckIntoRuntime(message::AckFunc ack);
message::AckFunc AckOutToPlugin(AckFunc ack);

// A plug-in cache as a runtime cache: misses and duplicate adds become the runtime's
// ErrKeyNotFound and ErrKeyAlreadyExists. The manager adds the standard cache metrics.
component::cache::V1Ptr NewAirGapCache(std::shared_ptr<Cache> c);
// A runtime cache as a plug-in's, for the duration of an access only (it is not owned).
std::unique_ptr<Cache> NewReverseAirGapCache(component::cache::V1& c);

component::ratelimit::V1Ptr NewAirGapRateLimit(std::shared_ptr<RateLimit> r);
std::unique_ptr<RateLimit> NewReverseAirGapRateLimit(component::ratelimit::V1& r);

// A plug-in buffer as the storage of a buffer layer.
component::buffer::ReaderWriterPtr NewAirGapBatchBuffer(std::shared_ptr<BatchBuffer> b);

component::scanner::CreatorPtr NewAirGapBatchScannerCreator(std::shared_ptr<BatchScannerCreator> c);
OwnedScannerCreator WrapScannerCreator(component::scanner::CreatorPtr c);

// Owned handles over runtime components (owned.cc).
OwnedInput WrapInput(component::input::StreamedPtr in);
OwnedOutput WrapOutput(component::output::StreamedPtr out);

// A plug-in exporter as the runtime's metrics back end.
component::metrics::TypePtr NewAirGapMetrics(std::shared_ptr<MetricsExporter> e);

}  // namespace morva::pub::service
