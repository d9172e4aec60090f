#pragma once

// Reading JSON with deferred containers, for the value model's own use (see value.h and json.h).

#include <cstddef>

#include "morva/internal/value/json.h"

namespace morva::value {

// DecodeJSON of a shared buffer whose containers down to `levels` levels below the top level are
// deferred (none when levels is 0). Every byte of the text is checked at each deferred level it
// lies in, so `levels` also bounds how many times a byte is scanned.
vt::core::Result<Value> DecodeDeferred(const Bytes& text, const DecodeOptions& opts, int levels);

// Where DecodeDeferredInto puts the elements of the container the text holds: an array's into
// items, an object's into `listed` as a ListedObject when they are read as one (the text is
// shared), else into tree.
struct DeferredElements {
  Array* items = nullptr;
  Value* listed = nullptr;
  Object* tree = nullptr;
  bool is_listed = false;  // set when an object's members went into listed
};

// DecodeDeferred of the text of one array or object, putting its elements in place rather than
// into a value of their own; an error when the text holds anything else.
vt::core::Error DecodeDeferredInto(const Bytes& text, const DecodeOptions& opts, int levels,
                                   DeferredElements* out);

}  // namespace morva::value
