/*
 * Turns syslog lines into structured documents. A cursor moves along the line while helpers take
 * off the priority, timestamp, header fields, structured data and message in turn; each leaves the
 * cursor where the next one starts, or gives an error that names the column. Both parsers collect
 * their findings in one object and leave out parts that are empty. getParseFormat picks a parser
 * by the configured name and binds its options into a function. The processor applies that
 * function to the raw bytes of each message and replaces the content only when the parse succeeds.
 */
#include "morva/internal/impl/pure/processor_parse_log.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "date/date.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"

namespace morva::impl::pure {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Days from 1970-01-01 to the civil date; a day past the month's end runs into the next month.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down. January of year
  // 0, which occurs when no default year is set, has y -1 and must land in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Gives the days before the month, counted from March: 0 for March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is simply added on, so 30 February 2023 comes out as 2 March.
  return era * 146097 + doe - 719468 + (d - 1);
}

// A cursor over one line, with the errors the parsers report.
struct Scan {
  // A view, not a copy: the line must outlive the cursor and the pieces cut from it.
  std::string_view s;
  size_t pos = 0;

  bool done() const { return pos >= s.size(); }
  // The NUL at the end lets callers test for an expected character without checking the length
  // first.
  char peek() const { return done() ? '\0' : s[pos]; }
  Error Fail(std::string_view what) const {
    return Error("syslog: " + std::string(what) + " at column " + std::to_string(pos));
  }
  // Characters up to the next space (or the end).
  std::string_view Token() {
    // The space itself is not consumed. Two spaces in a row therefore make the next token empty,
    // which callers have to reject.
    size_t start = pos;
    while (pos < s.size() && s[pos] != ' ') ++pos;
    return s.substr(start, pos - start);
  }
  Error Space() {
    if (peek() != ' ') return Fail("expected a space");
    ++pos;
    return Error();
  }
  // Reads at most three digits, so the number cannot overflow and a fourth digit fails the test
  // for '>'. The highest value is 191, which is facility 23 times 8 plus severity 7.
  Result<int> Priority() {
    if (peek() != '<') return Fail("expected a priority within angle brackets");
    ++pos;
    size_t start = pos;
    while (pos < s.size() && pos - start < 3 && s[pos] >= '0' && s[pos] <= '9') ++pos;
    int pri = -1;
    std::from_chars(s.data() + start, s.data() + pos, pri);
    if (pos == start || peek() != '>' || pri > 191) return Fail("invalid priority");
    ++pos;
    return pri;
  }
};

// The priority packs two numbers: 34 is facility 4 and severity 2.
void PutPriority(value::Object& doc, int pri) {
  doc.emplace(value::Bytes("facility"), value::Value::Int(pri / 8));
  doc.emplace(value::Bytes("severity"), value::Value::Int(pri % 8));
  doc.emplace(value::Bytes("priority"), value::Value::Int(pri));
}

void PutText(value::Object& doc, const char* key, std::string_view v) {
  // An empty part leaves its key out of the document instead of storing an empty string.
  if (!v.empty()) doc.emplace(value::Bytes(key), value::Value::String(v));
}

