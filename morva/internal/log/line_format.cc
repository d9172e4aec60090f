/*
 * Renders log lines as JSON, logfmt or coloured terminal text. The RenderedFields constructor does
 * the work that depends only on the format and the fixed fields, and AppendLine then adds level,
 * message and time for each call. For JSON the fixed text is cut into segments, because the
 * changing values fall between the fields in key order. The other two forms keep one string of
 * pairs that follows the message. The quoting helpers keep a line break inside a key or value from
 * splitting the output line.
 */
#include "morva/internal/log/line_format.h"

#include <algorithm>
#include <chrono>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"
#include "pkg/logging/attr.h"

namespace morva::log {
namespace {

using value::Kind;
using value::Value;

// This table and the two below are indexed by the numeric value of Level, so each needs one entry
// per level in the order of the enum.
constexpr std::string_view kLevelTexts[] = {"trace", "debug", "info", "warning", "error", "fatal"};
constexpr std::string_view kColourLevels[] = {"TRAC", "DEBU", "INFO", "WARN", "ERRO", "FATA"};
constexpr std::string_view kColours[] = {"\x1b[37m", "\x1b[37m", "\x1b[36m",
                                         "\x1b[33m", "\x1b[31m", "\x1b[31m"};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kKeyColour = "\x1b[36m";

// A byte outside this set makes the whole value quoted. That includes space, '=', ':' and every
// byte of a non-ASCII character.
bool SafeLogfmtByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as `k=""`, not as a bare `k=`.
  if (s.empty()) return true;
  return !std::all_of(s.begin(), s.end(),
                      [](char c) { return SafeLogfmtByte(static_cast<unsigned char>(c)); });
}

// Whether text would leave its line or print something other than itself.
bool NeedsEscaping(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Covers line breaks, tabs and ESC, which could start a terminal control sequence.
      if (b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    vt::core::DecodedRune r = vt::core::DecodeRune(s, i);
    // The sign is tested before the cast, which would turn a negative rune into a large unsigned
    // one.
    if (r.rune < 0 || !vt::core::IsPrint(static_cast<char32_t>(r.rune))) return true;
    i += r.len;
  }
  return false;
}

void AppendQuoted(std::string* out, std::string_view s) {
  // Printable ASCII without quotes or backslashes is written as it is: the common case.
  bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  // Empty text also takes this path, since all_of holds for an empty range, and comes out as `""`.
  if (plain) {
    out->push_back('"');
    out->append(s);
    out->push_back('"');
    return;
  }
  // Invalid UTF-8 is repaired first, so Quote is only given valid text.
  if (vt::core::IsValidUTF8(s)) {
    out->append(vt::core::Quote(s));
  } else {
    out->append(vt::core::Quote(vt::core::ToValidUTF8(s)));
  }
}

void AppendLogfmtValue(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out->append(s);
  }
}

// Keys are written bare unless they could break the pair apart or leave the line.
void AppendLogfmtKey(std::string* out, std::string_view key) {
  // Looser than the rule for values: a key such as `a:b` stays bare, while the same text as a
  // value is quoted.
  bool plain =
      !key.empty() && !NeedsEscaping(key) && key.find_first_of(" =\"") == std::string_view::npos;
  if (plain) {
    out->append(key);
  } else {
    AppendQuoted(out, key);
  }
}

// The colour layout writes text as it is unless it must be escaped to stay on its line.
void AppendTerminalText(std::string* out, std::string_view s) {
  // Spaces alone do not cause quoting, so `disk full` stays as it is, but text with a newline is
  // quoted.
  if (NeedsEscaping(s)) {
    AppendQuoted(out, s);
  } else {
    out->append(s);
  }
}

std::string TextOf(const Value& v) {
  if (v.is(Kind::kString) || v.is(Kind::kBytes)) return v.str().str();
  return value::IToString(v);
}

void AppendJSONValue(std::string* out, const Value& v) {
  // AppendJSON may have written part of a value before it fails, so the output is cut back to this
  // length. The whole value then becomes one string, even if only an inner element had no JSON
  // form.
  size_t mark = out->size();
  if (value::AppendJSON(out, v)) {
    // NaN, infinities and the markers have no JSON form: their text is written instead.
    out->resize(mark);
    vt::logging::AppendJSONString(out, value::IToString(v));
  }
}

// RFC 3339 with whole seconds in the local zone, formatted once per second and thread.
void AppendTime(std::string* out, vt::core::WallTime t) {
  // The starting value matches no real second, so the first call on each thread formats. Being
  // thread_local, the cache needs no lock.
  thread_local int64_t cached_second = INT64_MIN;
  thread_local std::string cached;
  // floor rounds down for times before 1970 too: -0.5 s belongs to second -1, where a plain cast
  // would give 0.
  const int64_t second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (second != cached_second) {
    cached.clear();
    vt::logging::AppendLocalRFC3339Nano(&cached, vt::core::WallTime(std::chrono::seconds(second)));
    cached_second = second;
  }
  out->append(cached);
}

}  // namespace

std::string_view LevelText(Level level) { return kLevelTexts[static_cast<int>(level)]; }

