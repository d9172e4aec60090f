#pragma once

// The `elasticsearch` and `opensearch` batch outputs: each message of a batch becomes one
// operation of a Bulk API request.
//
// elasticsearch sends each message's structured content, serialised afresh, and sends the
// operations rejected with a 5xx status again after a back-off wait; any other rejection fails
// the whole batch. opensearch sends the message bytes as they are (a message holding a line
// break is re-serialised as compact JSON, or refused when it is not JSON, so that no message
// can add operations of its own), splits a batch into requests of about 5,000,000 bytes and
// fails only the rejected messages.

#include <memory>

#include "morva/public/service/component.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::elasticsearch {

// Where an opensearch write closes a request and starts the next.
inline constexpr size_t kOpenSearchFlushBytes = 5'000'000;

pub::service::ConfigSpec ElasticsearchOutputSpec();
pub::service::ConfigSpec OpenSearchOutputSpec();

// The outputs of parsed blocks. Back-off waits of elasticsearch run on `clock`.
vt::core::Result<std::shared_ptr<pub::service::BatchOutput>> NewElasticsearchOutput(
    const pub::service::ParsedConfig& conf, pub::service::Resources res,
    vt::core::Clock& clock = vt::core::SystemClock());
vt::core::Result<std::shared_ptr<pub::service::BatchOutput>> NewOpenSearchOutput(
    const pub::service::ParsedConfig& conf, pub::service::Resources res);

// Registers both outputs.
vt::core::Error RegisterElasticsearch(pub::service::Environment& env);

}  // namespace morva::impl::elasticsearch
