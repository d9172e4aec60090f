#pragma once

// Registers the Azure Storage components: `azure_blob_storage`, `azure_queue_storage` and
// `azure_table_storage` (inputs and outputs).

#include "morva/public/service/environment.h"
#include "pkg/core/error.h"

namespace morva::impl::azure {

vt::core::Error RegisterAzure(pub::service::Environment& env);

}  // namespace morva::impl::azure
