/*
 * Supplies the custom functions AWK programs call to edit a message's JSON document and metadata,
 * write logs, convert timestamps and build or decode text. awkFunctionsMap declares their
 * signatures by name and NewFunctionTable holds their bodies in the same order. The message
 * functions share the MessageBinding passed as context: the first edit takes the document from the
 * message part into the binding, and each later edit works on that document and publishes it back
 * at once. Reads use the binding's document once it exists and the part's own until then.
 */
#include "morva/internal/impl/awk/functions.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/pure/mapping_time_format.h"
#include "morva/internal/tarquish/query/codecs.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::awk {
namespace {

using value::Kind;
using value::Value;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

constexpr ArgType S = ArgType::kString;
constexpr ArgType I = ArgType::kInt;
constexpr ArgType F = ArgType::kFloat;
constexpr ArgType B = ArgType::kBool;

Signature Sig(std::vector<ArgType> params, ResultType result, bool variadic = false) {
  Signature s;
  s.params = std::move(params);
  s.result = result;
  s.variadic = variadic;
  return s;
}

NativeValue Str(std::string s) {
  NativeValue v;
  v.type = ResultType::kString;
  v.s = std::move(s);
  return v;
}
NativeValue Int(int64_t i) {
  NativeValue v;
  v.type = ResultType::kInt;
  v.i = i;
  return v;
}
NativeValue Nothing() { return NativeValue(); }

// Dot paths: segments split at ".", with "~1" for a literal "." and "~0" for "~"; the empty
// path is the whole document.
std::vector<std::string> SplitPath(std::string_view path) {
  // No segments means the root: Find and Slot return it unchanged for an empty path.
  if (path.empty()) return {};
  return tarquish::query::DotPathToSlice(path);
}

std::optional<size_t> Index(const std::string& seg) {
  // Eighteen digits always fit in 64 bits, so the sum below cannot overflow. Signs are refused, so
  // there are no negative indexes, while leading zeros are accepted: "007" is 7.
  if (seg.empty() || seg.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Walks without changing anything: "a.1" in {"a":[5,6]} leads to 6. Null means the path does not
// exist; a JSON null stored there gives a pointer to a null value instead. The pointer leads into
// root, so an edit may invalidate it.
const Value* Find(const Value& root, const std::vector<std::string>& path) {
  const Value* v = &root;
  for (const std::string& seg : path) {
    if (v->is(Kind::kObject)) {
      v = v->Find(seg);
    } else if (v->is(Kind::kArray)) {
      std::optional<size_t> i = Index(seg);
      if (!i || *i >= v->array().size()) return nullptr;
      v = &v->array()[*i];
    } else {
      return nullptr;
    }
    if (v == nullptr) return nullptr;
  }
  return v;
}

// The slot at path for change, creating missing objects on the way; null where the path runs
// into a value that is neither an object nor an array holding that index.
Value* Slot(Value* root, const std::vector<std::string>& path) {
  Value* v = root;
  for (const std::string& seg : path) {
    if (v->is(Kind::kObject)) {
      value::Object& obj = v->mutable_object();
      auto it = obj.find(seg);
      // The last segment is created as an empty object too, which the callers overwrite: "a.b" in
      // {} first gives {"a":{"b":{}}}. Below a created object every further step succeeds, so a
      // null result never leaves half-built parents behind.
      if (it == obj.end()) it = obj.emplace(value::Bytes(seg), Value::MakeObject()).first;
      v = &it->second;
    } else if (v->is(Kind::kArray)) {
      std::optional<size_t> i = Index(seg);
      value::Array& arr = v->mutable_array();
      // Arrays are not extended: an index equal to the size is already out of reach.
      if (!i || *i >= arr.size()) return nullptr;
      v = &arr[*i];
    } else {
      return nullptr;
    }
  }
  return v;
}

Error Delete(Value* root, const std::vector<std::string>& path) {
  // Deleting the root leaves a null document, which Publish handles separately.
  if (path.empty()) {
    *root = Value();
    return Error();
  }
  std::vector<std::string> parent(path.begin(), path.end() - 1);
  // The parent is looked up with Find first because Slot would create it, and deleting a missing
  // path must not add objects. A missing target is not an error.
  const Value* p = Find(*root, parent);
  if (p == nullptr) return Error();
  if (p->is(Kind::kObject)) {
    if (p->Find(path.back()) == nullptr) return Error();
    Value* slot = Slot(root, parent);
    slot->mutable_object().erase(path.back());
  } else if (p->is(Kind::kArray)) {
    std::optional<size_t> i = Index(path.back());
    if (!i || *i >= p->array().size()) return Error();
    Value* slot = Slot(root, parent);
    value::Array& arr = slot->mutable_array();
    // Later elements move down, so deleting "a.0" from {"a":[1,2]} leaves {"a":[2]}, and what was
    // "a.1" is now "a.0".
    arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(*i));
  }
  return Error();
}

// An unchecked cast: the context given to the message functions has to be a MessageBinding. The
// time, encoding and log functions ignore theirs.
MessageBinding* Bound(NativeContext* c) { return static_cast<MessageBinding*>(c); }

Error ParseFailure(const Error& e) {
  return Errorf("failed to parse message into json: %v", e.message());
}

// The mutable document of the message, fetched on first use.
Result<Value*> Doc(MessageBinding* b) {
  if (!b->doc_fetched) {
    Result<const Value*> v = b->part->AsStructured();
    if (!v.ok()) return ParseFailure(v.error());
    b->doc = **v;
    // Set only after success, so a message that fails to parse gives the error again on the next
    // call. Once set, the part is not consulted again, and edits build on each other in doc.
    b->doc_fetched = true;
  }
  return &b->doc;
}

// The edited document becomes the message's content.
void Publish(MessageBinding* b) {
  // A null document is stored as the text "null", not as a structured value.
  if (b->doc.is_null()) {
    b->part->SetBytes(value::Bytes("null"));
  } else {
    // The document is not moved out, because the next edit in the same run continues from it.
    b->part->SetStructured(b->doc);
  }
}

Result<NativeValue> JSONSet(MessageBinding* b, const std::string& path, Value v) {
  VT_ASSIGN_OR_RETURN(Value * doc, Doc(b));
  const std::vector<std::string> segs = SplitPath(path);
  // An empty path replaces the whole document. Where the path runs into a scalar or outside an
  // array, the value is dropped and the call still publishes and returns 0.
  if (Value* slot = Slot(doc, segs)) *slot = std::move(v);
  Publish(b);
  return Int(0);
}

Result<NativeValue> JSONAppend(MessageBinding* b, const std::string& path, Value v) {
  VT_ASSIGN_OR_RETURN(Value * doc, Doc(b));
  const std::vector<std::string> segs = SplitPath(path);
  // Has to be asked before Slot runs, since Slot fills a missing key with an empty object and the
  // two cases could no longer be told apart.
  const bool existed = Find(*doc, segs) != nullptr;
  if (Value* slot = Slot(doc, segs)) {
    // A missing path becomes a one-element array, an array grows by one, and any other value
    // becomes the first of two: appending 2 to {"a":1} at "a" gives {"a":[1,2]}. An existing null
    // counts as a value and is kept as the first element.
    if (!existed) {
      *slot = Value::MakeArray({std::move(v)});
    } else if (slot->is(Kind::kArray)) {
      slot->mutable_array().push_back(std::move(v));
    } else {
      Value old = std::move(*slot);
      *slot = Value::MakeArray({std::move(old), std::move(v)});
    }
  }
  Publish(b);
  return Int(0);
}

// The value at path of the message as it stands now (edits included).
Result<const Value*> Read(MessageBinding* b, const std::string& path) {
  // Reading does not fill the binding's document or publish anything, so a program that only reads
  // leaves the message's content as it was. The result points into the document or the part and is
  // used up before the next edit.
  if (b->doc_fetched) return Find(b->doc, SplitPath(path));
  Result<const Value*> v = b->part->AsStructured();
  if (!v.ok()) return ParseFailure(v.error());
  return Find(**v, SplitPath(path));
}

Result<std::string> JSONType(const Value* v) {
  // A missing path is "undefined" and a stored null is "null"; json_get returns "null" for both,
  // so this is how a program tells them apart.
  if (v == nullptr) return std::string("undefined");
  switch (v->kind()) {
    case Kind::kNull:
      return std::string("null");
    case Kind::kString:
      return std::string("string");
    case Kind::kInt:
    case Kind::kUint:
      return std::string("int");
    case Kind::kFloat:
    // A number held in the kNumber form is reported as "float" whatever its digits say.
    case Kind::kNumber:
      return std::string("float");
    case Kind::kBool:
      return std::string("bool");
    case Kind::kArray:
      return std::string("array");
    case Kind::kObject:
      return std::string("object");
    default:
      return Errorf("type not recognised: %s", value::ValueTypeName(*v));
  }
}

std::string EncodeCompact(const Value& v) {
  value::EncodeOptions o;
  o.escape_html = true;
  Result<std::string> s = value::EncodeJSON(v, o);
  // A value that cannot be encoded gives the text "null" and no error.
  return s.ok() ? *s : std::string("null");
}

void LogAt(const log::ModularPtr& log, const std::string& msg, const std::string& level) {
  if (!log) return;
  // Level names are matched in capitals, and any other text, "warn" included, logs at info level.
  // FATAL is logged as an error and does not end the program.
  log::Level l = log::Level::kInfo;
  if (level == "WARN") l = log::Level::kWarn;
  if (level == "DEBUG") l = log::Level::kDebug;
  if (level == "TRACE") l = log::Level::kTrace;
  if (level == "ERROR" || level == "FATAL") l = log::Level::kError;
  log->Logf(l, "%s", {vt::core::FmtArg(msg)});
}

// The reference layouts tried in order when no format is given.
constexpr std::string_view kLayouts[] = {
    "Mon Jan 02 15:04:05 -0700 2006",
    "Mon, 02 Jan 2006 15:04:05 -0700",
    "Mon, 02 Jan 2006 15:04:05 MST",
    "2006-01-02T15:04:05Z07:00",
    "02 Jan 06 15:04 MST",
    "02 Jan 06 15:04 -0700",
    "Mon, 2 Jan 2006 15:04:05 -0700",
    "2006-01-02T15:04:05MST",
    "2006-01-02T15:04:05",
    "2006-01-02 15:04:05",
    "2006-01-02T15:04:05Z0700",
    "2006-01-02",
};

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The zone abbreviation written in a date: the last run of three or more capital letters that is
// not a month or weekday name.
std::string AbbreviationIn(std::string_view date) {
  static constexpr std::string_view kNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL",
                                                "AUG", "SEP", "OCT", "NOV", "DEC", "MON", "TUE",
                                                "WED", "THU", "FRI", "SAT", "SUN"};
  std::string found;
  for (size_t i = 0; i < date.size();) {
    if (!IsUpper(date[i])) {
      ++i;
      continue;
    }
    // Runs are made of capitals only, so the "M" of "Mon" and the "T" between date and time are
    // too short to count. In "Mon, 02 Jan 2006 15:04:05 CET" just "CET" is left. The name list
    // matters for dates in capitals, such as "MON 02 JAN".
    size_t j = i;
    while (j < date.size() && IsUpper(date[j])) ++j;
    const std::string_view run = date.substr(i, j - i);
    bool name = false;
    for (std::string_view n : kNames) name = name || run == n;
    if (run.size() >= 3 && !name) found = std::string(run);
    i = j;
  }
  return found;
}

// A zone abbreviation stands for the local zone's offset when the local zone uses it, and for
// UTC when it is UTC or GMT; any other abbreviation cannot be resolved and is an error rather
// than a silent zero offset.
Result<value::Timestamp> Parse(std::string_view layout, std::string_view date) {
  Result<value::Timestamp> t = pure::timefmt::ParseLayout(layout, date);
  if (!t.ok()) return t;
  // Only layouts with a zone abbreviation need the check below; numeric offsets are already exact.
  if (layout.find("MST") == std::string_view::npos) return t;
  const value::Zone z = t->zone();
  // A fixed zone with offset zero is the sign of an abbreviation that was not resolved, though
  // real UTC looks the same. The date's own text settles it: no abbreviation, GMT or UTC is
  // accepted, anything else is refused.
  if (z.kind() != value::Zone::Kind::kFixed || z.OffsetAt(t->unix_seconds()) != 0) return t;
  const std::string abbrev = AbbreviationIn(date);
  if (abbrev.empty() || abbrev == "GMT" || abbrev == "UTC") return t;
  // getTime recognises this error by its opening words, so the two texts have to change together.
  return Errorf("unknown time zone abbreviation %q in %q", abbrev, date);
}

}  // namespace

