#pragma once

// `morva docs KIND NAME`: prints the reference page of one registered component.

#include <ostream>
#include <string_view>

#include "morva/internal/docs/component.h"
#include "morva/internal/value/value.h"

namespace morva::tools {

// The example a page starts from: for kinds that take a label an empty one, and the component's
// name over the skeleton of its configuration with every default.
value::Value FullExample(const docs::ComponentSpec& spec);

// Writes the page of the component registered under `name` for `kind`, nested under the kind;
// the exit status (0, or 1 with the reason on err for an unknown kind or name or a page that
// cannot be made).
int RunDocs(const docs::Provider& provider, std::string_view kind, std::string_view name,
            std::ostream& out, std::ostream& err);

}  // namespace morva::tools
