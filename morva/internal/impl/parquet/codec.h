#pragma once

// Page compression: the codecs the format names, over the system's libraries. Decompression
// never produces more than the page's declared size, which the caller has already bounded.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace morva::impl::parquet {

// Whether the codec can be written and read.
bool CodecSupported(int32_t codec);
// Appends src compressed with codec to out.
vt::core::Error CompressPage(int32_t codec, std::string_view src, std::string* out);
// Decompresses src into out (replacing it), which must come to exactly `size` bytes.
vt::core::Error DecompressPage(int32_t codec, std::string_view src, size_t size, std::string* out);

}  // namespace morva::impl::parquet
