#pragma once

// The `azure_queue_storage` input (dequeues, hides for a visibility time-out, deletes on
// acknowledgement) and output (enqueues each message into its interpolated queue).

#include "morva/internal/impl/azure/storage.h"
#include "morva/public/service/environment.h"

namespace morva::impl::azure {

svc::ConfigSpec qsiSpec();
svc::ConfigSpec qsoSpec();
vt::core::Result<std::shared_ptr<svc::BatchInput>> newAzureQueueStorage(
    const svc::ParsedConfig& conf, const svc::Resources& res);
vt::core::Result<svc::BatchOutputWithPolicy> newAzureQueueStorageWriter(
    const svc::ParsedConfig& conf, const svc::Resources& res);
vt::core::Error RegisterQueue(svc::Environment& env);

}  // namespace morva::impl::azure
