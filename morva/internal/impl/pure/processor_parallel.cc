/*
 * Runs a batch through child processors with one or more workers, hands it to a processor found by
 * label, or passes it straight through. On the parallel path each message gets its own slot in a
 * run shared with the workers. The caller starts the workers, feeds them slot indexes through a
 * channel, closes it and waits, and then rebuilds one batch from the slots in input order. Chain
 * failures are kept beside the slots and become flags at the end, while an ended context fails the
 * whole call. The spec functions describe the config that the constructors read.
 */
#include "morva/internal/impl/pure/processor_parallel.h"

#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::pure {

namespace {

using component::processor::BatchProcContext;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// What the workers of one call share; it outlives the call's frame through the workers' refs.
struct parallelRun {
  // Makes one slot and one error entry per message. The queue has no buffer, so an index passes
  // straight from the sender to a worker. As each index goes to one worker, workers write to
  // different entries and need no lock.
  explicit parallelRun(size_t n) : slots(n), errs(n), queue(0) {}
  std::vector<std::vector<message::Part>> slots;
  std::vector<Error> errs;
  vt::xsync::Channel<size_t> queue;
  vt::xsync::WaitGroup done;
};

// Runs the children over the message at index; a chain that fails outright keeps it as it came,
// with the error for flagging.
Task<void> processIndex(parallelRun& run, const Context& ctx, const Children& children,
                        size_t index) {
  // The slot is copied into the batch, not moved, so after a failure it still holds the message as
  // it came.
  Batches in;
  in.emplace_back(run.slots[index]);
  Result<Batches> out = co_await component::processor::ExecuteAll(ctx, children, std::move(in));
  if (!out.ok()) {
    run.errs[index] = out.error();
    co_return;
  }
  // Children may split or drop a message, so the slot can end up with several parts or with none.
  run.slots[index] = Flatten(*out);
}

// Takes indexes until the hand-over closes or the context ends. A child chain that fails
// outright leaves the message as it came, with the error kept for flagging after the wait; the
// worker goes on with the next index, so every message is either processed or flagged.
Task<void> parallelWorker(std::shared_ptr<parallelRun> run, Context ctx, Children children) {
  co_await StartApart();
  for (;;) {
    vt::xsync::Received<size_t> got = co_await run->queue.Receive(ctx);
    if (!got.ok()) break;
    co_await processIndex(*run, ctx, children, got.value());
  }
  // Both ways out of the loop lead here; a worker that left without this would keep the caller
  // waiting.
  run->done.Done();
}

// Holds just the children and the cap. What changes during a call lives in that call's own
// parallelRun.
class parallelProc final : public ChildrenProc {
 public:
  parallelProc(Children children, int64_t cap) : ChildrenProc(std::move(children)), cap_(cap) {}

  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch batch) override {
    const size_t n = batch.Len();
    auto run = std::make_shared<parallelRun>(n);
    for (size_t i = 0; i < n; ++i) run->slots[i].push_back(batch.At(i));
    size_t workers = n;
    // With 5 messages, a cap of 3 gives 3 workers, while a cap of 8, of 0 or below 0 gives 5. The
    // cast comes after the sign test, so a negative cap is never turned into a huge unsigned
    // number.
    if (cap_ > 0 && static_cast<size_t>(cap_) < n) workers = static_cast<size_t>(cap_);
    const Context rctx = ctx.Context();
    if (workers <= 1) {
      // One worker would take the messages one after another, in order: this call does so
      // itself, without a task, a hand-over or a move to another thread.
      co_await runInOrder(*run, rctx);
    } else {
      // The full count is added before any worker starts; otherwise a quick worker could bring it
      // back to zero while others had yet to begin.
      run->done.Add(static_cast<int64_t>(workers));
      // Each worker takes its own copies of the run pointer, context and children, since its frame
      // may last a little longer than this one.
      for (size_t w = 0; w < workers; ++w) vt::core::Spawn(parallelWorker(run, rctx, children_));
      // Workers leave only when the hand-over closes or the context ends, and then this send
      // fails too: the loop never waits on a queue nobody reads.
      for (size_t i = 0; i < n; ++i) {
        size_t index = i;
        Error err = co_await run->queue.Send(rctx, std::move(index));
        if (err) break;
      }
      // Closing tells the workers that no index is left, so they stop receiving and the wait can
      // end. The slots are read after that wait because workers may write to them until then.
      run->queue.Close();
      Error waited = co_await run->done.Wait();
      (void)waited;
    }
    // When the context ends early, some slots may hold messages no child has seen, with no error
    // to mark them. The call therefore returns the context's error instead of a partly processed
    // batch.
    if (rctx.IsDone()) co_return rctx.Err();
    std::vector<message::Part> out;
    for (size_t i = 0; i < n; ++i) {
      // Flagging comes before the parts are moved out. If message 0 was split in two and the chain
      // of message 1 failed, the output is both parts of 0, then the original message 1 with its
      // flag, then message 2.
      if (run->errs[i]) {
        for (message::Part& p : run->slots[i]) {
          ctx.OnError(run->errs[i], static_cast<int64_t>(i), &p);
        }
      }
      for (message::Part& p : run->slots[i]) out.push_back(std::move(p));
    }
    // The result is one batch, even when the input was empty or the children dropped all the
    // messages.
    Batches res;
    res.emplace_back(std::move(out));
    co_return res;
  }

