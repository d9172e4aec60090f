#pragma once

// What the AWS batch outputs share: the fields their configuration ends with (`max_in_flight`,
// `batching`, the session fields, `max_retries` and `backoff`) and what their constructors read
// of them before anything of their own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

inline constexpr char kMaxRetriesDescription[] =
    "The maximum number of retries before giving up on the request. If set to zero there is no "
    "discrete limit.";

// The shared tail of the fields, `max_retries` with the given default and description.
std::vector<pub::service::ConfigField> BatchOutputFields(
    int64_t max_retries_default,
    const std::string& max_retries_description = kMaxRetriesDescription);

// The shared fields as a constructor reads them. `backoff` is only checked here: a writer reads
// it again for each write, so that every write starts a fresh back-off.
struct BatchOutputBase {
  int maxInFlight = 0;
  pub::service::BatchPolicy policy;
  Session session;
  int64_t maxRetries = 0;

  // The output, written in batches of `policy` with up to `maxInFlight` batches at once.
  pub::service::BatchOutputWithPolicy Batched(std::shared_ptr<pub::service::BatchOutput> out) &&;
};

vt::core::Result<BatchOutputBase> BatchOutputBaseFromParsed(const pub::service::ParsedConfig& conf);

}  // namespace morva::impl::aws
