#pragma once

// The grammar of the mapping language behind the engine's parser seam: mapping text, queries
// and interpolated strings, with file importers that read regular files only and at most
// kImportByteLimit bytes of them.

#include <memory>

#include "morva/internal/tarquish/parser/grammar.h"

namespace morva::tarquish::parser {

std::shared_ptr<const Grammar> NewTarquishGrammar();

}  // namespace morva::tarquish::parser
