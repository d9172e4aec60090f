#pragma once

// An RFC 4180 record reader over a byte source, shared by the `csv` scanner and the `csv`,
// `csv-safe` codec readers: fields separated by a delimiter (one character, a comma unless
// given), double-quoted fields with doubled quotes inside, records ending at a line feed or a
// carriage return and line feed, empty lines skipped, leading spaces kept. Every record must
// have as many fields as the first one read.
//
// Failures come in two kinds. A malformed record (a stray quote, a wrong number of fields) is a
// parse error: IsCSVParseError tells it, the reader has moved past the record's line and can
// read on. A failure of the source itself, or a record (or malformed line being skipped) that
// holds more than the process-wide byte cap of codec/read_limit.h, ends the reader: that error
// comes back on every later call. A record holds its bytes and a string per field, so a line of
// bare delimiters is charged for its fields. An ErrTimeout from the source (a wait it gave up
// on) is returned as it is, and the next call reads the same record again from its start.

#include <cstdint>
#include <string>
#include <vector>

#include "morva/internal/component/scanner/interface.h"

namespace morva::impl::scanner {

bool IsCSVParseError(const vt::core::Error& err);

// The length of the UTF-8 character that starts with this byte; 0 for a byte that starts none.
size_t UTF8CharLen(unsigned char lead);

struct CSVOptions {
  std::string delimiter = ",";  // the bytes of one character
  bool lazy_quotes = false;     // a quote may stand inside an unquoted or quoted field
};

class CSVReader {
 public:
  // The source must outlive the reader.
  CSVReader(component::scanner::ReadCloser* source, CSVOptions opts);

  // The next record into *fields: true, false at the end of the source, or an error. After a
  // parse error *fields holds what was read of the record (the whole record for a wrong number
  // of fields).
  vt::core::Task<vt::core::Result<bool>> Read(std::vector<std::string>* fields);

 private:
  // At least n unread bytes in the buffer, unless the source ends first.
  vt::core::Task<void> Ensure(size_t n);
  size_t Avail() const { return end_ - pos_; }
  vt::core::Error ParseError(const char* what) const;
  vt::core::Task<void> SkipLine();
  // After a read that gave up: back to the record's start, and ErrTimeout.
  vt::core::Error Rewind();

  component::scanner::ReadCloser* source_;
  CSVOptions opts_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t mark_ = 0;  // where the record being read starts
  int64_t mark_line_ = 1;
  bool timed_out_ = false;
  bool at_end_ = false;
  vt::core::Error stopped_;  // the source's failure, or a bad delimiter
  int64_t line_ = 1;
  int64_t expected_fields_ = -1;
};

}  // namespace morva::impl::scanner