bool PrintableAscii(std::string_view v) {
  for (char c : v) {
    // Bytes above 127 are rejected whether char is signed or not: they are either negative, and so
    // below 33, or above 126.
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// One header field of RFC 5424: "-" for none, else 1..max printable characters.
Result<std::string_view> HeaderField(Scan& sc, size_t max, std::string_view what) {
  std::string_view t = sc.Token();
  if (t.empty() || t.size() > max || !PrintableAscii(t)) {
    return sc.Fail("invalid " + std::string(what));
  }
  // "-" becomes an empty view, which PutText then leaves out. A truly empty token was already
  // refused above.
  return t == "-" ? std::string_view() : t;
}

// An SD-NAME: 1..32 printable characters other than '=', ' ', ']' and '"'.
std::string_view SDName(Scan& sc) {
  size_t start = sc.pos;
  // Stops after 32 characters without an error of its own. A longer name leaves its next character
  // where the caller expects a delimiter, and the caller fails there.
  while (!sc.done() && sc.pos - start < 32) {
    char c = sc.peek();
    if (c < 33 || c > 126 || c == '=' || c == ']' || c == '"') break;
    ++sc.pos;
  }
  return sc.s.substr(start, sc.pos - start);
}

// Reads elements such as [a x="1"][b] into {"a": {"x": "1"}, "b": {}}. "-" gives a null value,
// which tells the caller to leave the key out. Elements must touch: in [a] [b] the list ends after
// the first and the rest becomes the message.
Result<value::Value> StructuredData(Scan& sc) {
  if (sc.peek() == '-') {
    ++sc.pos;
    return value::Value();
  }
  value::Value sd = value::Value::MakeObject();
  if (sc.peek() != '[') return sc.Fail("expected structured data");
  while (sc.peek() == '[') {
    ++sc.pos;
    std::string_view id = SDName(sc);
    if (id.empty()) return sc.Fail("invalid structured data element ID");
    value::Value params = value::Value::MakeObject();
    while (sc.peek() == ' ') {
      ++sc.pos;
      std::string_view name = SDName(sc);
      if (name.empty() || sc.peek() != '=') return sc.Fail("invalid structured data parameter");
      ++sc.pos;
      if (sc.peek() != '"') return sc.Fail("expected a quoted parameter value");
      ++sc.pos;
      std::string v;
      for (;;) {
        if (sc.done()) return sc.Fail("unterminated parameter value");
        char c = sc.s[sc.pos++];
        if (c == '"') break;
        // A backslash escapes only a quote, a backslash or a closing bracket. Before any other
        // character it is kept as an ordinary character, so \n stays two characters.
        if (c == '\\' && !sc.done()) {
          char n = sc.peek();
          if (n == '"' || n == '\\' || n == ']') {
            v.push_back(n);
            ++sc.pos;
            continue;
          }
        }
        v.push_back(c);
      }
      // If a parameter name is repeated within an element, the last value wins; the same goes for
      // repeated element IDs below.
      params.mutable_object().insert_or_assign(value::Bytes(name),
                                               value::Value::String(std::move(v)));
    }
    if (sc.peek() != ']') return sc.Fail("expected the end of a structured data element");
    ++sc.pos;
    sd.mutable_object().insert_or_assign(value::Bytes(id), std::move(params));
  }
  return sd;
}

// The rest of the line after one space, without a leading byte-order mark.
std::string_view Message(Scan& sc) {
  // Drops a single space, so any further indentation stays in the message.
  if (sc.peek() == ' ') ++sc.pos;
  std::string_view m = sc.s.substr(std::min(sc.pos, sc.s.size()));
  if (m.substr(0, 3) == "\xEF\xBB\xBF") m.remove_prefix(3);
  return m;
}

// The position gives the month number, and the comparison is case-sensitive.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss" (the day may be space-padded): month, day and second of the day.
bool Traditional(Scan& sc, int& month, int& day, int& secs) {
  // The layout is fixed at 15 columns, and the length test makes the indexing below valid. The
  // cursor moves only on success, so the caller can try another timestamp format from the same
  // place.
  std::string_view t = sc.s.substr(sc.pos);
  if (t.size() < 15) return false;
  month = 0;
  for (int i = 0; i < 12; ++i) {
    if (t.substr(0, 3) == kMonths[i]) month = i + 1;
  }
  if (month == 0 || t[3] != ' ') return false;
  auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  auto num = [&](size_t i) { return (t[i] - '0') * 10 + (t[i + 1] - '0'); };
  if (!(t[4] == ' ' || digit(4)) || !digit(5)) return false;
  // A padded day such as " 5" counts its first column as zero and gives 5.
  day = (t[4] == ' ' ? 0 : t[4] - '0') * 10 + (t[5] - '0');
  if (t[6] != ' ' || !digit(7) || !digit(8) || t[9] != ':' || !digit(10) || !digit(11) ||
      t[12] != ':' || !digit(13) || !digit(14)) {
    return false;
  }
  int h = num(7), m = num(10), s = num(13);
  // Second 60 is let through for leap seconds; 23:59:60 gives 86400, the start of the next day.
  // Day 31 is accepted for every month, and DaysFromCivil carries the excess over.
  if (day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return false;
  // 22:14:15 gives 79200 + 840 + 15 = 80055.
  secs = h * 3600 + m * 60 + s;
  sc.pos += 15;
  return true;
}

}  // namespace

Result<value::Value> ParseRFC5424(std::string_view line) {
  Scan sc{line};
  VT_ASSIGN_OR_RETURN(int pri, sc.Priority());
  // Up to three digits are read although two are allowed, so that a three-digit version is caught
  // by the length test below.
  size_t vstart = sc.pos;
  while (!sc.done() && sc.pos - vstart < 3 && sc.peek() >= '0' && sc.peek() <= '9') ++sc.pos;
  int version = 0;
  std::from_chars(line.data() + vstart, line.data() + sc.pos, version);
  // The test for no digits comes first, because the line may end here and line[vstart] would then
  // be out of range.
  if (sc.pos == vstart || line[vstart] == '0' || sc.pos - vstart > 2) {
    return sc.Fail("invalid version");
  }
  VT_RETURN_IF_ERROR(sc.Space());
  value::Value doc = value::Value::MakeObject();
  value::Object& o = doc.mutable_object();
  PutPriority(o, pri);
  o.emplace(value::Bytes("version"), value::Value::Int(version));
  std::string_view ts = sc.Token();
  if (ts != "-") {
    Result<value::Timestamp> t = value::Timestamp::ParseRFC3339(ts);
    // Beyond what the timestamp parser accepts, an uppercase T is required.
    if (!t.ok() || ts.find('T') == std::string_view::npos) return sc.Fail("invalid timestamp");
    o.emplace(value::Bytes("timestamp"), value::Value::String(t->FormatRFC3339Nano()));
  }
  struct Field {
    const char* key;
    size_t max;
  };
  // The order is that of the header on the line. Each key serves both as the document key and as
  // the name in the error.
  const Field fields[] = {{"hostname", 255}, {"appname", 48}, {"procid", 128}, {"msgid", 32}};
  for (const Field& f : fields) {
    VT_RETURN_IF_ERROR(sc.Space());
    VT_ASSIGN_OR_RETURN(std::string_view v, HeaderField(sc, f.max, f.key));
    PutText(o, f.key, v);
  }
  VT_RETURN_IF_ERROR(sc.Space());
  VT_ASSIGN_OR_RETURN(value::Value sd, StructuredData(sc));
  if (!sd.is_null()) o.emplace(value::Bytes("structureddata"), std::move(sd));
  // Without this check, text stuck to the structured data, as in "-abc", would pass as the
  // message.
  if (!sc.done() && sc.peek() != ' ') return sc.Fail("expected a space after structured data");
  PutText(o, "message", Message(sc));
  return doc;
}

// For example, "<34>Oct 11 22:14:15 mymachine su[230]: failed" gives facility 4, severity 2,
// hostname mymachine, appname su, procid 230 and message "failed". The timestamp follows the
// priority with no space between them.
Result<value::Value> ParseRFC3164(std::string_view line, const RFC3164Options& opts) {
  Scan sc{line};
  VT_ASSIGN_OR_RETURN(int pri, sc.Priority());
  value::Value doc = value::Value::MakeObject();
  value::Object& o = doc.mutable_object();
  PutPriority(o, pri);
  int month = 0, day = 0, secs = 0;
  if (Traditional(sc, month, day, secs)) {
    int64_t unix =
        DaysFromCivil(opts.year.value_or(0), month, day) * 86400 + static_cast<int64_t>(secs);
    value::Timestamp t = value::Timestamp::FromUnix(unix, 0, opts.zone.value_or(value::Zone()));
    o.emplace(value::Bytes("timestamp"), value::Value::String(t.FormatRFC3339Nano()));
  } else {
    Result<value::Timestamp> t = Error("");
    if (opts.allow_rfc3339) {
      size_t at = sc.pos;
      std::string_view tok = sc.Token();
      t = value::Timestamp::ParseRFC3339(tok);
      // Going back makes the error point at the start of the timestamp, not past it.
      if (!t.ok()) sc.pos = at;
    }
    if (!t.ok()) return sc.Fail("invalid timestamp");
    o.emplace(value::Bytes("timestamp"), value::Value::String(t->FormatRFC3339Nano()));
  }
  VT_RETURN_IF_ERROR(sc.Space());
  // The host name, unless the first word already ends the tag ("su:").
  size_t word = sc.pos;
  std::string_view host = sc.Token();
  if (host.empty()) return sc.Fail("expected a host name");
  // In "su: failed" the first word is the tag, so the cursor returns to it and no hostname is
  // stored. The empty check above must come first, as back() needs at least one character.
  if (host.back() == ':' || host.find('[') != std::string_view::npos) {
    sc.pos = word;
  } else {
    PutText(o, "hostname", host);
    if (sc.peek() == ' ') ++sc.pos;
  }
  // The tag: the app name with an optional [procid], ended by a colon.
  size_t tag_start = sc.pos;
  // A space also ends the name. It then has no colon or bracket after it and does not count as a
  // tag.
  while (!sc.done() && sc.peek() != ':' && sc.peek() != '[' && sc.peek() != ' ' &&
         sc.pos - tag_start < 48) {
    ++sc.pos;
  }
  std::string_view app = line.substr(tag_start, sc.pos - tag_start);
  std::string_view pid;
  bool tagged = false;
  if (sc.peek() == '[') {
    // The closing bracket may be anywhere in the rest of the line, so the procid can contain
    // spaces. The colon after it is optional, while a name without brackets needs one.
    size_t close = line.find(']', sc.pos);
    if (close != std::string_view::npos) {
      pid = line.substr(sc.pos + 1, close - sc.pos - 1);
      sc.pos = close + 1;
      tagged = true;
      if (sc.peek() == ':') ++sc.pos;
    }
  } else if (sc.peek() == ':') {
    ++sc.pos;
    tagged = true;
  }
  if (tagged && !app.empty()) {
    PutText(o, "appname", app);
    PutText(o, "procid", pid);
  } else {
    // After the host in "mymachine last message repeated", "last" is not a tag, so the message is
    // "last message repeated".
    sc.pos = tag_start;  // no tag: all of it is the message
  }
  PutText(o, "message", Message(sc));
  return doc;
}

namespace {

using ParseFn = std::function<Result<value::Value>(std::string_view)>;

// Applies the bound parse function to one message at a time; the format name is kept for the log
// line.
class parseLogProc final : public component::processor::AutoObserved {
 public:
  parseLogProc(ParseFn format, std::string formatStr, log::ModularPtr log)
      : format_(std::move(format)), formatStr_(std::move(formatStr)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    // The local keeps the bytes alive while the parser works on a view of them.
    value::Bytes raw = part.AsBytes();
    Result<value::Value> doc = format_(raw.view());
    // Returning before the content is set leaves the message as it was.
    if (!doc.ok()) {
      log_->Debug("Failed to parse message as %s: %v", formatStr_, doc.error());
      co_return doc.error();
    }
    part.SetStructuredMut(std::move(*doc));
    co_return std::vector<message::Part>{part};
  }

 private:
  ParseFn format_;
  std::string formatStr_;
  log::ModularPtr log_;
};

Result<ParseFn> getParseFormat(const std::string& format, bool allow_rfc3339,
                               const std::string& default_year, const std::string& default_tz,
                               vt::core::Clock& clock) {
  // Returns before the year and timezone are looked at, so wrong values there go unreported for
  // this format.
  if (format == "syslog_rfc5424") return ParseFn(ParseRFC5424);
  if (format != "syslog_rfc3164") return Error("format not recognised: " + format);
  RFC3164Options opts;
  opts.allow_rfc3339 = allow_rfc3339;
  bool current = default_year == "current";
  if (!default_year.empty() && !current) {
    int y = 0;
    const char* end = default_year.data() + default_year.size();
    std::from_chars_result r = std::from_chars(default_year.data(), end, y);
    // The pointer test refuses trailing characters, as in "2024x"; the error code covers text
    // without a number and values too large for an int.
    if (r.ec != std::errc() || r.ptr != end) {
      return Error("failed to convert year " + default_year + " into integer:  \"" + default_year +
                   "\" is not a decimal integer");
    }
    opts.year = y;
  }
  if (!default_tz.empty()) {
    // The zone is looked up once, so an unknown name fails when the processor is built and not on
    // the first line.
    Result<value::Zone> z =
        default_tz == "UTC" ? value::Zone::UTC() : value::Zone::Named(default_tz);
    if (!z.ok()) {
      return Error("failed to lookup timezone " + default_tz + " - " + z.error().message());
    }
    opts.zone = *z;
  }
  if (!current) {
    return ParseFn([opts](std::string_view line) { return ParseRFC3164(line, opts); });
  }
  // The function keeps a pointer to the clock, so the clock must outlive the processor.
  vt::core::Clock* c = &clock;
  return ParseFn([opts, c](std::string_view line) {
    // Works on a copy for each line, leaving the captured options unchanged between calls.
    RFC3164Options now = opts;
    // The calendar date is built from whole days, so the time of day is floored away first.
    const date::year_month_day ymd(std::chrono::floor<date::days>(
        std::chrono::time_point_cast<std::chrono::seconds>(c->WallNow())));
    now.year = static_cast<int>(ymd.year());
    return ParseRFC3164(line, now);
  });
}

}  // namespace

docs::ComponentSpec ParseLogProcessorSpec() {
  docs::ComponentSpec s = StableProcessorSpec(
      "parse_log", {"Parsing"},
      "Parses common log formats into structured data. This is easier and often much faster than "
      "`grok`.");
  s.Footnotes =
      "## Codecs\n\n"
      "Currently the only supported structured data codec is `json`.\n\n"
      "## Formats\n\n"
      "### `syslog_rfc5424`\n\n"
      "Attempts to parse a log following the Syslog RFC5424 spec. The resulting structured "
      "document may contain any of the following fields:\n\n"
      "- `message` (string)\n- `timestamp` (string, RFC3339)\n- `facility` (int)\n"
      "- `severity` (int)\n- `priority` (int)\n- `version` (int)\n- `hostname` (string)\n"
      "- `procid` (string)\n- `appname` (string)\n- `msgid` (string)\n"
      "- `structureddata` (object)\n\n"
      "### `syslog_rfc3164`\n\n"
      "Attempts to parse a log following the Syslog rfc3164 spec. The resulting structured "
      "document may contain any of the following fields:\n\n"
      "- `message` (string)\n- `timestamp` (string, RFC3339)\n- `facility` (int)\n"
      "- `severity` (int)\n- `priority` (int)\n- `hostname` (string)\n- `procid` (string)\n"
      "- `appname` (string)\n- `msgid` (string)\n\n"
      "With `default_year: current` the year is that of the moment each message is parsed (in "
      "UTC), so a long-running stream turns over at New Year.";
  // The options of `format` are the names getParseFormat compares with; a new format has to be
  // added in both places.
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("format", "A common log format to parse.")
          .HasOptions({"syslog_rfc5424", "syslog_rfc3164"}),
      docs::FieldBool("best_effort",
                      "Still returns partially parsed messages even if an error occurs.")
          .Advanced()
          .HasDefault(value::Value::Bool(true)),
      docs::FieldBool("allow_rfc3339",
                      "Also accept timestamps in rfc3339 format while parsing. Applicable to "
                      "format `syslog_rfc3164`.")
          .Advanced()
          .HasDefault(value::Value::Bool(true)),
      docs::FieldString("default_year",
                        "Sets the strategy used to set the year for rfc3164 timestamps. "
                        "Applicable to format `syslog_rfc3164`. When set to `current` the current "
                        "year will be set, when set to an integer that value will be used. Leave "
                        "this field empty to not set a default year at all.")
          .Advanced()
          .HasDefault(value::Value::String("current")),
      docs::FieldString("default_timezone",
                        "Sets the strategy to decide the timezone for rfc3164 timestamps. "
                        "Applicable to format `syslog_rfc3164`. This value should follow the "
                        "[time.LoadLocation](https://golang.org/pkg/time/#LoadLocation) format.")
          .Advanced()
          .HasDefault(value::Value::String("UTC")),
      docs::FieldString("codec", "").Deprecated().Optional(),
  });
  return s;
}

Result<component::processor::V1Ptr> NewParseLogProcessor(const docs::ParsedConfig& conf,
                                                         const bundle::NewManagementPtr& mgr,
                                                         vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::string format, conf.FieldString({"format"}));
  VT_ASSIGN_OR_RETURN(bool best_effort, conf.FieldBool({"best_effort"}));
  VT_ASSIGN_OR_RETURN(bool allow_rfc3339, conf.FieldBool({"allow_rfc3339"}));
  VT_ASSIGN_OR_RETURN(std::string default_year, conf.FieldString({"default_year"}));
  VT_ASSIGN_OR_RETURN(std::string default_tz, conf.FieldString({"default_timezone"}));
  // A failed line is flagged whether or not the parser could offer part of it, so best effort
  // changes nothing in what passes on.
  (void)best_effort;
  // A bad format, year or timezone ends construction here with its own error.
  VT_ASSIGN_OR_RETURN(ParseFn fn,
                      getParseFormat(format, allow_rfc3339, default_year, default_tz, clock));
  return component::processor::NewAutoObservedProcessor(
      "parse_log", std::make_shared<parseLogProc>(std::move(fn), format, mgr->Logger()), mgr);
}

}  // namespace morva::impl::pure