// Fills either json_ or the key strings and pairs_, depending on the form; AppendLine reads only
// the set that belongs to its form.
RenderedFields::RenderedFields(const LineFormat& format, const FieldMap& fields) : format_(format) {
  // Fields named like a reserved key move aside.
  FieldMap moved;
  for (const auto& [k, v] : fields) {
    // The time key is reserved even when timestamps are off, so a field's name does not change
    // with that setting.
    if (k == format.level_key || k == format.message_key || k == format.time_key) {
      moved["fields." + k] = v;
    }
  }
  FieldMap all;
  for (const auto& [k, v] : fields) {
    if (k != format.level_key && k != format.message_key && k != format.time_key) all[k] = v;
  }
  // Moved fields are stored last and win a clash: with `level`=1 and `fields.level`=2 given,
  // `fields.level` ends as 1.
  for (auto& [k, v] : moved) all[k] = std::move(v);

  if (format.form == LineForm::kJSON) {
    // The reserved keys take their place in key order among the fields.
    std::vector<std::pair<std::string, Slot>> keys;
    for (const auto& [k, v] : all) keys.emplace_back(k, Slot::kNone);
    keys.emplace_back(format.level_key, Slot::kLevel);
    keys.emplace_back(format.message_key, Slot::kMessage);
    if (format.add_timestamp) keys.emplace_back(format.time_key, Slot::kTime);
    // Stable, so if two reserved keys are configured with the same name they keep the order level,
    // message, time.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "{";
    bool first = true;
    for (const auto& [k, slot] : keys) {
      if (!first) text.push_back(',');
      first = false;
      vt::logging::AppendJSONString(&text, k);
      text.push_back(':');
      if (slot == Slot::kNone) {
        AppendJSONValue(&text, all.at(k));
      } else {
        // A segment ends just after the colon, and AppendLine puts the slot's value there. With a
        // field a=1, keys `level` and `msg` and no timestamp, the segments are `{"a":1,"level":`
        // for the level, `,"msg":` for the message, and the closing brace with the newline.
        json_.push_back(Segment{std::move(text), slot});
        // A moved-from string has unspecified content, so it is cleared before reuse.
        text.clear();
      }
    }
    text += "}\n";
    json_.push_back(Segment{std::move(text), Slot::kNone});
    return;
  }
  AppendLogfmtKey(&time_key_, format.time_key);
  AppendLogfmtKey(&level_key_, format.level_key);
  AppendLogfmtKey(&message_key_, format.message_key);
  for (const auto& [k, v] : all) {
    // The space comes before each pair, so pairs_ can directly follow the message and adds nothing
    // when there are no fields.
    pairs_.push_back(' ');
    if (format.form == LineForm::kColour) {
      pairs_.append(kKeyColour);
      AppendTerminalText(&pairs_, k);
      pairs_.append(kReset);
      pairs_.push_back('=');
      AppendTerminalText(&pairs_, TextOf(v));
    } else {
      AppendLogfmtKey(&pairs_, k);
      pairs_.push_back('=');
      AppendLogfmtValue(&pairs_, TextOf(v));
    }
  }
}

// Appends exactly one line to *out and leaves earlier content in place, so several lines can share
// a buffer.
void RenderedFields::AppendLine(std::string* out, Level level, std::string_view message,
                                vt::core::WallTime time) const {
  const int li = static_cast<int>(level);
  switch (format_.form) {
    case LineForm::kJSON:
      for (const Segment& s : json_) {
        out->append(s.text);
        switch (s.slot) {
          case Slot::kLevel:
            out->push_back('"');
            out->append(kLevelTexts[li]);
            out->push_back('"');
            break;
          case Slot::kMessage:
            // An empty message still appears as `""`, because its key is already part of the
            // segment; logfmt leaves the pair out instead.
            vt::logging::AppendJSONString(out, message);
            break;
          case Slot::kTime:
            out->push_back('"');
            AppendTime(out, time);
            out->push_back('"');
            break;
          case Slot::kNone:
            break;
        }
      }
      return;
    case LineForm::kLogfmt:
      if (format_.add_timestamp) {
        out->append(time_key_);
        // The time always holds ':', so it is always quoted; its characters need no escapes.
        out->append("=\"");
        AppendTime(out, time);
        out->append("\" ");
      }
      // A line without a timestamp reads `level=info msg="disk full" a=1`.
      out->append(level_key_);
      out->push_back('=');
      out->append(kLevelTexts[li]);
      if (!message.empty()) {
        out->push_back(' ');
        out->append(message_key_);
        out->push_back('=');
        AppendLogfmtValue(out, message);
      }
      out->append(pairs_);
      out->push_back('\n');
      return;
    case LineForm::kColour:
      // Only the level label is coloured here, as in `INFO[time] disk full a=1`; the colours of
      // the field keys are already inside pairs_.
      out->append(kColours[li]);
      out->append(kColourLevels[li]);
      out->append(kReset);
      if (format_.add_timestamp) {
        out->push_back('[');
        AppendTime(out, time);
        out->push_back(']');
      }
      out->push_back(' ');
      AppendTerminalText(out, message);
      out->append(pairs_);
      out->push_back('\n');
      return;
  }
}

}  // namespace morva::log
