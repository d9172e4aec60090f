#pragma once

// The generate input: runs a mapping without an input message to make each message, as fast as
// the downstream takes them, at a fixed interval, or on a cron schedule, optionally ending after
// a number of messages. Its reader runs in the reading layer, behind the nack-replay layer unless
// `auto_replay_nacks` is false. Waits are ticks of a ticker on the injected clock.

#include <memory>
#include <optional>

#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/cron.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/core/clock.h"
#include "pkg/xsync/ticker.h"

namespace morva::impl::pure {

docs::ComponentSpec GenerateInputSpec();

class generateReader final : public component::input::Async {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Result<component::input::ReadResult>> ReadBatch(
      vt::core::Context ctx) override;
  // The next read when it needs no wait: the input's end once the count is reached, and a batch
  // when no interval or schedule holds it back (with none at all, and the first read of an
  // interval).
  std::optional<vt::core::Result<component::input::ReadResult>> ReadBatchNow(
      const vt::core::Context& ctx) override;
  // Stops the ticker.
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<std::shared_ptr<generateReader>> newGenerateReaderFromParsed(
      const docs::ParsedConfig& conf, const tarquish::Environment& env, vt::core::Clock& clock);
  generateReader(vt::core::Clock& clock) : clock_(clock) {}
  // Waits for the next tick (and, on a schedule, arms the one after); ErrTimeout when ctx ends.
  vt::core::Task<vt::core::Error> AwaitTick(const vt::core::Context& ctx);
  // The batch a read makes once any wait is over, of at most `size` messages.
  vt::core::Result<component::input::ReadResult> MakeBatch(int64_t size);

  vt::core::Clock& clock_;
  int64_t remaining_ = 0;
  int64_t batchSize_ = 1;
  bool limited_ = false;
  bool firstIsFree_ = true;
  tarquish::mapping::ExecutorPtr exec_;
  std::shared_ptr<vt::xsync::Ticker> timer_;
  std::optional<CronSchedule> schedule_;
  std::optional<vt::core::WallTime> schedulePrev_;
};

// Reads `mapping`, `interval`, `count` and `batch_size`; the ticker (if any) starts now. A
// `batch_size` below 1 is refused: such a reader could never produce a message.
vt::core::Result<std::shared_ptr<generateReader>> newGenerateReaderFromParsed(
    const docs::ParsedConfig& conf, const tarquish::Environment& env,
    vt::core::Clock& clock = vt::core::SystemClock());

// The running input: the reader (behind the nack-replay layer when `auto_replay_nacks` is true)
// in the reading layer under the type name "generate".
vt::core::Result<component::input::StreamedPtr> NewGenerateInput(
    const docs::ParsedConfig& conf, component::ObservabilityPtr obs,
    const tarquish::Environment& env, vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
