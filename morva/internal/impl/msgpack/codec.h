#pragma once

// The MessagePack codec: one value decoded from bytes, one value encoded to bytes.
//
// Decoding gives, for the integer families, an integer of the native kind for the 8-, 16- and
// 32-bit signed forms (fixints included), a 64-bit integer for int 64 and an unsigned integer
// for every uint form; floats of both widths as 64-bit floats; str as strings, bin as byte
// strings, maps (keys must be str or bin) as objects and the timestamp extension (type -1) as
// timestamps in UTC. Any other extension, the unused code 0xc1, truncated input, a count larger
// than the bytes left could hold and nesting deeper than kMaxDepth are errors. Only the first
// value is read; bytes after it are ignored.
//
// Encoding writes each integer in the width its kind records: a 64-bit integer as int 64 and an
// unsigned one as uint 64 (nine bytes each), an integer of the native kind in the smallest of
// int 8, int 16, int 32 and int 64 (so a decoded fixint comes back as int 8); floats as float 64;
// number text (JSON numbers) in the smallest integer form that holds it, else as float 64.

#include <cstddef>
#include <string>
#include <string_view>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::msgpack {

// The deepest nesting of arrays and maps either direction accepts.
inline constexpr int kMaxDepth = 1000;

// The first MessagePack value of data; *used, when given, receives the bytes it took. With
// json_floats a NaN or infinite float is an error (JSON has no form for them).
vt::core::Result<value::Value> Decode(std::string_view data, size_t* used = nullptr,
                                      bool json_floats = false);

// Appends the MessagePack encoding of v to *out. On an error *out holds a partial encoding.
vt::core::Error Encode(const value::Value& v, std::string* out);

// JSON text written straight as MessagePack, as Encode writes the value the JSON reader makes of
// it with numbers kept as text (objects in key order, a repeated key keeping its last value), with
// no value built. It takes plain documents only: strings and keys of printable ASCII without
// escapes, numbers that read exactly, nesting within 64 levels and nothing after the document but
// white space. For anything else, and for text that is not JSON, it returns false with *out
// cleared, and the caller reads the text as a value and encodes that, which gives the same bytes
// or the reader's error.
bool EncodePlainJSON(std::string_view json, std::string* out);

}  // namespace morva::impl::msgpack
