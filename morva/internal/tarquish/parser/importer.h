#pragma once

// The importers through which import statements read mapping files.
//
// osImporter reads the file system, relative paths against its root (the working directory by
// default); absolute paths are used as written. customImporter resolves paths the same way and
// hands them to a reader of the embedding code. confinedImporter is for mapping text that does
// not come from the local operator: it reads only below one directory and refuses absolute
// paths, ".." escapes and symbolic links that lead out of it.
//
// Every importer reads regular files only, opening them without following into devices or
// blocking on FIFOs, and at most kImportByteLimit bytes of them; re-rooted at an imported file's
// directory (RelativeToFile), it resolves that file's own imports from there.

#include <cstddef>
#include <string>
#include <string_view>

#include "morva/internal/tarquish/parser/context.h"

namespace morva::tarquish::parser {

// The most bytes one imported file may hold.
inline constexpr size_t kImportByteLimit = size_t{1} << 20;

// Rooted at the working directory of the moment (the empty root when it cannot be determined).
ImporterPtr newOSImporter();
ImporterPtr NewOSImporterAt(std::string root);
// Rooted at ".", reading through fn.
ImporterPtr newCustomImporter(ReadFn fn);
// Reads only below root.
ImporterPtr NewConfinedImporter(std::string root);

// Reads a regular file as the importers do (no devices, no blocking on FIFOs), at most
// max_bytes of it; a relative path follows the current working directory.
vt::core::Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// The directory part of a path as re-rooting takes it: "." without a "/", "/" for a file
// directly under the root, else everything before the last "/", cleaned.
std::string PathDir(std::string_view path);
// The path joined to root and cleaned lexically; an absolute path as written.
std::string ResolveImportPath(std::string_view root, std::string_view path);

}  // namespace morva::tarquish::parser
