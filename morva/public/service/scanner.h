#pragma once

// Scanners cut one byte stream (a file, an object, a socket) into message batches. A plug-in
// provides a BatchScannerCreator, which makes one BatchScanner per stream; a plug-in that reads
// byte streams itself builds the configured scanner creator from a scanner field.

#include <memory>
#include <string>
#include <vector>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"

namespace morva::pub::service {

// A byte stream with its close. Reads may wait on disk or network.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to n bytes into buf; 0 at the end of the stream.
  virtual vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) = 0;
  virtual vt::core::Task<vt::core::Error> Close() = 0;
};
using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// Where a byte stream comes from, e.g. the path or object key being read.
class ScannerSourceDetails {
 public:
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};
inline ScannerSourceDetails NewScannerSourceDetails() { return ScannerSourceDetails(); }

// NextBatch returns ErrEndOfInput at the end of the stream. Each batch's AckFunc reports its
// outcome; the scanner acknowledges the stream as a whole through the AckFunc it was made with.
class BatchScanner {
 public:
  virtual ~BatchScanner() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Result<BatchReadResult>> NextBatch(vt::core::Context ctx) = 0;
};
using BatchScannerPtr = std::unique_ptr<BatchScanner>;

class BatchScannerCreator {
 public:
  virtual ~BatchScannerCreator() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  // A scanner over the stream; ack acknowledges the whole stream once.
  virtual vt::core::Result<BatchScannerPtr> Create(ReadCloserPtr stream, AckFunc ack,
                                                   ScannerSourceDetails details) = 0;
};

// A scanner that only cuts batches; AutoAggregateBatchScannerAcks does its acknowledgements.
// NextBatch returns ErrEndOfInput at the end of the stream.
class SimpleBatchScanner {
 public:
  virtual ~SimpleBatchScanner() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Result<MessageBatch>> NextBatch(vt::core::Context ctx) = 0;
};
using SimpleBatchScannerPtr = std::unique_ptr<SimpleBatchScanner>;

// A scanner acknowledging the stream once: with success when it was read to its end and every
// batch handed out was acknowledged with success, otherwise with the first failure (a read error
// other than the end, a batch acknowledged with an error, or "service shutting down" for a close
// before the end).
BatchScannerPtr AutoAggregateBatchScannerAcks(SimpleBatchScannerPtr strm, AckFunc ack);

// A scanner built from a plug-in's scanner field; the plug-in owns it and closes it.
class OwnedScanner {
 public:
  // ErrEndOfInput at the end of the stream.
  vt::core::Task<vt::core::Result<BatchReadResult>> NextBatch(vt::core::Context ctx) const;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) const;

  struct Impl;
  explicit OwnedScanner(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

class OwnedScannerCreator {
 public:
  // details may be null: the source then has an empty name.
  vt::core::Result<OwnedScanner> Create(ReadCloserPtr stream, AckFunc ack,
                                        const ScannerSourceDetails* details = nullptr) const;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) const;

  struct Impl;
  explicit OwnedScannerCreator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A field holding a scanner's configuration, e.g. `lines: {}`.
ConfigField NewScannerField(std::string name);

// The fields of inputs that read byte streams and still accept the older codec names: `codec`
// (deprecated, optional), `max_buffer` (deprecated, default 1000000) and `scanner` (optional,
// default default_scanner with no settings), in this order.
std::vector<ConfigField> DeprecatedCodecFields(const std::string& default_scanner);
// The scanner creator those fields choose: the older codec reader when `codec` is set (with
// `max_buffer` as its token limit, 0 meaning 1000000), otherwise the configured `scanner`.
vt::core::Result<OwnedScannerCreator> DeprecatedCodecFromParsed(const ParsedConfig& conf);
// The scanner creator the field configures, built below the field's path.
vt::core::Result<OwnedScannerCreator> FieldScanner(const ParsedConfig& conf,
                                                   const ParsedConfig::Path& path);

}  // namespace morva::pub::service
