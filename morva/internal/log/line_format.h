#pragma once

// The two line forms of the morva logger. Each entry is exactly one line: control characters are
// escaped and bytes that are not valid UTF-8 become U+FFFD, so message data cannot forge lines.
//
// json: one object per line. The entry's fields under their own keys, the level under the level
// key ("trace", "debug", "info", "warning", "error", "fatal"), the message under the message key
// and, when enabled, the time under the time key (RFC 3339 with seconds and the zone offset);
// keys in byte order.
//
// logfmt: space-separated key=value pairs: the time (when enabled), the level, the message
// (when not empty), then the fields in key order. A value is quoted (with escapes) when it is
// empty or holds anything but ASCII letters, digits and - . / @ ^ _ +. On a terminal the same
// fields come in a coloured layout: the level in capitals and colour, then the time in brackets,
// the message, and the fields with coloured keys.
//
// In both forms a field whose key is the time, message or level key moves to "fields." + key.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/log/modular.h"
#include "morva/internal/value/value.h"
#include "pkg/core/timefmt.h"

namespace morva::log {

enum class LineForm { kJSON, kLogfmt, kColour };

using FieldMap = std::map<std::string, value::Value>;

struct LineFormat {
  LineForm form = LineForm::kLogfmt;
  bool add_timestamp = false;
  std::string level_key = "level";
  std::string message_key = "msg";
  std::string time_key = "time";
};

// The fields of one logger, rendered once when the logger is made.
class RenderedFields {
 public:
  RenderedFields(const LineFormat& format, const FieldMap& fields);

  // Appends one line, line feed included.
  void AppendLine(std::string* out, Level level, std::string_view message,
                  vt::core::WallTime time) const;

 private:
  enum class Slot { kNone, kLevel, kMessage, kTime };
  struct Segment {
    std::string text;  // written before the slot
    Slot slot = Slot::kNone;
  };
  LineFormat format_;
  std::vector<Segment> json_;  // the whole object; the last segment has no slot
  std::string pairs_;          // logfmt and colour: " key=value" per field, in key order
  std::string time_key_, level_key_, message_key_;  // logfmt: the keys as written
};

// The text of a level in lines ("warning" for warn).
std::string_view LevelText(Level level);

}  // namespace morva::log
