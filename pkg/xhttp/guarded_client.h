#pragma once

#include <memory>

#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/client.h"

namespace vt::xhttp {

// The default client, dialling only where `guard` lets it when the guard is on (addresses that a
// configuration from outside names); the plain default client when it is off.
std::shared_ptr<Client> NewGuardedDefaultClient(const AddressGuard& guard);

}  // namespace vt::xhttp
