#pragma once

// Reading a configured file whole: regular files only (never a device, pipe or directory), at
// most kMaxDataDrivenBytes.

#include <string>

#include "morva/internal/filepath/ifs/fs.h"
#include "pkg/core/result.h"

namespace morva::impl::pure {

// The file's text. Fails with "<path>: not a regular file" or "<path>: larger than N bytes", or
// with the file system's error; a read error ends the text quietly when quiet_read_errors is set.
vt::core::Result<std::string> ReadRegularFile(ifs::FS& fs, const std::string& path,
                                              bool quiet_read_errors = false);

}  // namespace morva::impl::pure
