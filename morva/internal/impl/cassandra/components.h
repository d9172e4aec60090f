/*
 * Declares a config spec and a constructor for each of the input and the batch output; both
 * constructors return a Result holding a shared pointer, or an error instead.
 */
#pragma once

// The `cassandra` input and output.

#include <memory>

#include "morva/public/service/component.h"
#include "morva/public/service/environment.h"

namespace morva::impl::cassandra {

namespace service = morva::pub::service;

service::ConfigSpec inputConfigSpec();
vt::core::Result<std::shared_ptr<service::Input>> newCassandraInput(
    const service::ParsedConfig& conf);

service::ConfigSpec outputSpec();
vt::core::Result<std::shared_ptr<service::BatchOutput>> newCassandraWriter(
    const service::ParsedConfig& conf, const service::Resources& res);

}  // namespace morva::impl::cassandra
