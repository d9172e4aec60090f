/*
 * Lets tests decide by name what a child processor does. A `test_script` processor stores only its
 * name and fetches the matching function from a shared, mutex-guarded table on each batch, so a
 * script can be set or replaced after the processor is built. RegisterOnce has to run first, then
 * Build turns JSON into a processor and Run drives a batch through it on the calling thread. Texts
 * and Errors flatten the result into plain values to compare. The barrier and cancel scripts are
 * ready-made functions for tests of concurrent children.
 */
#include "morva/internal/impl/pure/flow_test_util.h"

#include <map>
#include <utility>

#include "pkg/xsync/wait.h"

namespace morva::impl::pure::testing {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

std::mutex& ScriptsMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, ScriptFn>& Scripts() {
  static std::map<std::string, ScriptFn> scripts;
  return scripts;
}

class scriptProc final : public component::processor::V1 {
 public:
  explicit scriptProc(std::string name) : name_(std::move(name)) {}
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Result<Batches>> ProcessBatch(Context ctx, message::Batch batch) override {
    ScriptFn fn;
    {
      std::lock_guard lock(ScriptsMu());
      // Copied out so that the lock is released before the script is awaited; a script may
      // suspend, or run other scripted processors that need the same lock. An unknown name yields
      // an empty function, just like a script set to null, and both end in the error below.
      fn = Scripts()[name_];
    }
    if (!fn) co_return Error("no script " + name_);
    co_return co_await fn(ctx, std::move(batch));
  }

 private:
  std::string name_;
};

}  // namespace

Task<Error> Barrier::Arrive(Context ctx) {
  int now = inside_.fetch_add(1) + 1;
  int peak = peak_.load();
  // Raises the peak without losing a concurrent update. A failed exchange reloads `peak`, so with
  // `now` at 3 the loop ends once another thread has stored 4.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  // Nothing here lowers `arrived_`, so with 3 parties the third arrival opens the barrier and
  // later ones pass straight through.
  if (arrived_.fetch_add(1) + 1 >= parties_) all_.Set();
  co_return co_await vt::xsync::AwaitEvent(all_, ctx);
}

namespace {

Task<Result<Batches>> BarrierStep(std::shared_ptr<Barrier> barrier, std::string suffix, Context ctx,
                                  message::Batch b) {
  Error err = co_await barrier->Arrive(ctx);
  // Comes before the error check so that a cancelled arrival is also counted out.
  barrier->Leave();
  if (err) co_return err;
  if (!suffix.empty()) {
    b.Get(0).SetBytes(value::Bytes(component::testing::Text(b.At(0)) + suffix));
  }
  Batches out;
  out.push_back(std::move(b));
  co_return out;
}

Task<Result<Batches>> CancelStep(std::shared_ptr<std::atomic<int>> calls, int at,
                                 vt::core::CancelFunc cancel, Context ctx) {
  // Each call adds one to the shared count, and only call number `at` cancels; every call then
  // waits for its own context to end.
  if (calls->fetch_add(1) + 1 == at) cancel();
  co_return co_await vt::core::WaitDone(ctx);
}

}  // namespace

void SetBarrierScript(const std::string& name, std::shared_ptr<Barrier> barrier,
                      std::string suffix) {
  SetScript(name, [barrier, suffix](Context ctx, message::Batch b) {
    return BarrierStep(barrier, suffix, std::move(ctx), std::move(b));
  });
}

void SetCancelScript(const std::string& name, int at, vt::core::CancelFunc cancel) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  SetScript(name, [calls, at, cancel](Context ctx, message::Batch) {
    return CancelStep(calls, at, cancel, std::move(ctx));
  });
}

void SetScript(const std::string& name, ScriptFn fn) {
  std::lock_guard lock(ScriptsMu());
  Scripts()[name] = std::move(fn);
}

void RegisterOnce() {
  // Runs once per process, since a second Add of the same name is not wanted. The outcome is kept,
  // so a failed registration fails every suite that calls this, not just the first.
  static const Error registered = [] {
    (void)Env();
    VT_RETURN_IF_ERROR(RegisterPure(*bundle::GlobalEnvironment()));
    docs::ComponentSpec spec;
    spec.Name = "test_script";
    spec.Type = std::string(docs::TypeProcessor);
    // The whole configuration is one string, the name of the script.
    spec.Config = docs::FieldString("", "");
    return bundle::GlobalEnvironment()->processors->Add(
        [](const component::processor::Config& conf,
           bundle::NewManagementPtr) -> Result<component::processor::V1Ptr> {
          return component::processor::V1Ptr(
              std::make_shared<scriptProc>(std::string(conf.Plugin.str().view())));
        },
        spec);
  }();
  ASSERT_FALSE(registered) << registered.message();
}

Result<component::processor::V1Ptr> Build(const bundle::NewManagementPtr& mgr,
                                          const std::string& json) {
  VT_ASSIGN_OR_RETURN(component::processor::Config conf,
                      component::processor::FromAny(*bundle::GlobalEnvironment(), JSON(json)));
  return mgr->NewProcessor(conf);
}

Result<Batches> Run(const component::processor::V1Ptr& p, message::Batch b, Context ctx) {
  return vt::core::RunSync(p->ProcessBatch(std::move(ctx), std::move(b)));
}

std::vector<std::vector<std::string>> Texts(const Batches& bs) {
  std::vector<std::vector<std::string>> out;
  for (const message::Batch& b : bs) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < b.Len(); ++i) texts.push_back(component::testing::Text(b.At(i)));
    out.push_back(std::move(texts));
  }
  return out;
}

// One flat list across all batches, with an empty string for a message that has no flag.
std::vector<std::string> Errors(const Batches& bs) {
  std::vector<std::string> out;
  for (const message::Batch& b : bs) {
    for (size_t i = 0; i < b.Len(); ++i) out.push_back(b.At(i).ErrorGet().message());
  }
  return out;
}

}  // namespace morva::impl::pure::testing
