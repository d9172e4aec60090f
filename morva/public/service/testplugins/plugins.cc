/*
 * Supplies small inputs, processors and outputs for tests and registers them under "test_" names.
 * RegisterAll pairs each config spec with a factory; the factory parses its fields and, where the
 * spec has a `record` field, looks up a shared Record by that name. Running components note reads,
 * acknowledgements, writes and closes in that Record, and a test gets the same object by calling
 * RecordFor with the same name. The lists in a Record are appended to under its `mu`. Fanout,
 * Chain and ViaResource record nothing themselves and hand their messages to other configured
 * components.
 */
#include "morva/public/service/testplugins/plugins.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/owned.h"

namespace morva::pub::service::testplugins {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// A finished, successful task for the acknowledgement lambdas below. They are plain functions that
// do their work when called and then return this. If a lambda were itself a coroutine, its
// captures would stay in the lambda object and dangle once that was destroyed before the task
// ended.
Task<Error> Done() { co_return Error(); }

// Hands out its lines one message at a time, in order, then reports the end of input. Each read is
// recorded before the message is returned, so "read:a" stands before the matching "ack:a" in the
// events.
class LinesInput final : public Input {
 public:
  LinesInput(std::vector<std::string> lines, std::shared_ptr<Record> rec, MetricCounter reads)
      : lines_(std::move(lines)), rec_(std::move(rec)), reads_(std::move(reads)) {}

  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Result<ReadResult>> Read(Context) override {
    // Also covers an empty `lines` list, where the very first read ends the input. Further calls
    // give the same answer, as `next_` stops moving.
    if (next_ >= lines_.size()) co_return ErrEndOfInput();
    Message m(lines_[next_++]);
    reads_.Incr(1);
    {
      std::lock_guard lock(rec_->mu);
      // `next_` was already advanced above, hence the minus one.
      rec_->events.push_back("read:" + lines_[next_ - 1]);
    }
    // The acknowledgement may run after this input is gone, so it holds the record itself instead
    // of `this`.
    std::shared_ptr<Record> rec = rec_;
    // The content is copied into a string of its own, so the event shows what was read even if the
    // message is changed further down the pipeline.
    AckFunc ack = [rec, line = std::string(m.AsBytes())](Context, Error err) {
      std::lock_guard lock(rec->mu);
      // A success is an empty string here, so acks has one entry per acknowledgement. For line "a"
      // failing with "refused", acks gets "refused" and events gets "ack:a:refused"; on success
      // they get "" and "ack:a".
      rec->acks.push_back(err ? err.message() : "");
      rec->events.push_back("ack:" + line + (err ? ":" + err.message() : ""));
      return Done();
    };
    ReadResult r;
    r.msg = m;
    r.ack = std::move(ack);
    co_return r;
  }

  Task<Error> Close(Context) override {
    rec_->inputCloses++;
    co_return Error();
  }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::shared_ptr<Record> rec_;
  MetricCounter reads_;
};

// Gives all its lines as a single batch, then reports the end of input. An empty list still yields
// one empty batch first. Unlike LinesInput it adds nothing to events, just one acks entry for the
// batch.
class BatchLinesInput final : public BatchInput {
 public:
  BatchLinesInput(std::vector<std::string> lines, std::shared_ptr<Record> rec)
      : lines_(std::move(lines)), rec_(std::move(rec)) {}

  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Result<BatchReadResult>> ReadBatch(Context) override {
    if (done_) co_return ErrEndOfInput();
    done_ = true;
    BatchReadResult r;
    for (const std::string& l : lines_) r.batch.emplace_back(l);
    std::shared_ptr<Record> rec = rec_;
    r.ack = [rec](Context, Error err) {
      std::lock_guard lock(rec->mu);
      std::string text = err ? err.message() : "";
      // A batch error is told apart from a plain one by its text: one with 2 indexed errors is
      // recorded as "batch:2:" plus its own text, while a plain error leaves just its message.
      if (std::optional<BatchError> b = AsBatchError(err)) {
        text = "batch:" + std::to_string(b->IndexedErrors()) + ":" + b->Text();
      }
      rec->acks.push_back(text);
      return Done();
    };
    co_return r;
  }

