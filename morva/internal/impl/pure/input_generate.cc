#include "morva/internal/impl/pure/input_generate.h"

#include <utility>

#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/input/auto_replay_field.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::pure {

namespace {

using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The wait from now until an activation, at least 1 ns.
Duration Until(vt::core::Clock& clock, vt::core::WallTime at) {
  Duration d = std::chrono::duration_cast<Duration>(at - clock.WallNow());
  return d < Duration(1) ? Duration(1) : d;
}

}  // namespace

docs::ComponentSpec GenerateInputSpec() {
  docs::ComponentSpec s;
  s.Name = "generate";
  s.Type = std::string(docs::TypeInput);
  s.Status = std::string(docs::StatusStable);
  s.Plugin = true;
  s.Categories = {"Utility"};
  s.Version = "1.0.0";
  s.Summary =
      "Generates messages at a given interval using a tarquish mapping executed without a "
      "context. This allows you to generate messages for testing your pipeline configs.";
  s.Examples = {
      {"Cron Scheduled Processing",
       "A common use case for the generate input is to trigger processors on a schedule so that "
       "the processors themselves can behave similarly to an input. The following configuration "
       "reads rows from a PostgreSQL table every 5 minutes.",
       "input:\n"
       "  generate:\n"
       "    interval: '@every 5m'\n"
       "    mapping: 'root = {}'\n"
       "  processors:\n"
       "    - sql_select:\n"
       "        driver: postgres\n"
       "        dsn: postgres://foouser:foopass@localhost:5432/testdb?sslmode=disable\n"
       "        table: foo\n"
       "        columns: [ \"*\" ]\n"},
      {"Generate 100 Rows",
       "The generate input can be used as a convenient way to generate test data. The following "
       "example generates 100 rows of structured data by setting an explicit count. The interval "
       "field is set to empty, which means data is generated as fast as the downstream "
       "components can consume it.",
       "input:\n"
       "  generate:\n"
       "    count: 100\n"
       "    interval: \"\"\n"
       "    mapping: |\n"
       "      root = if random_int() % 2 == 0 {\n"
       "        {\n"
       "          \"type\": \"foo\",\n"
       "          \"foo\": \"is yummy\"\n"
       "        }\n"
       "      } else {\n"
       "        {\n"
       "          \"type\": \"bar\",\n"
       "          \"bar\": \"is gross\"\n"
       "        }\n"
       "      }\n"},
  };
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldTarquish("mapping", "A tarquish mapping to use for generating messages.",
                          {Value::String("root = \"hello world\""),
                           Value::String("root = {\"test\":\"message\",\"id\":uuid_v4()}")}),
      docs::FieldString(
          "interval",
          "The time interval at which messages should be generated, expressed either as a "
          "duration string or as a cron expression. If set to an empty string messages will be "
          "generated as fast as downstream services can process them. Cron expressions can "
          "specify a timezone by prefixing the expression with `TZ=<location name>`, where the "
          "location name corresponds to a file within the IANA Time Zone database.",
          {Value::String("5s"), Value::String("1m"), Value::String("1h"),
           Value::String("@every 1s"), Value::String("0,30 */2 * * * *"),
           Value::String("TZ=Europe/London 30 3-6,20-23 * * *")})
          .HasDefault(Value::String("1s")),
      docs::FieldInt("count",
                     "An optional number of messages to generate, if set above 0 the specified "
                     "number of messages is generated and then the input will shut down.")
          .HasDefault(Value::Int(0)),
      docs::FieldInt("batch_size",
                     "The number of generated messages that should be accumulated into each "
                     "batch flushed at the specified interval.")
          .HasDefault(Value::Int(1)),
      component::input::AutoReplayNacksField(),
  });
  return s;
}

