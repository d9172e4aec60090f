#pragma once

// The test seam of the client: a client whose every timer and time reading uses the given clock,
// so tests step time instead of sleeping. Not an option: only tests build clients this way.

#include "pkg/core/clock.h"
#include "zolvane/pkg/zir/client.h"

namespace zolvane::zir {

vt::core::Result<std::shared_ptr<Client>> newClientWithClock(std::vector<Opt> opts,
                                                             vt::core::Clock& clock);

}  // namespace zolvane::zir