  Task<Error> Close(Context) override {
    rec_->inputCloses++;
    co_return Error();
  }

 private:
  std::vector<std::string> lines_;
  bool done_ = false;
  std::shared_ptr<Record> rec_;
};

// Runs its mapping on each message; a deleted message is dropped.
class MapProcessor final : public Processor {
 public:
  explicit MapProcessor(std::shared_ptr<pub::tarquish::Executor> exec) : exec_(std::move(exec)) {}

  Task<Result<MessageBatch>> Process(Context, Message m) override {
    // A mapping failure becomes the error of the whole call, whereas a deleted message comes back
    // as success without a value and turns into an empty batch.
    Result<std::optional<Message>> mapped = m.TarquishQuery(*exec_);
    if (!mapped.ok()) co_return mapped.error();
    MessageBatch out;
    if (!mapped->has_value()) co_return out;
    out.push_back(**mapped);
    co_return out;
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::shared_ptr<pub::tarquish::Executor> exec_;
};

// Changes the content to upper case byte by byte and counts its closes in the record.
class Upper final : public Processor {
 public:
  explicit Upper(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}

  Task<Result<MessageBatch>> Process(Context, Message m) override {
    std::string s(m.AsBytes());
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    m.SetBytes(std::move(s));
    MessageBatch out;
    out.push_back(m);
    co_return out;
  }

  Task<Error> Close(Context) override {
    rec_->processorCloses++;
    co_return Error();
  }

 private:
  std::shared_ptr<Record> rec_;
};

// Turns a batch of n messages into n batches of one, in the same order.
class Split final : public BatchProcessor {
 public:
  Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context, MessageBatch b) override {
    std::vector<MessageBatch> out;
    for (Message& m : b) {
      // The error is set before the message is put in its batch, so a "fail" message travels on
      // carrying "refused" instead of being dropped or failing the call.
      if (m.AsBytes() == "fail") m.SetError(Error("refused"));
      MessageBatch one;
      one.push_back(m);
      out.push_back(std::move(one));
    }
    co_return out;
  }
  Task<Error> Close(Context) override { co_return Error(); }
};

// Adds the batch's size to the record's total and passes the batch on whole, as the only one in
// the result.
class Count final : public BatchProcessor {
 public:
  explicit Count(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}

  Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context, MessageBatch b) override {
    // Must come before the move below, after which the size of `b` can't be relied on.
    rec_->counted.fetch_add(static_cast<int64_t>(b.size()));
    std::vector<MessageBatch> out;
    out.push_back(std::move(b));
    co_return out;
  }
  Task<Error> Close(Context) override {
    rec_->processorCloses++;
    co_return Error();
  }

 private:
  std::shared_ptr<Record> rec_;
};

// Regroups what it is given by its own batch policy: each flushed group's messages are
// prefixed with the group's number ("0:", "1:"...), counted across calls, and what is kept when
// a call ends is flushed with it. One task calls it at a time (an input's processors).
class Regroup final : public BatchProcessor {
 public:
  explicit Regroup(Batcher b) : b_(std::move(b)) {}

  Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context ctx, MessageBatch in) override {
    std::vector<MessageBatch> out;
    for (size_t i = 0; i < in.size(); i++) {
      bool last = i + 1 == in.size();
      // Add has to stay the left operand, so that it runs for the last message too. With a policy
      // that triggers at two messages, a call with a, b, c flushes at b (triggered) and at c
      // (last), giving "0:a", "0:b" and "1:c".
      if (!b_.Add(in[i]) && !last) continue;
      Result<MessageBatch> group = co_await b_.Flush(ctx);
      if (!group.ok()) co_return group.error();
      // An empty flush uses up no group number, so the numbers seen downstream have no gaps.
      if (group->empty()) continue;
      std::string prefix = std::to_string(groups_++) + ":";
      for (Message& m : *group) m.SetBytes(prefix + std::string(m.AsBytes()));
      out.push_back(std::move(*group));
    }
    co_return out;
  }

  Task<Error> Close(Context ctx) override { co_return co_await b_.Close(ctx); }

 private:
  Batcher b_;
  // Not reset between calls: if one call ends with group 1, the next starts at "2:".
  int groups_ = 0;
};

