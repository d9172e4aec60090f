#pragma once

// The produce path's schema validation: the registry client and validator cache built from the
// agent's registry settings.

#include <memory>

#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/produce/interfaces.h"
#include "pkg/schemaregistry/cache/validator_cache.h"
#include "services/agent/agent/config.h"

namespace vt::agent {

// None, with a log line that validation is unavailable, when no registry URL is set; an error
// when the registry settings contradict each other.
core::Result<std::shared_ptr<kafka::agent::produce::SchemaValidator>> NewSchemaValidator(
    const ExternalSchemaRegistryConfig& cfg, const instrumentation::Scope& scope);

// The registry client and validator cache the registry settings describe; none when no
// registry URL is set.
core::Result<std::shared_ptr<schemaregistry::cache::SchemaRegistryCache>> NewSchemaRegistryCacheFor(
    const ExternalSchemaRegistryConfig& cfg, const instrumentation::Scope& scope);

// The produce path's view of a validator cache.
std::shared_ptr<kafka::agent::produce::SchemaValidator> NewRegistrySchemaValidator(
    std::shared_ptr<schemaregistry::cache::SchemaRegistryCache> cache);

}  // namespace vt::agent
