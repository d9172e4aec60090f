#pragma once

// The `azure_table_storage` input (entities page by page) and output (entity-group
// transactions of at most 100 operations per table, partition and kind).

#include "morva/internal/impl/azure/storage.h"
#include "morva/public/service/environment.h"

namespace morva::impl::azure {

svc::ConfigSpec tsiSpec();
svc::ConfigSpec tsoSpec();
vt::core::Result<std::shared_ptr<svc::BatchInput>> newAzureTableStorage(
    const svc::ParsedConfig& conf, const svc::Resources& res);
vt::core::Result<svc::BatchOutputWithPolicy> newAzureTableStorageWriter(
    const svc::ParsedConfig& conf, const svc::Resources& res);
vt::core::Error RegisterTable(svc::Environment& env);

}  // namespace morva::impl::azure
