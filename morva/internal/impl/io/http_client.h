#pragma once

// The HTTP client connectors: the `http_client` input (polling, or one long-lived request cut
// into messages by a scanner), the `http_client` output and the `http` processor, all on the
// shared HTTP client.

#include <memory>

#include "morva/public/service/environment.h"
#include "morva/public/service/message.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::io {

vt::core::Error RegisterHTTPClientInput(pub::service::Environment& env);
vt::core::Error RegisterHTTPClientOutput(pub::service::Environment& env);
vt::core::Error RegisterHTTPProcessor(pub::service::Environment& env);

// The `http_client` output's fields, and the writer the registration wraps (tests build it
// directly to write to a batch carrying a result store).
pub::service::ConfigSpec HTTPClientOutputSpec();
vt::core::Result<std::shared_ptr<pub::service::BatchOutput>> NewHTTPClientOutputFromParsed(
    const pub::service::ParsedConfig& conf, const pub::service::Resources& res);

// Replaces the message's content by the raw bytes of the response message (dropping a
// structured form) and sets every metadata entry of the response on it.
void ApplyHTTPResponse(pub::service::Message& m, const pub::service::Message& res);

}  // namespace morva::impl::io