// Keeps the content of each message written and signals the record's first write.
class Collect final : public Output {
 public:
  explicit Collect(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}

  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Error> Write(Context, Message m) override {
    {
      std::lock_guard lock(rec_->mu);
      rec_->written.emplace_back(m.AsBytes());
    }
    // The exchange lets a single write per record set the value, even with several in flight or
    // several outputs sharing the record; a promise can't be set twice. It follows the append, so
    // whoever wakes on it finds the message in `written`.
    if (!rec_->wroteOnce.exchange(true)) rec_->firstWrite.set_value();
    co_return Error();
  }

  Task<Error> Close(Context) override {
    rec_->outputCloses++;
    co_return Error();
  }

 private:
  std::shared_ptr<Record> rec_;
};

// The batch counterpart of Collect, built on the blocking interface. It doesn't signal the first
// write.
class BlockingCollect final : public BlockingBatchOutput {
 public:
  BlockingCollect(int max_in_flight, std::shared_ptr<Record> rec)
      : BlockingBatchOutput(max_in_flight), rec_(std::move(rec)) {}

  Error ConnectBlocking(Context) override { return Error(); }

  Error WriteBatchBlocking(Context, const MessageBatch& b) override {
    // Held for the whole batch, so batches written at the same time don't interleave in `written`.
    std::lock_guard lock(rec_->mu);
    for (const Message& m : b) rec_->written.emplace_back(m.AsBytes());
    return Error();
  }

  Error CloseBlocking(Context) override {
    rec_->outputCloses++;
    return Error();
  }

 private:
  std::shared_ptr<Record> rec_;
};

// Writes each batch to its outputs one after another, in the configured order.
class Fanout final : public BatchOutput {
 public:
  explicit Fanout(std::vector<OwnedOutput> outs) : outs_(std::move(outs)) {}

  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Error> WriteBatch(Context ctx, MessageBatch b) override {
    for (const OwnedOutput& o : outs_) {
      // Each output gets its own copy, since the batch is needed again for the next one. The first
      // failure ends the write: with outputs A, B, C and B failing, A has already been given the
      // batch and C is not tried, so a retry gives it to A again.
      if (Error err = co_await o.WriteBatch(ctx, CopyBatch(b))) co_return err;
    }
    co_return Error();
  }

  Task<Error> Close(Context ctx) override {
    // A failed close doesn't stop the loop, so the remaining outputs are still closed; the first
    // error is the one returned.
    Error first;
    for (const OwnedOutput& o : outs_) {
      Error err = co_await o.Close(ctx);
      if (err && !first) first = err;
    }
    co_return first;
  }

 private:
  std::vector<OwnedOutput> outs_;
};

// Runs its configured child processors over the batch and returns whatever batches come out of the
// last step.
class Chain final : public BatchProcessor {
 public:
  explicit Chain(std::vector<OwnedProcessor> procs) : procs_(std::move(procs)) {}

  Task<Result<std::vector<MessageBatch>>> ProcessBatch(Context ctx, MessageBatch b) override {
    std::vector<MessageBatch> in;
    // ExecuteProcessors works on a list of batches, so the single batch is wrapped in a list of
    // one.
    in.push_back(std::move(b));
    co_return co_await ExecuteProcessors(ctx, procs_, std::move(in));
  }

  Task<Error> Close(Context ctx) override {
    for (const OwnedProcessor& p : procs_) {
      // Errors from closing a child are dropped on purpose, so each child gets its close and Chain
      // itself reports success.
      Error ignored = co_await p.Close(ctx);
      (void)ignored;
    }
    co_return Error();
  }

 private:
  std::vector<OwnedProcessor> procs_;
};

// A free coroutine, so that `ctx` and `m` are parameters stored in its own frame and don't depend
// on the life of the lambda that calls it. `o` is a bare pointer and must stay valid until the
// task finishes.
Task<Error> WriteTo(ResourceOutput* o, Context ctx, Message m) {
  co_return co_await o->Write(ctx, std::move(m));
}

