#pragma once

// The batch streams behind the positional scanners, shared with the codec readers of byte-stream
// inputs (morva/internal/codec) and the structured scanners.

#include <memory>
#include <string>

#include "morva/internal/docs/component.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "morva/internal/impl/scanner/token_reader.h"

namespace re2 {
class RE2;
}

namespace morva::impl::scanner {

// The documentation of a stable plug-in scanner.
docs::ComponentSpec ScannerSpec(std::string name, std::string summary, docs::FieldSpec config);

// A creator that holds only its configuration: each source goes to make(source), a
// SimpleBatchScanner, behind the acknowledgement aggregation. The source details are not used.
template <class Make>
class aggregatingCreator final : public component::scanner::Creator {
 public:
  explicit aggregatingCreator(Make make) : make_(std::move(make)) {}
  vt::core::Task<vt::core::Error> Close(vt::core::Context) override { co_return vt::core::Error(); }
  vt::core::Result<component::scanner::ScannerPtr> Create(
      component::scanner::ReadCloserPtr source, component::scanner::AckFn ack,
      component::scanner::SourceDetails) override {
    return AutoAggregateBatchScannerAcks(make_(std::move(source)), std::move(ack));
  }

 private:
  Make make_;
};

template <class Make>
component::scanner::CreatorPtr NewCreator(Make make) {
  return std::make_shared<aggregatingCreator<Make>>(std::move(make));
}

// One batch of one message.
message::Batch OnePart(message::Part p);
// One batch of one message owning the bytes.
message::Batch OneMessage(std::string bytes);

// The tokens of a split rule, one per batch, up to max_token bytes each; empty ones skipped
// when asked. The end of the source is ErrTypeClosed.
SimpleBatchScannerPtr NewTokenStream(component::scanner::ReadCloserPtr source, SplitFn split,
                                     int64_t max_token, bool omit_empty);
// Chunks of `size` bytes (size at least 1), a shorter last one.
SimpleBatchScannerPtr NewChunkStream(component::scanner::ReadCloserPtr source, int64_t size);
// Segments that start where the pattern matches; bytes before the first match are a segment
// of their own.
SplitFn ReMatchSplit(std::shared_ptr<const re2::RE2> re);

// Reads until `max` bytes are held or the source ends (*ended tells which).
vt::core::Task<vt::core::Error> Gather(component::scanner::ReadCloser& src, size_t max,
                                       std::string* out, bool* ended);

}  // namespace morva::impl::scanner
