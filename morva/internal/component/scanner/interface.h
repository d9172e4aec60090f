#pragma once

// Scanners: turn a byte source into batches.

#include <memory>
#include <string>

#include "morva/internal/message/batch.h"
#include "morva/internal/message/transaction.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::component::scanner {

// Acknowledges the whole source (given to Create) or one batch (returned by Next).
using AckFn = message::AckFunc;

struct SourceDetails {
  std::string Name;  // e.g. a file path
};

// A readable, closable byte source; reads may wait on disk or network.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual vt::core::Task<vt::core::Result<size_t>> Read(char* buf, size_t n) = 0;
  virtual vt::core::Task<vt::core::Error> Close() = 0;
};
using ReadCloserPtr = std::unique_ptr<ReadCloser>;

struct NextResult {
  message::Batch batch;
  AckFn ack;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  // The end of the source is ErrTypeClosed.
  virtual vt::core::Task<vt::core::Result<NextResult>> Next(vt::core::Context ctx) = 0;
};
using ScannerPtr = std::unique_ptr<Scanner>;

class Creator {
 public:
  virtual ~Creator() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Result<ScannerPtr> Create(ReadCloserPtr source, AckFn ack,
                                              SourceDetails details) = 0;
};
using CreatorPtr = std::shared_ptr<Creator>;

}  // namespace morva::component::scanner
