#pragma once

// The `zstd` entry of the compression table. It registers after the built-in processors have
// built their documentation, so their documented algorithm lists leave it out.

namespace morva::impl::pure::extended {

// Adds `zstd`: levels 2 and below the fastest speed, 3 to 5 the default, 6 to 9 better and 10
// and above the best compression. The decoder refuses frames whose window exceeds 2^27 bytes.
void RegisterZstd();

}  // namespace morva::impl::pure::extended
