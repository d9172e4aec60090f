#pragma once

// The JSON document of an exported segment file:
//
//   {"records":[<record>,<record>,...,<record>\n]}
//
// Each record is one compact JSON object with the members below, in this order, each left out
// when it is empty, false or 0:
//
//   "key"            standard padded Base64 of the key bytes
//   "key_is_null"    true for a null key
//   "value"          standard padded Base64 of the value bytes
//   "value_is_null"  true for a null value
//   "timestamp_ns"   the record's time in nanoseconds
//   "timestamp_type" "create_time", "log_append_time" or "unknown" (always present)
//   "headers"        [{"key":<text>,"value":<Base64>}, ...] in stored order
//
// Text is escaped for HTML as well ("<", ">" and "&" become \u003c, \u003e and \u0026).
// A document without records is exactly {"records":[]}. The writer only appends, so the
// output may be a pipe or a terminal: the line break after a record is held back and becomes
// the separator when another record follows.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/stream/segment/record_iter.h"

namespace vt::app::exporter {

// Appends the record's JSON object (without a line break) to *out.
void AppendRecordJSON(std::string* out, const stream::segment::DecodedRecord& rec);

class JsonWriter {
 public:
  // Creates (or truncates) the file at path and writes the document's opening.
  static core::Result<std::unique_ptr<JsonWriter>> New(const std::string& path);
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  core::Error WriteRecord(const stream::segment::DecodedRecord& rec);
  // Closes the document and writes out everything still buffered.
  core::Error Finalize();
  core::Error Close();

 private:
  JsonWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  core::Error Flush();

  int fd_;
  std::string path_;
  bool first_record_ = true;
  std::string buf_;
};

}  // namespace vt::app::exporter
