#pragma once

// The mapping methods `parse_msgpack` and `format_msgpack`, registered in the global mapping
// environment (a step of the mapping plug-in start-up).

#include "pkg/core/error.h"

namespace morva::impl::msgpack {

vt::core::Error RegisterMsgPackMethods();

}  // namespace morva::impl::msgpack
