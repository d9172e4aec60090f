#pragma once

// Writer codecs: how outputs that write into a byte stream join the bytes of successive
// messages. A codec name gives a suffix rule (what follows a message's bytes) and an append-mode
// flag (whether messages continue one open stream, or each is a whole object of its own).
//
// | name      | suffix                                         | append mode |
// |-----------|------------------------------------------------|-------------|
// | all-bytes | none                                           | clear       |
// | append    | none                                           | set         |
// | lines     | "\n", unless the message already ends with it  | set         |
// | delim:x   | x, unless the message already ends with x      | set         |

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "morva/internal/docs/field_spec.h"
#include "pkg/core/result.h"

namespace morva::codec {

// The suffix to write after a message's bytes, and whether to write it at all. The rule looks
// only at the message's own last bytes. Rules are immutable and safe to share.
using SuffixFn = std::function<std::pair<std::string_view, bool>(std::string_view msg)>;

struct Writer {
  SuffixFn suffix;
  bool append_mode = true;
};

// Exact, case-sensitive names; "codec was not recognised: %v" for any other, "custom delimiter
// codec requires a non-empty delimiter" for "delim:" alone.
vt::core::Result<Writer> GetWriter(std::string_view codec);

// The documentation of a writer codec field under the given name. Its options document the
// names only: a bad name fails in GetWriter, not the linter.
docs::FieldSpec NewWriterDocs(std::string name);

// The message bytes followed by the suffix the rule asks for, as one buffer, so that a writer
// can hand both to the system in one call.
std::string WithSuffix(const SuffixFn& fn, std::string_view msg);

}  // namespace morva::codec