Result<value::Timestamp> getTime(std::string_view date, std::string_view format) {
  // An empty date means the current time, and the format is then ignored.
  if (date.empty()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return value::Timestamp::FromUnix(ns / 1'000'000'000, ns % 1'000'000'000);
  }
  // A given format is the only one tried, and its own error is returned.
  if (!format.empty()) return Parse(format, date);
  for (std::string_view layout : kLayouts) {
    Result<value::Timestamp> t = Parse(layout, date);
    if (t.ok()) return t;
    // The layout fitted and only the zone was unknown, so the search stops here. Going on would
    // replace this precise error with the general one below.
    if (t.error().message().rfind("unknown time zone abbreviation", 0) == 0) return t;
  }
  return Errorf("failed to detect datetime format of: %v", date);
}

const SignatureTable& awkFunctionsMap() {
  // Built on first use and never freed, so references to it stay valid until the process ends. The
  // edit functions are declared with an integer result, which is the 0 they return.
  static const SignatureTable* t = new SignatureTable{
      {"json_get", Sig({S}, ResultType::kString)},
      {"json_set", Sig({S, S}, ResultType::kInt)},
      {"json_set_int", Sig({S, I}, ResultType::kInt)},
      {"json_set_float", Sig({S, F}, ResultType::kInt)},
      {"json_set_bool", Sig({S, B}, ResultType::kInt)},
      {"json_append", Sig({S, S}, ResultType::kInt)},
      {"json_append_int", Sig({S, I}, ResultType::kInt)},
      {"json_append_float", Sig({S, F}, ResultType::kInt)},
      {"json_append_bool", Sig({S, B}, ResultType::kInt)},
      {"json_delete", Sig({S}, ResultType::kInt)},
      {"json_length", Sig({S}, ResultType::kInt)},
      {"json_type", Sig({S}, ResultType::kString)},
      {"metadata_get", Sig({S}, ResultType::kString)},
      {"metadata_set", Sig({S, S}, ResultType::kNone)},
      {"print_log", Sig({S, S}, ResultType::kNone)},
      {"timestamp_unix", Sig({S, S}, ResultType::kInt)},
      {"timestamp_unix_nano", Sig({S, S}, ResultType::kInt)},
      {"timestamp_format", Sig({I, S}, ResultType::kString)},
      {"timestamp_format_nano", Sig({I, S}, ResultType::kString)},
      {"create_json_object", Sig({}, ResultType::kString, true)},
      {"create_json_array", Sig({}, ResultType::kString, true)},
      {"base64_encode", Sig({S}, ResultType::kString)},
      {"base64_decode", Sig({S}, ResultType::kString)},
  };
  return *t;
}

