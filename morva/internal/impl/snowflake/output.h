#pragma once

// The `snowflake_put` output. Each batch is grouped by what its interpolated settings compute
// for each message (stage, stage path, file name, file extension, request ID, Snowpipe); each
// group's raw bytes, back to back, become one file, uploaded from memory by one PUT statement
// through the Snowflake driver and, when a Snowpipe is named, announced to it by one insertFiles
// call (snowpipe.h).
//
// The PUT statement:
//
//   PUT '<file URI>' '<stage location>' AUTO_COMPRESS = <TRUE|FALSE>
//       SOURCE_COMPRESSION = <AUTO_DETECT|NONE|GZIP|...> PARALLEL = <upload_parallel_threads>
//
// The file URI ("file://" and the stage path joined with the file name) and the stage location
// (the stage joined with the stage path) are single-quoted literals in which every "'" is
// doubled; values holding NUL, CR, LF or "\" are refused before anything of the batch is
// uploaded, so that no escape rule of the service can end a literal early. Generated file names
// (a version-4 UUID and the extension) use only [A-Za-z0-9._-].
//
// Batches are uploaded one at a time under the output's lock; the Snowpipe calls of a batch are
// made after its uploads, outside the lock, each bounded by its own time-out, so that a pipe
// that does not answer holds up no other batch.

#include <functional>
#include <memory>
#include <string>

#include "morva/internal/impl/snowflake/driver.h"
#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/client.h"

namespace morva::impl::snowflake {

// What the output reaches the world through; each left unset takes the process's own.
struct snowflakeDeps {
  std::shared_ptr<const Driver> driver;           // UnavailableDriver()
  std::shared_ptr<vt::xhttp::Client> httpClient;  // a default client of the output's own
  vt::core::Clock* clock = nullptr;               // the system clock: tokens and time-outs
  // Random version-4 UUIDs in their canonical 36-character form (request IDs).
  std::function<vt::core::Result<std::string>()> uuidGenerator;
};

pub::service::ConfigSpec snowflakePutOutputConfig();

// The statement's quoted form of a file URI or stage location: "'" doubled, inside quotes; an
// error for NUL, CR, LF or "\".
vt::core::Result<std::string> QuoteLiteral(std::string_view s);

vt::core::Result<std::shared_ptr<pub::service::BatchOutput>> newSnowflakeWriterFromConfig(
    const pub::service::ParsedConfig& conf, const pub::service::Resources& res,
    snowflakeDeps deps = {});

vt::core::Error RegisterSnowflake(pub::service::Environment& env, snowflakeDeps deps = {});

}  // namespace morva::impl::snowflake
