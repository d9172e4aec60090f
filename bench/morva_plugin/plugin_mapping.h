#pragma once

// `plugin_mapping`: the `mapping` processor written again as a plug-in, against morva/public/
// alone, so the benchmark can set the plug-in path beside the runtime's own processor. Each
// message of a batch is mapped against the whole batch into a new message in its place; a
// deleted root drops the message, and a failed mapping passes the message on flagged with the
// error, which is also logged.

#include "morva/public/service/environment.h"

namespace bench {

vt::core::Error RegisterPluginMapping(morva::pub::service::Environment& env);

}  // namespace bench
