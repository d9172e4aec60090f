#pragma once

// Reads consecutive JSON documents from a byte source (white space between them allowed), the
// reader of the `json_documents` scanner: numbers become float64s, objects objects, arrays
// arrays. One document is held at a time, up to the process-wide byte cap of
// codec/read_limit.h; a longer one fails.

#include <string>

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/value/value.h"

namespace morva::impl::scanner {

// "unexpected EOF": the source ended inside a document.
const vt::core::Error& ErrUnexpectedEOF();

class JSONStreamReader {
 public:
  // The source must outlive the reader.
  explicit JSONStreamReader(component::scanner::ReadCloser* source) : source_(source) {}

  // The next document: true, false when the source ended between documents, or an error
  // (malformed text, a document cut off, a failure of the source). After an ErrTimeout from
  // the source the next call reads the same document again.
  vt::core::Task<vt::core::Result<bool>> Next(value::Value* doc);

 private:
  vt::core::Task<bool> More();  // reads more; false at the end or on a failure

  component::scanner::ReadCloser* source_;
  std::string buf_;
  size_t pos_ = 0;
  bool at_end_ = false;
  bool timed_out_ = false;
  vt::core::Error err_;
};

}  // namespace morva::impl::scanner
