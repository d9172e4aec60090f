/*
 * Pairs each specification with the constructor that reads a configuration parsed against it, so a
 * field has to change in both. Constructors return a Result, and settings they refuse come back as
 * its error instead of a component.
 */
#pragma once

// The four `mongodb` components: their configuration specifications and constructors.

#include <memory>

#include "morva/internal/impl/mongodb/client.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/component.h"
#include "morva/public/service/environment.h"

namespace morva::impl::mongodb {

service::ConfigSpec inputSpec();
service::ConfigSpec outputSpec();
service::ConfigSpec processorSpec();
service::ConfigSpec cacheSpec();

vt::core::Result<std::shared_ptr<service::BatchInput>> newMongoInput(
    const service::ParsedConfig& conf, service::Logger log);
vt::core::Result<std::shared_ptr<service::BatchOutput>> newOutputWriter(
    const service::ParsedConfig& conf, const service::Resources& res, int maxInFlight);
// Pings the server before returning, so a failed ping is a construction error; the output reports
// one from Connect.
vt::core::Result<std::shared_ptr<service::BatchProcessor>> ProcessorFromParsed(
    const service::ParsedConfig& conf, const service::Resources& res);
vt::core::Result<std::shared_ptr<service::Cache>> newMongodbCacheFromConfig(
    const service::ParsedConfig& conf);

}  // namespace morva::impl::mongodb
