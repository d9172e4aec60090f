#pragma once

// A byte-level JSON scanner: the kind and raw bytes of the value at a position, without building
// a document. Containers are delimited by matching their brackets (strings skipped) and examined
// only when walked; strings are unescaped only on request.
//
// Raw bytes by kind:
//   string   the text between the quotes, still escaped
//   number   the token from "-" or a digit to the next blank, ",", "]" or "}" (not examined)
//   object   from "{" to the matching "}"
//   array    from "[" to the matching "]"
//   boolean  "true" or "false"
//   null     "null"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::schemaregistry::jsonschemavalidator {

enum class Kind : uint8_t { kString, kNumber, kObject, kArray, kBoolean, kNull };

std::string_view KindName(Kind k);

struct RawValue {
  Kind kind = Kind::kNull;
  std::string_view bytes;
};

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Scans the value that starts at data[pos] (no blanks skipped); on success pos is just past it.
bool ScanValue(std::string_view data, size_t& pos, RawValue& out);

// The first value of `data` after leading blanks, with nothing but blanks after it.
bool ScanDocument(std::string_view data, RawValue& out);

// Walks the elements of an array's raw bytes; fn(const RawValue&) returns false to stop early.
// False when the content is malformed (an early stop is not a failure).
template <class F>
bool WalkArray(std::string_view array, F&& fn);

// Walks the members of an object's raw bytes; fn(std::string_view name, const RawValue&) gets the
// unescaped name and returns false to stop early. False when the content or a name is malformed.
template <class F>
bool WalkObject(std::string_view object, F&& fn);

// RFC 8259 unescaping of a string's raw bytes; false for an invalid escape (an unpaired surrogate
// included) or a raw control character. `out` is used only when the text holds escapes; `text`
// then points into it, else into `raw`.
bool Unescape(std::string_view raw, std::string& out, std::string_view& text);

// Parses a number literal as a double; false when it is not a finite double in full.
bool ParseNumber(std::string_view literal, double& out);

namespace internal {
inline size_t SkipSpace(std::string_view d, size_t p) {
  while (p < d.size() && IsJSONSpace(d[p])) ++p;
  return p;
}
}  // namespace internal

template <class F>
bool WalkArray(std::string_view array, F&& fn) {
  // array holds "[" ... "]".
  std::string_view d = array.substr(1, array.size() - 2);
  size_t p = internal::SkipSpace(d, 0);
  if (p == d.size()) return true;
  for (;;) {
    RawValue v;
    if (!ScanValue(d, p, v)) return false;
    if (!fn(static_cast<const RawValue&>(v))) return true;
    p = internal::SkipSpace(d, p);
    if (p == d.size()) return true;
    if (d[p] != ',') return false;
    p = internal::SkipSpace(d, p + 1);
    if (p == d.size()) return false;
  }
}

template <class F>
bool WalkObject(std::string_view object, F&& fn) {
  std::string_view d = object.substr(1, object.size() - 2);
  size_t p = internal::SkipSpace(d, 0);
  if (p == d.size()) return true;
  std::string scratch;
  for (;;) {
    RawValue key;
    if (p >= d.size() || d[p] != '"' || !ScanValue(d, p, key)) return false;
    std::string_view name;
    if (!Unescape(key.bytes, scratch, name)) return false;
    p = internal::SkipSpace(d, p);
    if (p >= d.size() || d[p] != ':') return false;
    p = internal::SkipSpace(d, p + 1);
    RawValue v;
    if (!ScanValue(d, p, v)) return false;
    if (!fn(name, static_cast<const RawValue&>(v))) return true;
    p = internal::SkipSpace(d, p);
    if (p == d.size()) return true;
    if (d[p] != ',') return false;
    p = internal::SkipSpace(d, p + 1);
    if (p == d.size()) return false;
  }
}

}  // namespace vt::schemaregistry::jsonschemavalidator
