#pragma once

// The reader of the stored batch form (described in batch_v0.h) down to its records, on the
// value model alone.

#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::sql {

// "the data appears to be corrupt"
const vt::core::Error& errFailedParse();

// One stored message: its decoded metadata map (null when none was encoded) and its content.
struct StoredMessageV0 {
  value::Value meta;
  std::string content;
};

// The messages stored in data. Counts and lengths are checked against the bytes present before
// anything is taken or reserved; metadata that is not a map fails.
vt::core::Result<std::vector<StoredMessageV0>> readMessagesV0(std::string_view data);

}  // namespace morva::impl::sql
