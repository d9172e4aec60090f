#pragma once

// The `local` rate limit: at most `count` accesses per window of `interval` within the process.
// A window starts at construction and then at the first access that finds the tokens spent and
// the window over; tokens left over from a window stay usable until they are spent.

#include <cstdint>
#include <memory>
#include <mutex>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/ratelimit.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec LocalRateLimitSpec();

class localRatelimit final : public pub::service::RateLimit {
 public:
  localRatelimit(int64_t count, vt::core::Duration interval, const vt::core::Clock& clock);
  vt::core::Task<vt::core::Result<vt::core::Duration>> Access(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  // Zero when the caller may go ahead now, else the rest of the window; never fails.
  vt::core::Duration Take();

 private:
  const vt::core::Clock& clock_;
  std::mutex mu_;
  int64_t bucket_;
  vt::core::TimePoint last_refresh_;
  const int64_t size_;
  const vt::core::Duration period_;
};

vt::core::Result<std::shared_ptr<localRatelimit>> newLocalRatelimit(int64_t count,
                                                                    vt::core::Duration interval,
                                                                    const vt::core::Clock& clock);

vt::core::Result<std::shared_ptr<localRatelimit>> NewLocalRatelimitFromConfig(
    const docs::ParsedConfig& conf, const vt::core::Clock& clock);

}  // namespace morva::impl::pure
