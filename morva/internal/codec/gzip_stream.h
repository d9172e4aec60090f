#pragma once

// A gzip (RFC 1952) decompressing byte stream over another, concatenated members included.
// The header is checked by the first read; closing closes the source.

#include "morva/internal/component/scanner/interface.h"

namespace morva::codec {

component::scanner::ReadCloserPtr NewGzipStream(component::scanner::ReadCloserPtr source);

}  // namespace morva::codec