 private:
  // What a single worker does, until the context ends.
  Task<void> runInOrder(parallelRun& run, const Context& ctx) const {
    for (size_t i = 0; i < run.slots.size() && !ctx.IsDone(); ++i) {
      co_await processIndex(run, ctx, children_, i);
    }
  }

  int64_t cap_;
};

// Finds the resource by its label for each batch and keeps no pointer to it. Close leaves the
// resource itself open.
class resourceProcessor final : public component::processor::V1 {
 public:
  resourceProcessor(bundle::NewManagementPtr mgr, std::string name)
      : mgr_(std::move(mgr)), name_(std::move(name)), log_(mgr_->Logger()) {}

  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<Batches>> ProcessBatch(Context ctx, message::Batch batch) override {
    // The access callback can return nothing but an Error, so the batches travel back through this
    // shared result.
    auto res = std::make_shared<Result<Batches>>(Batches());
    bundle::ProcessorAccessFn fn = [res, ctx, batch](component::processor::V1& p) {
      return runResource(&p, ctx, batch, res);
    };
    // An error here means the resource could not be reached. A failure of the resource's own
    // processing sits in the shared result and is returned below without this log line.
    Error err = co_await mgr_->AccessProcessor(ctx, name_, std::move(fn));
    if (err) {
      log_->Error("Failed to obtain processor resource '%v': %v", name_, err);
      co_return err;
    }
    co_return std::move(*res);
  }

 private:
  // The arguments are taken by value so that the coroutine's frame owns them and does not depend
  // on the lambda that started it.
  static Task<Error> runResource(component::processor::V1* p, Context ctx, message::Batch batch,
                                 std::shared_ptr<Result<Batches>> res) {
    *res = co_await p->ProcessBatch(std::move(ctx), std::move(batch));
    co_return Error();
  }

  bundle::NewManagementPtr mgr_;
  std::string name_;
  log::ModularPtr log_;
};

class noopProcessor final : public component::processor::V1 {
 public:
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context, message::Batch batch) override {
    Batches out;
    out.push_back(std::move(batch));
    co_return out;
  }
};

}  // namespace

docs::ComponentSpec ParallelProcessorSpec() {
  docs::ComponentSpec s = FlowSpec(
      "parallel", "Composition",
      "A processor that applies a list of child processors to messages of a batch as though "
      "they were each a batch of one message (similar to the `for_each` processor), but where "
      "each message is processed in parallel.",
      "The field `cap`, if greater than zero, caps the maximum number of parallel processing "
      "threads.\n\nThe functionality of this processor depends on being applied across messages "
      "that are batched. You can find out more about batching in the batching documentation.");
  // The default cap of 0 means one worker per message.
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldInt("cap", "The maximum number of messages to have processing at a given time.")
          .HasDefault(value::Value::Int(0)),
      docs::FieldProcessor("processors", "A list of child processors to apply.").Array(),
  });
  return s;
}

docs::ComponentSpec ResourceProcessorSpec() {
  docs::ComponentSpec s = FlowSpec(
      "resource", "Utility",
      "Resource is a processor type that runs a processor resource identified by its label.",
      "This processor allows you to reference the same configured processor resource in "
      "multiple places, and can also tidy up large nested configs. For example, the config:\n\n"
      "```yaml\npipeline:\n  processors:\n    - mapping: |\n        root.message = this\n        "
      "root.meta.link_count = this.links.length()\n        root.user.age = this.user.age.number()"
      "\n```\n\nIs equivalent to:\n\n```yaml\npipeline:\n  processors:\n    - resource: "
      "foo_proc\n\nprocessor_resources:\n  - label: foo_proc\n    mapping: |\n        "
      "root.message = this\n        root.meta.link_count = this.links.length()\n        "
      "root.user.age = this.user.age.number()\n```");
  s.Config = docs::FieldString("", "").HasDefault(value::Value::String(""));
  return s;
}

docs::ComponentSpec NoopProcessorSpec() {
  docs::ComponentSpec s =
      FlowSpec("noop", "",
               "Noop is a processor that does nothing, the message passes through unchanged. "
               "Why? Sometimes doing nothing is the braver option.",
               "");
  s.Config = docs::FieldObject("", "").HasDefault(value::Value::MakeObject());
  return s;
}

Result<component::processor::V1Ptr> NewParallelProcessor(const docs::ParsedConfig& conf,
                                                         bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(int64_t cap, conf.FieldInt({"cap"}));
  VT_ASSIGN_OR_RETURN(Children children, FieldChildren(conf, {"processors"}, mgr));
  return component::processor::NewAutoObservedBatchedProcessor(
      "parallel", std::make_shared<parallelProc>(std::move(children), cap), mgr);
}

Result<component::processor::V1Ptr> NewResourceProcessor(const docs::ParsedConfig& conf,
                                                         bundle::NewManagementPtr mgr) {
  // The config is a bare string and not an object, hence the empty path.
  VT_ASSIGN_OR_RETURN(std::string name, conf.FieldString({}));
  // An unknown label fails here, when the processor is built, and not at the first batch.
  if (!mgr->ProbeProcessor(name)) {
    return vt::core::Errorf("processor resource '%v' was not found", name);
  }
  // Returned without the observing wrapper that `parallel` gets.
  return component::processor::V1Ptr(std::make_shared<resourceProcessor>(mgr, std::move(name)));
}

Result<component::processor::V1Ptr> NewNoopProcessor(const docs::ParsedConfig&,
                                                     bundle::NewManagementPtr) {
  return component::processor::V1Ptr(std::make_shared<noopProcessor>());
}

}  // namespace morva::impl::pure
