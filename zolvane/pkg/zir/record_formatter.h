#pragma once

// Renders records as bytes by a layout: literal text with "%" escapes for record fields,
// lengths, counts, attributes, headers (a nested layout), the timestamp (milliseconds, strftime
// directives, a reference-time layout or a number layout), numbers as text or raw bytes, and
// topic, key and value as they are, in base64, in hex or read by a byte-unpacking notation.
// Backslash escapes put control bytes into the literal text. A layout is parsed once; rendering
// runs the compiled steps and never fails.
//
// The reference-time notation ("%d{reftime[...]}") writes a layout as the fixed moment
// Monday, January 2 2006, 15:04:05.999999999, seven hours behind UTC, would be written, each
// element standing for the timestamp's: "2006" "06" years; "January" "Jan" "01" "1" months;
// "Monday" "Mon" weekdays; "02" "_2" "2" days of the month; "002" "__2" days of the year; "15"
// hours, "03" "3" hours of the 12-hour clock; "04" "4" minutes; "05" "5" seconds; "PM" "pm";
// "MST" the zone; "Z07:00" "Z0700" "Z07" "-07:00" "-0700" "-07" zone offsets; ".000" (any number
// of 0s, kept) or ".999" (9s, trailing zeros dropped) fractional seconds, also after ",". Times
// are written in UTC.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/record.h"

namespace zolvane::zir {

class RecordFormatter {
 public:
  using step = std::function<void(std::string&, const FetchPartition*, const Record*)>;

  static vt::core::Result<std::shared_ptr<RecordFormatter>> New(std::string_view layout);

  // Appends the record (and the partition it came from, for %[ %| %]) as the layout says;
  // escapes that need a missing record or partition write "<nil>".
  void AppendRecord(std::string& buf, const Record* r, const FetchPartition* p = nullptr);

 private:
  friend class layoutParser;
  std::atomic<int64_t> calls{0};
  std::vector<step> fns;
};

inline vt::core::Result<std::shared_ptr<RecordFormatter>> NewRecordFormatter(
    std::string_view layout) {
  return RecordFormatter::New(layout);
}

// Renders one record by a layout built for this call (so %i starts at 1); on a layout error buf
// is left as it was.
vt::core::Error AppendFormat(const Record& r, std::string& buf, std::string_view layout);

// Appends t, in UTC, by strftime directives.
void strftimeAppendFormat(std::string& buf, std::string_view format, vt::core::WallTime t);

}  // namespace zolvane::zir
