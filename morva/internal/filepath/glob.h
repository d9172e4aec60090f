#pragma once

// Expanding the path lists of file-reading components: shell-style patterns per path element
// and `**` for any number of directory levels.

#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/filepath/ifs/fs.h"
#include "pkg/core/result.h"

namespace morva::filepath {

// Whether `name` matches the pattern: `*` any run of characters but '/', `?` one character but
// '/', `[...]` a class (ranges, `^` negates), `\` escapes. "syntax error in pattern" for a
// malformed pattern.
vt::core::Result<bool> Match(std::string_view pattern, std::string_view name);

// The paths the pattern matches on the file system, in lexical order within each directory.
// Only a malformed pattern is an error; paths that cannot be read match nothing.
vt::core::Result<std::vector<std::string>> Glob(ifs::ReadOnlyFS& fs, const std::string& pattern);

// Expands each path in order, each result listed once at its first position. A path with `**`
// matches through every directory level below its prefix (files only for a trailing `**`). A
// plain path that matches nothing (no `*`, `?`, `[` or `\`) is kept as it is; a pattern that
// matches nothing adds nothing.
vt::core::Result<std::vector<std::string>> Globs(ifs::ReadOnlyFS& fs,
                                                 const std::vector<std::string>& paths);

}  // namespace morva::filepath
