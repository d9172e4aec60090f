/*
 * Sends heartbeats at a steady period until shutdown and keeps track of how long they have gone
 * unanswered. Run owns the timing and the outage state, while HeartbeatOnce builds, sends and logs
 * a single beat. A failed beat comes back to Run as an error, which either ends the loop or counts
 * towards the outage warning.
 */
#include "pkg/servicediscovery/heartbeater.h"

#include "pkg/xsync/wait.h"

namespace vt::servicediscovery {

NodeHeartbeater::NodeHeartbeater(HeartbeatLoader loader, std::shared_ptr<HeartbeatClient> client,
                                 NodeHeartbeaterOptions opts, logging::Logger logger,
                                 core::Clock& clock)
    : loader_(std::move(loader)),
      client_(std::move(client)),
      opts_(opts),
      logger_(std::move(logger)),
      clock_(clock) {
  // Replacing zero or negative periods also protects Run, whose catch-up loop would never end if
  // the period did not move the next tick forward.
  if (opts_.HeartbeatEvery <= core::Duration(0)) opts_.HeartbeatEvery = std::chrono::seconds(1);
  if (opts_.WarnUnansweredAfter <= core::Duration(0)) {
    opts_.WarnUnansweredAfter = kDefaultWarnUnansweredAfter;
  }
}

core::Task<core::Result<servicediscoverypb::HeartbeatResponse>> NodeHeartbeater::HeartbeatOnce(
    core::Context ctx) {
  servicediscoverypb::HeartbeatRequest req;
  *req.mutable_heartbeat() = loader_();
  auto limited = core::WithTimeout(ctx, kHeartbeatTimeout, clock_);
  auto resp = co_await client_->Heartbeat(limited.first, req);
  // Cancels the derived context as soon as the call is over, whatever its result, instead of
  // leaving it to run until the timeout.
  limited.second();
  if (!resp.ok()) {
    logger_.Error(ctx, "error heartbeating node pool",
                  logging::StringAttr("heartbeat", req.heartbeat().ShortDebugString()),
                  logging::Error(resp.error()));
    co_return resp.error();
  }
  logger_.Debug(ctx, "successfully heartbeated node pool",
                logging::StringAttr("heartbeat", req.heartbeat().ShortDebugString()));
  co_return resp;
}

core::Task<core::Error> NodeHeartbeater::Run(core::Context shutdown) {
  // Ticks fall due every period from the start; those that fall due during a beat collapse
  // into the next beat.
  const core::Duration every = opts_.HeartbeatEvery;
  core::TimePoint next = clock_.Now() + every;
  // Counting from the start lets an agent that has never had an answer reach the warning too.
  core::TimePoint answered = clock_.Now();
  bool warned = false;
  core::Error out;
  for (;;) {
    core::Duration wait = next - clock_.Now();
    if (wait < core::Duration(0)) wait = core::Duration(0);
    core::Error slept = co_await xsync::AwaitSleep(shutdown, wait, clock_);
    if (slept) {
      // The shutdown context's own error takes precedence over the one the sleep returned.
      out = shutdown.Err() ? shutdown.Err() : slept;
      break;
    }
    auto beat = co_await HeartbeatOnce(shutdown);
    // Only cancellation ends the loop; after other errors the schedule goes on.
    if (!beat.ok() && core::Is(beat.error(), core::ErrCanceled())) {
      out = beat.error();
      break;
    }
    core::TimePoint now = clock_.Now();
    if (beat.ok()) {
      if (warned) {
        logger_.Info(shutdown, "heartbeats answered again",
                     logging::DurationAttr("unanswered_for", now - answered));
      }
      answered = now;
      warned = false;
    } else if (!warned && now - answered >= opts_.WarnUnansweredAfter) {
      // Said once per outage; the agent serves on.
      logger_.Warn(shutdown,
                   "heartbeats unanswered; the control plane may no longer name this agent in "
                   "discovery and metadata",
                   logging::DurationAttr("unanswered_for", now - answered),
                   logging::Error(beat.error()));
      warned = true;
    }
    // Ticks advance from the schedule, not from the end of the beat, so delays do not add up. With
    // a period of 1 s, a beat due at 10 s that ends at 13.5 s moves next to 11, then to 13: the
    // following wait is zero, and the beat after that is due at 14.
    next += every;
    if (next <= now) {
      // Every tick that fell due during the beat is one pending tick: beat at once, then the
      // rhythm resumes.
      while (next + every <= now) next += every;
    }
  }
  logger_.Info(shutdown, "node heartbeater shutting down");
  co_return out;
}

}  // namespace vt::servicediscovery