std::vector<NativeFn> NewFunctionTable(log::ModularPtr log) {
  // The entries carry no names: position 0 is json_get, 9 is json_delete and 22 is base64_decode,
  // as listed in awkFunctionsMap. A new function has to go into the same place in both. Each body
  // reads the argument members its signature declares, such as s for S and i for I, without
  // checking the count.
  std::vector<NativeFn> fns;
  fns.reserve(23);
  // json_get
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) -> Result<NativeValue> {
    VT_ASSIGN_OR_RETURN(const Value* v, Read(Bound(c), a[0].s));
    if (v == nullptr || v->is_null()) return Str("null");
    // Strings come back bare, without JSON quotes or escapes; numbers, booleans, arrays and
    // objects come back as compact JSON.
    if (v->is(Kind::kString)) return Str(std::string(v->str().view()));
    return Str(EncodeCompact(*v));
  });
  // json_set, json_set_int, json_set_float, json_set_bool
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    // The typed forms differ only in the JSON type they store: json_set with "5" stores a string,
    // json_set_int with 5 a number. The argument's text is moved out, so the argument vector is
    // spent after the call.
    return JSONSet(Bound(c), a[0].s, Value::String(std::move(a[1].s)));
  });
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    return JSONSet(Bound(c), a[0].s, Value::Int(a[1].i));
  });
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    return JSONSet(Bound(c), a[0].s, Value::Float(a[1].f));
  });
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    return JSONSet(Bound(c), a[0].s, Value::Bool(a[1].b));
  });
  // json_append and its typed forms
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    return JSONAppend(Bound(c), a[0].s, Value::String(std::move(a[1].s)));
  });
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    return JSONAppend(Bound(c), a[0].s, Value::Int(a[1].i));
  });
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    return JSONAppend(Bound(c), a[0].s, Value::Float(a[1].f));
  });
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) {
    return JSONAppend(Bound(c), a[0].s, Value::Bool(a[1].b));
  });
  // json_delete
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) -> Result<NativeValue> {
    VT_ASSIGN_OR_RETURN(Value * doc, Doc(Bound(c)));
    VT_RETURN_IF_ERROR(Delete(doc, SplitPath(a[0].s)));
    // Publishes even when nothing was found to delete.
    Publish(Bound(c));
    return Int(0);
  });
  // json_length
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) -> Result<NativeValue> {
    VT_ASSIGN_OR_RETURN(const Value* v, Read(Bound(c), a[0].s));
    if (v == nullptr) return Int(0);
    // A string's length is in bytes, not characters. Objects, numbers, booleans, null and missing
    // paths give 0.
    if (v->is(Kind::kString)) return Int(static_cast<int64_t>(v->str().size()));
    if (v->is(Kind::kArray)) return Int(static_cast<int64_t>(v->array().size()));
    return Int(0);
  });
  // json_type
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) -> Result<NativeValue> {
    VT_ASSIGN_OR_RETURN(const Value* v, Read(Bound(c), a[0].s));
    VT_ASSIGN_OR_RETURN(std::string t, JSONType(v));
    return Str(std::move(t));
  });
  // metadata_get, metadata_set
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) -> Result<NativeValue> {
    return Str(Bound(c)->part->MetaGetStr(a[0].s));
  });
  fns.push_back([](NativeContext* c, std::vector<NativeArg>& a) -> Result<NativeValue> {
    Bound(c)->part->MetaSetMut(a[0].s, Value::String(std::move(a[1].s)));
    return Nothing();
  });
  // print_log
  fns.push_back([log](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    // The first argument is the message and the second the level. The logger is captured by value,
    // so the table does not depend on the caller's variable.
    LogAt(log, a[0].s, a[1].s);
    return Nothing();
  });
  // timestamp_unix, timestamp_unix_nano
  fns.push_back([](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    VT_ASSIGN_OR_RETURN(value::Timestamp t, getTime(a[0].s, a[1].s));
    return Int(t.unix_seconds());
  });
  fns.push_back([](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    VT_ASSIGN_OR_RETURN(value::Timestamp t, getTime(a[0].s, a[1].s));
    // nanos() is the part within the second, so it is added to the scaled seconds.
    return Int(t.unix_seconds() * 1'000'000'000 + t.nanos());
  });
  // timestamp_format, timestamp_format_nano
  auto format = [](int64_t seconds, int64_t nanos, const std::string& layout) {
    const value::Timestamp t = value::Timestamp::FromUnix(seconds, nanos);
    return Str(pure::timefmt::FormatLayout(
        t, layout.empty() ? "2006-01-02T15:04:05Z07:00" : std::string_view(layout)));
  };
  fns.push_back([format](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    return format(a[0].i, 0, a[1].s);
  });
  fns.push_back([format](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    // Division rounds down so that the remainder is never negative: -1 becomes second -1 with
    // 999999999 nanoseconds. Plain division would give second 0 and a nanosecond part of -1.
    return format(value::FloorDiv(a[0].i, 1'000'000'000),
                  a[0].i - value::FloorDiv(a[0].i, 1'000'000'000) * 1'000'000'000, a[1].s);
  });
  // create_json_object, create_json_array
  fns.push_back([](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    value::Object obj;
    // Arguments are taken as key and value pairs. A last key without a value is ignored, and a
    // repeated key keeps its later value: "a", "1", "b" gives {"a":"1"}.
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
      obj.insert_or_assign(value::Bytes(a[i].s), Value::String(std::move(a[i + 1].s)));
    }
    return Str(EncodeCompact(Value::MakeObject(std::move(obj))));
  });
  fns.push_back([](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    value::Array arr;
    // Every element is stored as a string, so 1 appears as "1"; no arguments give [].
    for (NativeArg& x : a) arr.push_back(Value::String(std::move(x.s)));
    return Str(EncodeCompact(Value::MakeArray(std::move(arr))));
  });
  // base64_encode, base64_decode
  fns.push_back([](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    return Str(
        tarquish::query::codecs::EncodeBase64(a[0].s, tarquish::query::codecs::Base64::kStd));
  });
  fns.push_back([](NativeContext*, std::vector<NativeArg>& a) -> Result<NativeValue> {
    // Text that is not valid standard base64 fails the call with the decoder's error. The decoded
    // bytes are returned as they are and need not be readable text.
    VT_ASSIGN_OR_RETURN(std::string s, tarquish::query::codecs::DecodeBase64(
                                           a[0].s, tarquish::query::codecs::Base64::kStd));
    return Str(std::move(s));
  });
  return fns;
}

}  // namespace morva::impl::awk
