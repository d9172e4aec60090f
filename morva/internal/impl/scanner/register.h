#pragma once

// Registers the scanners `lines`, `re_match`, `chunker`, `to_the_end`, `json_documents`, `csv`,
// `tar`, `skip_bom` and `switch` into a component registry; each constructor reads its declared
// fields, defaults filled in.

#include "morva/internal/bundle/management.h"

namespace morva::impl::scanner {

// The first registration failure; the program must not start with it.
vt::core::Error RegisterScanners(bundle::Environment& env);

}  // namespace morva::impl::scanner
