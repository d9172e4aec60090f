/*
 * Reads a batching configuration and runs the policy built from it. Add puts a message into the
 * pending batch and tests the triggers; once it returns true, or the wait given by UntilNext is
 * over, the caller awaits Flush, which takes the pending messages, resets the counters and runs
 * the processors. Add and Flush share the pending batch, the size tally, the triggered flag and
 * the time of the last flush without a lock, so calls must not overlap.
 */
#include "morva/internal/batch/policy/policy.h"

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/log/logger.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::batch::policy {

namespace {

using value::Value;
using vt::core::Error;
using vt::core::Result;

Value Obj(std::initializer_list<std::pair<const char*, Value>> kv) {
  value::Object o;
  for (const auto& [k, v] : kv) o.emplace(value::Bytes(k), v);
  return Value::MakeObject(std::move(o));
}

}  // namespace

// A count of 1 would flush every message alone, which equals no batching, so it is a no-op here
// although IsLimited accepts it as a trigger.
bool Config::IsNoop() const {
  return ByteSize <= 0 && Count <= 1 && Check.empty() && Period.empty() && Processors.empty();
}
bool Config::IsLimited() const {
  return ByteSize > 0 || Count > 0 || !Period.empty() || !Check.empty();
}
bool Config::IsHardLimited() const { return ByteSize > 0 || Count > 0 || !Period.empty(); }

// The defaults of zero and empty text leave the four triggers off. The processors field is
// optional and has no default, which is why FromParsed asks whether it is present before reading
// it.
docs::FieldSpec FieldSpec() {
  using docs::FieldInt;
  using docs::FieldObject;
  using docs::FieldProcessor;
  using docs::FieldString;
  // Builds a processor list with one entry, such as [{"archive": {"format": "lines"}}].
  auto archive = [](const char* format) {
    return Value::MakeArray({Obj({{"archive", Obj({{"format", Value::String(format)}})}})});
  };
  return FieldObject("batching", "Allows you to configure a batching policy.",
                     {Obj({{"count", Value::Int(0)},
                           {"byte_size", Value::Int(5000)},
                           {"period", Value::String("1s")}}),
                      Obj({{"count", Value::Int(10)}, {"period", Value::String("1s")}}),
                      Obj({{"count", Value::Int(0)},
                           {"period", Value::String("1m")},
                           {"check", Value::String("this.contains(\"END BATCH\")")}})})
      .WithChildren({
          FieldInt("count",
                   "A number of messages at which the batch should be flushed. If `0` disables "
                   "count based batching.")
              .HasDefault(Value::Int(0)),
          FieldInt("byte_size",
                   "An amount of bytes at which the batch should be flushed. If `0` disables "
                   "size based batching.")
              .HasDefault(Value::Int(0)),
          FieldString(
              "period",
              "A period in which an incomplete batch should be flushed regardless of its size.",
              {Value::String("1s"), Value::String("1m"), Value::String("500ms")})
              .HasDefault(Value::String("")),
          FieldString("check",
                      "A mapping query that should return a boolean value indicating whether a "
                      "message should end a batch.",
                      {Value::String("this.type == \"end_of_transaction\"")})
              .IsTarquish()
              .HasDefault(Value::String("")),
          FieldProcessor("processors",
                         "A list of processors to apply to a batch as it is flushed. This allows "
                         "you to aggregate and archive the batch however you see fit. Please note "
                         "that all resulting messages are flushed as a single batch, therefore "
                         "splitting the batch into smaller batches using these processors is a "
                         "no-op.",
                         {archive("concatenate"), archive("lines"), archive("json_array")})
              .Array()
              .Advanced()
              .Optional(),
      });
}

vt::core::Result<Config> FromParsed(const docs::ParsedConfig& batching) {
  Config c;
  VT_ASSIGN_OR_RETURN(c.Count, batching.FieldInt({"count"}));
  VT_ASSIGN_OR_RETURN(c.ByteSize, batching.FieldInt({"byte_size"}));
  VT_ASSIGN_OR_RETURN(c.Period, batching.FieldString({"period"}));
  VT_ASSIGN_OR_RETURN(c.Check, batching.FieldString({"check"}));
  if (batching.Contains({"processors"})) {
    VT_ASSIGN_OR_RETURN(value::Value procs, batching.FieldAny({"processors"}));
    // A value of another kind is not an error; the processor list just stays empty.
    if (procs.kind() == value::Kind::kArray) c.Processors = procs.array();
  }
  return c;
}

Result<std::unique_ptr<Batcher>> Batcher::New(const Config& conf, Deps deps) {
  if (!conf.IsLimited()) return Error("batch policy must have at least one active trigger");
  std::unique_ptr<Batcher> b(new Batcher());
  // Must come before the warning below; Add and Flush also use the logger without a null test.
  if (!deps.logger) deps.logger = log::Noop();
  // A check may never match, so a batch that relies on it alone can grow without limit. This is
  // allowed, with a warning.
  if (!conf.IsHardLimited()) {
    deps.logger->Warn(
        "Batch policy should have at least one of count, period or byte_size set in order to "
        "provide a hard batch ceiling.");
  }
  if (!conf.Check.empty()) {
    if (!deps.mapping_env) return Error("failed to parse check: no mapping environment");
    auto exec = deps.mapping_env->NewMapping(conf.Check);
    if (!exec.ok()) return vt::core::Errorf("failed to parse check: %v", exec.error());
    b->check_ = *exec;
  }
  if (!conf.Period.empty()) {
    auto d = vt::core::ParseDuration(conf.Period);
    if (!d.ok()) return vt::core::Errorf("failed to parse duration string: %v", d.error());
    b->period_ = *d;
  }
  b->byte_size_ = conf.ByteSize;
  b->count_ = conf.Count;
  // Without metrics the four counters stay null, so they are tested before each increment.
  if (deps.metrics) {
    auto vec = deps.metrics->GetCounterVec("batch_created", {"mechanism"});
    b->m_size_ = vec->With({"size"});
    b->m_count_ = vec->With({"count"});
    b->m_period_ = vec->With({"period"});
    b->m_check_ = vec->With({"check"});
  }
  // The first period runs from construction, not from the first message. The clock has to be read
  // before deps is moved away.
  b->last_batch_ = deps.clock->Now();
  b->deps_ = std::move(deps);
  return b;
}

bool Batcher::PeriodPassed() const {
  // The comparison is strict: with a period of 1s, exactly 1s elapsed is not yet past. A zero
  // period turns the trigger off.
  return period_ > vt::core::Duration::zero() && deps_.clock->Now() - last_batch_ > period_;
}

bool Batcher::Add(message::Part part) {
  // The size is taken before the message is moved into the batch, and only when the size trigger
  // is on.
  if (byte_size_ > 0) size_tally_ += static_cast<int64_t>(part.AsBytes().size());
  pending_.Append(std::move(part));
  auto count = [](const component::metrics::StatCounterPtr& c) {
    if (c) c->Incr(1);
  };
  // The triggers are tried in the order count, size, check, and the first to fire blocks the rest,
  // so a batch is counted under one mechanism. If a message reaches both the count and the size
  // limit, only the count metric rises.
  if (!triggered_ && count_ > 0 && static_cast<int64_t>(pending_.Len()) >= count_) {
    triggered_ = true;
    count(m_count_);
    deps_.logger->Trace("Batching based on count");
  }
  if (!triggered_ && byte_size_ > 0 && size_tally_ >= byte_size_) {
    triggered_ = true;
    count(m_size_);
    deps_.logger->Trace("Batching based on byte_size");
  }
  if (!triggered_ && check_) {
    // The query runs at the index of the message just appended, with the whole pending batch at
    // hand.
    Result<bool> r = check_->QueryPart(static_cast<int64_t>(pending_.Len()) - 1, pending_);
    if (!r.ok()) {
      // A failing query counts as no match: the message stays pending and the other triggers still
      // apply.
      deps_.logger->Error("Failed to execute batch check query: %v\n", r.error());
    } else if (*r) {
      triggered_ = true;
      count(m_check_);
      deps_.logger->Trace("Batching based on check query");
    }
  }
  // The period does not set the flag, which leaves Flush to count it. Once a trigger has fired,
  // Add keeps returning true until the next flush.
  return triggered_ || PeriodPassed();
}

vt::core::Task<Result<std::optional<message::Batch>>> Batcher::Flush(vt::core::Context ctx) {
  message::Batch batch;
  if (!pending_.empty()) {
    // Has to run before the time of the last batch is reset below. An empty flush is not counted,
    // nor is a batch that another trigger already claimed.
    if (!triggered_ && PeriodPassed()) {
      if (m_period_) m_period_->Incr(1);
      deps_.logger->Trace("Batching based on period");
    }
    // Leaves the pending batch empty before the processors are awaited.
    std::swap(batch, pending_);
  }
  size_tally_ = 0;
  // Also reached with nothing pending, so an empty flush starts a new period.
  last_batch_ = deps_.clock->Now();
  triggered_ = false;
  if (batch.empty()) co_return std::optional<message::Batch>();
  if (deps_.processors.empty()) co_return std::optional<message::Batch>(std::move(batch));

  std::vector<message::Batch> in;
  in.push_back(std::move(batch));
  Result<std::vector<message::Batch>> out =
      co_await component::processor::ExecuteAll(ctx, deps_.processors, std::move(in));
  if (!out.ok()) {
    deps_.logger->Error("Batch processors resulted in error: %v, the batch has been dropped.",
                        out.error());
    co_return out.error();
  }
  // Processors may filter out every message, which is reported like an empty flush and not as an
  // error.
  if (out->empty()) co_return std::optional<message::Batch>();
  if (out->size() == 1) co_return std::optional<message::Batch>(std::move(out->front()));
  // Several results are joined in order: batches of two and three messages leave as one batch of
  // five.
  message::Batch merged;
  for (message::Batch& b : *out) {
    for (size_t i = 0; i < b.Len(); ++i) merged.Append(b.Get(static_cast<int64_t>(i)));
  }
  co_return std::optional<message::Batch>(std::move(merged));
}

vt::core::Duration Batcher::UntilNext() const {
  if (period_ <= vt::core::Duration::zero()) return vt::core::Duration(-1);
  vt::core::Duration left = last_batch_ + period_ - deps_.clock->Now();
  // An overdue period must not look like the negative value that means no period. With a period of
  // 1s and 1.2s elapsed, the remainder is -0.2s and the answer is 1 ns.
  return left <= vt::core::Duration::zero() ? vt::core::Duration(1) : left;
}

vt::core::Task<Error> Batcher::Close(vt::core::Context ctx) {
  for (const auto& p : deps_.processors) {
    Error e = co_await p->Close(ctx);
    if (e) co_return e;
  }
  co_return Error();
}

}  // namespace morva::batch::policy
