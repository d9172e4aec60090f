#pragma once

// The `azure_blob_storage` input (listing a container, or blob names from a nested input, each
// blob cut into messages by a scanner) and output (block and append blobs, missing containers
// created with their access level).

#include <memory>

#include "morva/internal/impl/azure/storage.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"

namespace morva::impl::azure {

svc::ConfigSpec bsiSpec();
svc::ConfigSpec bsoSpec();

// The input, unwrapped (the registration wraps it for replay unless it reads targets).
vt::core::Result<std::shared_ptr<svc::BatchInput>> newAzureBlobStorageInput(
    const svc::ParsedConfig& conf, const svc::Resources& res);
vt::core::Result<svc::OutputWithMaxInFlight> newAzureBlobStorageOutput(
    const svc::ParsedConfig& conf, const svc::Resources& res);

vt::core::Error RegisterBlob(svc::Environment& env);

}  // namespace morva::impl::azure
