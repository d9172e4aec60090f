#pragma once

// The method `tarquish`: runs mapping text that is itself data (this.body.tarquish(this.mapping))
// on its target and yields the mapping's new value.
//
// A dynamic mapping runs sealed off: it is parsed with a snapshot of the pure functions (none
// that read the message) and pure methods taken when the method is registered, before `tarquish`
// itself and before any plug-in; imports are disabled. It sees no metadata, no variables and no
// named mappings of the calling mapping, and its nesting count starts again at 0.

#include <cstddef>

#include "pkg/core/error.h"

namespace morva::tarquish::plugins {

// The longest mapping text the method parses. Its text usually comes from the message, at
// message rate: "mapping of 300000 bytes exceeds the 262144 bytes a dynamic mapping may hold".
inline constexpr size_t kMaxDynamicMappingBytes = size_t{256} << 10;

// Registers the method into AllMethods, taking the snapshot now. Called once by the start-up of
// the mapping language, right after the built-in catalogue.
vt::core::Error Register();

}  // namespace morva::tarquish::plugins