Result<std::shared_ptr<generateReader>> newGenerateReaderFromParsed(
    const docs::ParsedConfig& conf, const tarquish::Environment& env, vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::string mapping, conf.FieldString({"mapping"}));
  VT_ASSIGN_OR_RETURN(std::string interval, conf.FieldString({"interval"}));
  std::shared_ptr<generateReader> r(new generateReader(clock));
  if (!interval.empty()) {
    Result<Duration> d = vt::core::ParseDuration(interval);
    if (d.ok()) {
      if (*d > Duration(0)) r->timer_ = vt::xsync::Ticker::Start(clock, *d);
    } else {
      Result<CronSchedule> sched = parseCronExpression(interval);
      if (!sched.ok()) {
        return vt::core::Errorf(
            "failed to parse interval as duration string: %v, or as cron expression: %w", d.error(),
            sched.error());
      }
      r->schedule_ = *sched;
      r->firstIsFree_ = false;
      // A schedule that never matches arms nothing: reads then wait until they are stopped.
      if (std::optional<CronSchedule::Time> first = sched->Next(clock.WallNow())) {
        r->schedulePrev_ = vt::core::WallTime(*first);
        r->timer_ = vt::xsync::Ticker::Start(clock, Until(clock, *r->schedulePrev_));
      }
    }
  }
  Result<tarquish::mapping::ExecutorPtr> exec = env.NewMapping(mapping);
  if (!exec.ok()) {
    return vt::core::Errorf("failed to parse mapping: %v",
                            PositionedParseError(exec.error(), mapping));
  }
  r->exec_ = *exec;
  VT_ASSIGN_OR_RETURN(int64_t count, conf.FieldInt({"count"}));
  VT_ASSIGN_OR_RETURN(int64_t batch_size, conf.FieldInt({"batch_size"}));
  if (batch_size < 1) {
    return vt::core::Errorf("batch_size must be at least 1, got %v", batch_size);
  }
  r->remaining_ = count;
  r->limited_ = count > 0;
  r->batchSize_ = batch_size;
  return r;
}

Task<Error> generateReader::Connect(Context) { co_return Error(); }

Task<Error> generateReader::AwaitTick(const Context& ctx) {
  if (!timer_) {
    // A schedule with no activation left: nothing ever comes.
    if (!schedule_) co_return Error();
    (void)co_await vt::core::WaitDone(ctx);
    co_return component::ErrTimeout();
  }
  Error waited = co_await timer_->Wait(ctx);
  if (waited) co_return component::ErrTimeout();
  if (!schedule_) co_return Error();
  vt::core::WallTime prev = schedulePrev_.value_or(clock_.WallNow());
  std::optional<CronSchedule::Time> next = schedule_->Next(prev);
  timer_->Stop();
  timer_.reset();
  if (next) {
    // Each activation follows the previous one, so those missed while the downstream was slow
    // come one after another.
    schedulePrev_ = vt::core::WallTime(*next);
    timer_ = vt::xsync::Ticker::Start(clock_, Until(clock_, *schedulePrev_));
  }
  co_return Error();
}

Result<component::input::ReadResult> generateReader::MakeBatch(int64_t size) {
  message::Batch batch;
  for (int64_t i = 0; i < size; ++i) {
    // The first message is made from nothing, later ones from the batch's first message.
    Result<std::optional<message::Part>> p = exec_->MapPart(0, batch);
    if (!p.ok()) return p.error();
    if (!p->has_value()) continue;
    batch.Append(std::move(**p));
    if (limited_) --remaining_;
  }
  if (batch.empty()) return component::ErrTimeout();
  component::input::ReadResult out;
  out.batch = std::move(batch);
  out.ack = message::NoopAck;
  return out;
}

std::optional<Result<component::input::ReadResult>> generateReader::ReadBatchNow(const Context&) {
  if (limited_ && remaining_ <= 0)
    return Result<component::input::ReadResult>(component::ErrTypeClosed());
  if (!firstIsFree_ && (timer_ || schedule_)) return std::nullopt;
  firstIsFree_ = false;
  int64_t size = batchSize_;
  if (limited_ && remaining_ < size) size = remaining_;
  return MakeBatch(size);
}

Task<Result<component::input::ReadResult>> generateReader::ReadBatch(Context ctx) {
  if (limited_ && remaining_ <= 0) co_return component::ErrTypeClosed();
  int64_t size = batchSize_;
  if (limited_ && remaining_ < size) size = remaining_;
  if (!firstIsFree_ && (timer_ || schedule_)) {
    Error ticked = co_await AwaitTick(ctx);
    if (ticked) co_return ticked;
  }
  firstIsFree_ = false;
  co_return MakeBatch(size);
}

Task<Error> generateReader::Close(Context) {
  if (timer_) timer_->Stop();
  co_return Error();
}

Result<component::input::StreamedPtr> NewGenerateInput(const docs::ParsedConfig& conf,
                                                       component::ObservabilityPtr obs,
                                                       const tarquish::Environment& env,
                                                       vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<generateReader> reader,
                      newGenerateReaderFromParsed(conf, env, clock));
  VT_ASSIGN_OR_RETURN(bool replay, conf.FieldBool({"auto_replay_nacks"}));
  component::input::AsyncPtr async = reader;
  if (replay) async = component::input::AsyncPreserver::New(async, obs->Metrics(), clock);
  return component::input::StreamedPtr(
      component::input::AsyncReader::New("generate", std::move(async), std::move(obs),
                                         {component::input::AsyncReaderWithClock(clock)}));
}

}  // namespace morva::impl::pure
