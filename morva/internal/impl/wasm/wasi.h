#pragma once

// A subset of WASI preview 1 ("wasi_snapshot_preview1") for modules run by the processor: no
// arguments and an empty environment; the real-time and monotonic clocks; random bytes from the
// system's secure source; standard output and error accepted and discarded, standard input at
// its end. Every other descriptor answers EBADF, every other call ENOSYS, and `proc_exit` ends
// the module's call with an error.

#include "morva/internal/impl/wasm/instance.h"

namespace morva::impl::wasm {

inline constexpr char kWASIModule[] = "wasi_snapshot_preview1";

// The WASI function for an import of that module, or an error when its signature is unusable.
vt::core::Result<HostFunc> ResolveWASI(const Import& im, const FuncType& type);

}  // namespace morva::impl::wasm