// Writes to an output resource found by name at each write. The name isn't checked when this is
// built or connected, so trouble reaching the resource shows up as a write error. Close leaves the
// resource alone, as it isn't owned here.
class ViaResource final : public Output {
 public:
  ViaResource(Resources res, std::string name) : res_(std::move(res)), name_(std::move(name)) {}

  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Error> Write(Context ctx, Message m) override {
    // Captures copies, not references, and merely starts the coroutine in WriteTo; it is not a
    // coroutine itself.
    ResourceOutputFn fn = [ctx, m](ResourceOutput& o) { return WriteTo(&o, ctx, m); };
    co_return co_await res_.AccessOutput(ctx, name_, std::move(fn));
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  Resources res_;
  std::string name_;
};

// Holds each write until the test opens the record's gate, which lets a test act while a message
// is known to be in flight.
class Gated final : public BlockingOutput {
 public:
  explicit Gated(std::shared_ptr<Record> rec) : rec_(std::move(rec)) {}
  Error ConnectBlocking(Context) override { return Error(); }
  Error WriteBlocking(Context, const Message& m) override {
    // Signalled before the wait, the reverse of Collect: a test that wakes on it knows a write has
    // begun, but this message is not in `written` yet.
    if (!rec_->wroteOnce.exchange(true)) rec_->firstWrite.set_value();
    // The wait comes before the lock. Waiting with `mu` held would block everyone else who uses
    // the record, including a test reading it while the gate is shut.
    rec_->gateOpen.wait();
    std::lock_guard lock(rec_->mu);
    rec_->written.emplace_back(m.AsBytes());
    return Error();
  }
  Error CloseBlocking(Context) override {
    rec_->outputCloses++;
    return Error();
  }

 private:
  std::shared_ptr<Record> rec_;
};

// Refuses chosen contents, either the first time or at each attempt, and records the rest. A
// refusal leaves no trace in `written` or `events`.
class Flaky final : public Output {
 public:
  Flaky(std::shared_ptr<Record> rec, std::set<std::string> once, std::set<std::string> always)
      : rec_(std::move(rec)), once_(std::move(once)), always_(std::move(always)) {}

  Task<Error> Connect(Context) override { co_return Error(); }

  Task<Error> Write(Context, Message m) override {
    std::string content(m.AsBytes());
    std::lock_guard lock(rec_->mu);
    // `erase` returns 1 the first time and 0 afterwards, which both checks and uses up the
    // refusal. With "a" in `once_`, the first write of "a" fails with "refused a" and the second
    // is recorded. Content in both sets is always refused, and the short circuit leaves its
    // `once_` entry alone.
    if (always_.count(content) != 0 || once_.erase(content) != 0) {
      co_return Error("refused " + content);
    }
    rec_->written.push_back(content);
    rec_->events.push_back("write:" + content);
    co_return Error();
  }

  Task<Error> Close(Context) override {
    rec_->outputCloses++;
    co_return Error();
  }

 private:
  std::shared_ptr<Record> rec_;
  std::set<std::string> once_;  // under rec_->mu
  const std::set<std::string> always_;
};

// Components that don't set `record` all share the one named "default".
ConfigField RecordField() { return NewStringField("record").Default("default"); }

// Needs a spec that includes RecordField; an error in reading the field is passed on to the
// factory's caller.
Result<std::shared_ptr<Record>> RecordOf(const ParsedConfig& conf) {
  VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"record"}));
  return RecordFor(name);
}

}  // namespace

namespace {

struct Records {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Record>> byName;
};

// Created on first use, which the language makes thread-safe, and never deleted, so the table
// stays usable while other static objects are destroyed at exit.
Records& AllRecords() {
  static Records* records = new Records();
  return *records;
}

}  // namespace

// Creates the record on the first request for a name and returns the same one after that, so the
// test and the component may ask in either order.
std::shared_ptr<Record> RecordFor(const std::string& name) {
  Records& all = AllRecords();
  std::lock_guard lock(all.mu);
  // The lookup inserts an empty pointer for a new name, which the next line fills while the lock
  // is still held.
  std::shared_ptr<Record>& r = all.byName[name];
  if (!r) r = std::make_shared<Record>();
  return r;
}

