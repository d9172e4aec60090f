#pragma once

// The `parse_parquet` mapping method.

#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::impl::parquet {

// The rows of a file held in memory; "parquet read panic: %v" when it cannot be opened.
vt::core::Result<std::vector<value::Value>> DecodeRows(const value::Bytes& file);

vt::core::Error RegisterParquetMethods();

}  // namespace morva::impl::parquet
