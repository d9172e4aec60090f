#pragma once

// A byte stream decompressed by one of the compression table's streaming decoders, shared by
// the `decompress` scanner and the `gzip` and `pgzip` codec stages. The decoder runs on the
// reading task over the bytes the source has delivered; when it needs more it waits for the
// source's next read. A source read that gives up (ErrTimeout) is returned and costs nothing:
// the decoder keeps its state and the next read goes on where it was. A decoding failure is
// returned by every later read. Closing closes the decoder, then the source.

#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/impl/pure/algorithms.h"

namespace morva::impl::scanner {

// Fails as the decoder's constructor fails; the source then stays with the caller, unread.
vt::core::Result<component::scanner::ReadCloserPtr> DecompressStream(
    const pure::DecompressReader& decoder, component::scanner::ReadCloserPtr&& source);

}  // namespace morva::impl::scanner
