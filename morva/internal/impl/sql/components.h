#pragma once

// The SQL components' constructors, each from its parsed configuration, and their
// registration.

#include <memory>

#include "morva/internal/component/input/interface.h"
#include "morva/internal/impl/sql/conn.h"
#include "morva/public/service/buffer.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/component.h"
#include "morva/public/service/environment.h"

namespace morva::impl::sql {

// The inputs' readers, before the stream's reader (and the nack replay, when asked for) wraps them.
vt::core::Result<component::input::AsyncPtr> newSQLSelectInputFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res);
vt::core::Result<component::input::AsyncPtr> newSQLRawInputFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res);

vt::core::Result<std::shared_ptr<service::BatchOutput>> newSQLInsertOutputFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res, int threads);
vt::core::Result<std::shared_ptr<service::BatchProcessor>> newSQLInsertProcessorFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res);

// deprecated: the `sql` output's fields (`data_source_name`, no connection fields).
vt::core::Result<std::shared_ptr<service::BatchOutput>> newSQLRawOutputFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res, bool deprecated, int threads);
vt::core::Result<std::shared_ptr<service::BatchProcessor>> NewSQLRawProcessorFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res, bool deprecated);
vt::core::Result<std::shared_ptr<service::BatchProcessor>> NewSQLSelectProcessorFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res);

vt::core::Result<std::shared_ptr<service::Cache>> newSQLCacheFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res);

vt::core::Result<std::shared_ptr<service::BatchBuffer>> newSQLiteBufferFromConfig(
    const service::ParsedConfig& conf, const service::Resources& res);

// The components' config specs: the select (true) or raw input, the insert output (true) or
// processor, the raw output and processor (or their deprecated forms), the select processor,
// the cache and the buffer.
service::ConfigSpec inputSpec(bool select);
service::ConfigSpec insertSpec(bool output);
service::ConfigSpec rawOutputSpec(bool deprecated);
service::ConfigSpec rawProcessorSpec(bool deprecated);
service::ConfigSpec selectProcessorSpec();
service::ConfigSpec cacheSpec();
service::ConfigSpec bufferSpec();

// Every SQL component and the `sqlite` buffer.
vt::core::Error RegisterSQL(service::Environment& env);

}  // namespace morva::impl::sql