void ResetRecords() {
  Records& all = AllRecords();
  std::lock_guard lock(all.mu);
  // Drops just the table's references. A component built earlier keeps writing to its old record,
  // while RecordFor now makes a new one for that name, so reset before building the components to
  // be observed.
  all.byName.clear();
}

// Stops at the first registration that fails and returns its error; those made before it are not
// undone here. The factories run later, once per component built, and return a config error
// instead of a component when a field can't be read.
Error RegisterAll(Environment& env) {
  ConfigSpec lines_spec;
  lines_spec.Summary("Reads the given lines.")
      .Field(NewStringListField("lines"))
      .Field(RecordField());
  VT_RETURN_IF_ERROR(env.RegisterInput(
      "test_lines", lines_spec,
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<Input>> {
        VT_ASSIGN_OR_RETURN(std::vector<std::string> lines, conf.FieldStringList({"lines"}));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
        // Counts successful reads alone, since Read returns at the end of input before it reaches
        // the increment.
        MetricCounter reads = res.GetMetrics().NewCounter("test_reads");
        return std::shared_ptr<Input>(
            std::make_shared<LinesInput>(std::move(lines), std::move(rec), std::move(reads)));
      }));
  VT_RETURN_IF_ERROR(env.RegisterBatchInput(
      "test_batch_lines", lines_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<BatchInput>> {
        VT_ASSIGN_OR_RETURN(std::vector<std::string> lines, conf.FieldStringList({"lines"}));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
        return std::shared_ptr<BatchInput>(
            std::make_shared<BatchLinesInput>(std::move(lines), std::move(rec)));
      }));

  ConfigSpec upper_spec;
  upper_spec.Field(RecordField());
  VT_RETURN_IF_ERROR(env.RegisterProcessor(
      "test_upper", upper_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<Processor>> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
        return std::shared_ptr<Processor>(std::make_shared<Upper>(std::move(rec)));
      }));
  ConfigSpec map_spec;
  map_spec.Field(NewTarquishField("mapping"));
  VT_RETURN_IF_ERROR(env.RegisterProcessor(
      "test_map", map_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<Processor>> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<pub::tarquish::Executor> exec,
                            FieldTarquish(conf, {"mapping"}));
        return std::shared_ptr<Processor>(std::make_shared<MapProcessor>(std::move(exec)));
      }));
  // Takes no fields, so there is no record and its closes are not counted.
  VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
      "test_split", ConfigSpec(),
      [](const ParsedConfig&, Resources) -> Result<std::shared_ptr<BatchProcessor>> {
        return std::shared_ptr<BatchProcessor>(std::make_shared<Split>());
      }));

  ConfigSpec count_spec;
  count_spec.Field(RecordField());
  VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
      "test_count", count_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
        return std::shared_ptr<BatchProcessor>(std::make_shared<Count>(std::move(rec)));
      }));

  ConfigSpec regroup_spec;
  regroup_spec.Field(NewBatchPolicyField("batching"));
  VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
      "test_regroup", regroup_spec,
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(BatchPolicy policy, FieldBatchPolicy(conf, {"batching"}));
        // The batcher is made here, so a policy that can't produce one fails the build of the
        // processor, not its first batch.
        VT_ASSIGN_OR_RETURN(Batcher b, policy.NewBatcher(res));
        return std::shared_ptr<BatchProcessor>(std::make_shared<Regroup>(std::move(b)));
      }));

  ConfigSpec out_spec;
  out_spec.Field(RecordField()).Field(NewIntField("max_in_flight").Default(int64_t{1}));
  VT_RETURN_IF_ERROR(env.RegisterOutput(
      "test_collect", out_spec,
      [](const ParsedConfig& conf, Resources res) -> Result<OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
        VT_ASSIGN_OR_RETURN(int64_t mif, conf.FieldInt({"max_in_flight"}));
        // Logged when the output is built, before any connect or write.
        res.GetLogger().Info("collect ready");
        OutputWithMaxInFlight o;
        o.output = std::make_shared<Collect>(std::move(rec));
        o.maxInFlight = static_cast<int>(mif);
        return o;
      }));
  ConfigSpec via_spec;
  via_spec.Field(NewStringField("resource"));
  VT_RETURN_IF_ERROR(env.RegisterOutput(
      "test_via_resource", via_spec,
      [](const ParsedConfig& conf, Resources res) -> Result<OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({"resource"}));
        OutputWithMaxInFlight o;
        // `res` is copied into the output, because it is needed again at each write.
        o.output = std::make_shared<ViaResource>(res, std::move(name));
        o.maxInFlight = 1;
        return o;
      }));

  ConfigSpec gated_spec;
  gated_spec.Field(RecordField());
  VT_RETURN_IF_ERROR(
      env.RegisterOutput("test_gated", gated_spec,
                         [](const ParsedConfig& conf, Resources) -> Result<OutputWithMaxInFlight> {
                           VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
                           OutputWithMaxInFlight o;
                           o.output = std::make_shared<Gated>(std::move(rec));
                           o.maxInFlight = 1;
                           return o;
                         }));

  ConfigSpec flaky_spec;
  // Both failure lists default to empty, in which case nothing is refused.
  flaky_spec.Field(RecordField())
      .Field(NewIntField("max_in_flight").Default(int64_t{1}))
      .Field(NewStringListField("fail_once").DefaultJSON("[]"))
      .Field(NewStringListField("fail_always").DefaultJSON("[]"));
  VT_RETURN_IF_ERROR(env.RegisterOutput(
      "test_flaky", flaky_spec,
      [](const ParsedConfig& conf, Resources) -> Result<OutputWithMaxInFlight> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
        VT_ASSIGN_OR_RETURN(int64_t mif, conf.FieldInt({"max_in_flight"}));
        VT_ASSIGN_OR_RETURN(std::vector<std::string> once, conf.FieldStringList({"fail_once"}));
        VT_ASSIGN_OR_RETURN(std::vector<std::string> always, conf.FieldStringList({"fail_always"}));
        OutputWithMaxInFlight o;
        o.output =
            std::make_shared<Flaky>(std::move(rec), std::set<std::string>(once.begin(), once.end()),
                                    std::set<std::string>(always.begin(), always.end()));
        o.maxInFlight = static_cast<int>(mif);
        return o;
      }));

  ConfigSpec fanout_spec;
  fanout_spec.Field(NewOutputListField("outputs"));
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "test_fanout", fanout_spec,
      [](const ParsedConfig& conf, Resources) -> Result<BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(std::vector<OwnedOutput> outs, FieldOutputList(conf, {"outputs"}));
        BatchOutputWithPolicy o;
        o.output = std::make_shared<Fanout>(std::move(outs));
        o.maxInFlight = 1;
        return o;
      }));
  ConfigSpec chain_spec;
  chain_spec.Field(NewProcessorListField("processors"));
  VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
      "test_chain", chain_spec,
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(std::vector<OwnedProcessor> procs,
                            FieldProcessorList(conf, {"processors"}));
        return std::shared_ptr<BatchProcessor>(std::make_shared<Chain>(std::move(procs)));
      }));

  ConfigSpec batch_out_spec;
  batch_out_spec.Field(RecordField())
      .Field(NewIntField("max_in_flight").Default(int64_t{2}))
      .Field(NewBatchPolicyField("batching"));
  return env.RegisterBatchOutput(
      "test_batch_collect", batch_out_spec,
      [](const ParsedConfig& conf, Resources) -> Result<BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Record> rec, RecordOf(conf));
        VT_ASSIGN_OR_RETURN(int64_t mif, conf.FieldInt({"max_in_flight"}));
        BatchOutputWithPolicy o;
        VT_ASSIGN_OR_RETURN(o.policy, FieldBatchPolicy(conf, {"batching"}));
        // The same limit goes to the blocking base class and to the registration below; keep the
        // two equal when changing either.
        o.output = std::make_shared<BlockingCollect>(static_cast<int>(mif), std::move(rec));
        o.maxInFlight = static_cast<int>(mif);
        return o;
      });
}

}  // namespace morva::pub::service::testplugins
