#pragma once

// Cron schedules of the generate input: five fields (minute, hour, day of month, month, day of
// week) or six with a leading second, lists, ranges, steps, month and weekday names, the
// descriptors @yearly … @hourly and `@every <duration>`, and an optional "TZ=<zone> " prefix
// naming the zone whose wall clock the fields match (UTC without one).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "morva/internal/value/timestamp.h"
#include "pkg/core/result.h"

namespace morva::impl::pure {

class CronSchedule {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The first activation strictly after t; none when the fields never match (such as the 30th
  // of February) within the next five years. Activations follow the zone's real instants: a
  // wall-clock time skipped by a daylight-saving change does not occur that day, and one that
  // occurs twice matches twice.
  std::optional<Time> Next(Time t) const;

 private:
  friend vt::core::Result<CronSchedule> parseCronExpression(std::string_view text);

  // Bit i set: value i matches.
  uint64_t seconds_ = 0, minutes_ = 0, hours_ = 0, dom_ = 0, months_ = 0, dow_ = 0;
  // Day of month or day of week written "*" (or "?"): the day must then match both, else either.
  bool dom_star_ = false, dow_star_ = false;
  // @every: a fixed delay in whole seconds, from the whole second at or before t.
  std::chrono::seconds every_{0};
  value::Zone zone_;
};

vt::core::Result<CronSchedule> parseCronExpression(std::string_view text);

}  // namespace morva::impl::pure
