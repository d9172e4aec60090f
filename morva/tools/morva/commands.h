#pragma once

// Registers the tool's commands beyond lint and echo: `schema`, `docs KIND NAME`, and the
// `--template F` loader of lint (which runs the template's own tests; their failures print as
// findings).

namespace morva::tools {

void RegisterStandardCommands();

}  // namespace morva::tools
