#pragma once

// Byte-order-mark removal, shared by the `skip_bom` scanner and the `skipbom` codec stage. The
// wrapped source drops at most one leading mark (UTF-32 BE/LE, UTF-8, UTF-16 BE/LE, longest
// first, so FF FE 00 00 goes whole). Up to four bytes are read ahead on the first read; an
// error met while reading ahead comes once, after the bytes read before it. Closing closes the
// source.

#include "morva/internal/component/scanner/interface.h"

namespace morva::impl::scanner {

component::scanner::ReadCloserPtr SkipBOM(component::scanner::ReadCloserPtr source);

}  // namespace morva::impl::scanner
