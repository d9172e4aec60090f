#pragma once

// Acknowledgement aggregation shared by the built-in scanners: a message-producing scanner is
// wrapped so that the source (the whole stream) is acknowledged exactly once.
//
// - With success once the stream has been read to its end, every batch handed out has been
//   acknowledged with success, and Close has come (the later of the last two).
// - With the first failure among: a batch acknowledged with an error, a read error other than
//   the end of the stream, and Close before the end ("service shutting down").
//
// Nothing after the first call reaches the source. An ErrTimeout from the wrapped scanner (a
// wait its source gave up on) passes through without either. A stream that yields no batch is
// acknowledged with success at Close.

#include <memory>

#include "morva/internal/component/scanner/interface.h"

namespace morva::impl::scanner {

// A scanner that produces batches and knows nothing of acknowledgements. The end of the stream
// is ErrTypeClosed.
class SimpleBatchScanner {
 public:
  virtual ~SimpleBatchScanner() = default;
  virtual vt::core::Task<vt::core::Result<message::Batch>> NextBatch(vt::core::Context ctx) = 0;
  // The next batch when it is at hand, with no wait and no read of the source: true with *out
  // set, else false, and NextBatch gives what comes next (a batch, the end or an error).
  virtual bool TryNextBatch(message::Batch* /*out*/) { return false; }
  // Makes every later message that would hold bytes alone a ShallowCopy of `prototype` (its
  // metadata and context) holding those bytes instead, when this scanner can: true when it
  // will, for every message it makes from now on; false (the default) when it makes its
  // messages as before.
  virtual bool MakeMessagesLike(const message::Part& /*prototype*/) { return false; }
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
};
using SimpleBatchScannerPtr = std::unique_ptr<SimpleBatchScanner>;

// What the scanners made by AutoAggregateBatchScannerAcks offer besides Scanner: the next batch
// and its acknowledgement when at hand, with no wait and no read of the source (true with *out
// set); else false, and Next gives what comes next.
class ImmediateScanner {
 public:
  virtual ~ImmediateScanner() = default;
  virtual bool TryNext(component::scanner::NextResult* out) = 0;
  // SimpleBatchScanner::MakeMessagesLike of the wrapped scanner.
  virtual bool MakeMessagesLike(const message::Part& prototype) = 0;
};

// "service shutting down"
const vt::core::Error& ErrServiceShuttingDown();

component::scanner::ScannerPtr AutoAggregateBatchScannerAcks(SimpleBatchScannerPtr strm,
                                                             component::scanner::AckFn source);

}  // namespace morva::impl::scanner
