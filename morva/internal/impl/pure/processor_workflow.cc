/*
 * Runs named branches over a batch in tiers, side by side within a tier and one tier after
 * another. ProcessBatch locks the branch set, works out from each message's stored metadata what
 * to skip, then gives every branch of a tier its own copies of the messages. Results are overlaid
 * on the batch once the whole tier has finished, so the next tier's copies contain them. A
 * resultTracker per message collects the outcomes, and at the end they become either a metadata
 * object in the message or an error flag on it.
 */
#include "morva/internal/impl/pure/processor_workflow.h"

#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::pure {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;
using value::Value;

// Which branches succeeded, were skipped or failed for one message; the branch tasks of a tier
// report concurrently.
class resultTracker {
 public:
  // Each branch starts as succeeded and is moved out when a skip or failure is reported, so
  // success needs no call of its own.
  explicit resultTracker(const std::vector<std::string>& all)
      : succeeded_(all.begin(), all.end()) {}

  // Does not look at failed_, so for one branch it has to be called before Failed; the other way
  // round the name would end up in both groups.
  void Skipped(const std::string& name) {
    std::lock_guard lock(mu_);
    succeeded_.erase(name);
    skipped_.insert(name);
  }
  // Failure overrides an earlier skip or success. A second failure of the same branch replaces the
  // first text.
  void Failed(const std::string& name, std::string text) {
    std::lock_guard lock(mu_);
    succeeded_.erase(name);
    skipped_.erase(name);
    failed_[name] = std::move(text);
  }
  // The failed branch names, sorted.
  std::vector<std::string> FailedNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, text] : failed_) out.push_back(name);
    return out;
  }
  // Builds the record, leaving out empty groups. With branches a, b and c, where b was skipped and
  // c failed with "x", it gives {"succeeded":["a"],"skipped":["b"],"failed":{"c":"x"}}. Names come
  // out sorted because the sets are ordered.
  Value ToObject() {
    std::lock_guard lock(mu_);
    value::Object obj;
    auto names = [](const std::set<std::string>& s) {
      value::Array a;
      for (const std::string& n : s) a.push_back(Value::String(n));
      return Value::MakeArray(std::move(a));
    };
    if (!succeeded_.empty()) obj.insert_or_assign(value::Bytes("succeeded"), names(succeeded_));
    if (!skipped_.empty()) obj.insert_or_assign(value::Bytes("skipped"), names(skipped_));
    if (!failed_.empty()) {
      value::Object f;
      for (const auto& [name, text] : failed_)
        f.insert_or_assign(value::Bytes(name), Value::String(text));
      obj.insert_or_assign(value::Bytes("failed"), Value::MakeObject(std::move(f)));
    }
    return Value::MakeObject(std::move(obj));
  }

 private:
  std::mutex mu_;
  std::set<std::string> succeeded_;
  std::set<std::string> skipped_;
  std::map<std::string, std::string> failed_;
};

// Follows path through objects by key and arrays by decimal index, and gives nullptr where a step
// cannot be taken. In {"a":[5,6]} the path a, 1 leads to 6. An empty path gives the document
// itself. The pointer leads into doc, so it is good only while doc lives and is not changed.
const Value* Lookup(const Value& doc, const std::vector<std::string>& path) {
  const Value* cur = &doc;
  for (const std::string& seg : path) {
    if (cur->is(value::Kind::kObject)) {
      cur = cur->Find(seg);
      if (cur == nullptr) return nullptr;
    } else if (cur->is(value::Kind::kArray)) {
      char* end = nullptr;
      unsigned long idx = std::strtoul(seg.c_str(), &end, 10);
      if (seg.empty() || *end != '\0' || idx >= cur->array().size()) return nullptr;
      cur = &cur->array()[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// Sets v at path, creating objects on the way (a null document becomes one). False where a
// segment meets a value that is neither object nor array, or an array index out of range:
// nothing is written then.
bool SetAt(Value& doc, const std::vector<std::string>& path, Value v) {
  Value* cur = &doc;
  for (size_t i = 0; i < path.size(); ++i) {
    // Also turns the null that the previous step inserted for a missing key into an object. For {}
    // and the path meta, workflow, the first step adds meta as null, and the second makes it an
    // object and adds workflow.
    if (cur->is_null()) *cur = Value::MakeObject();
    const std::string& seg = path[i];
    if (cur->is(value::Kind::kObject)) {
      value::Object& obj = cur->mutable_object();
      auto it = obj.find(std::string_view(seg));
      if (it == obj.end()) it = obj.insert_or_assign(value::Bytes(seg), Value()).first;
      cur = &it->second;
    } else if (cur->is(value::Kind::kArray)) {
      char* end = nullptr;
      unsigned long idx = std::strtoul(seg.c_str(), &end, 10);
      value::Array& arr = cur->mutable_array();
      // An array is never extended: the index must name an element that exists.
      if (seg.empty() || *end != '\0' || idx >= arr.size()) return false;
      cur = &arr[idx];
    } else {
      return false;
    }
  }
  *cur = std::move(v);
  return true;
}

// Holds one branch's result on its way from the branch task to ProcessBatch. Each task writes its
// own slot in a vector whose size is fixed beforehand, so the slots need no lock.
struct tierSlot {
  BranchResult res;
};

// Implements the batch interface directly and therefore does its own metrics, spans and error
// logging in ProcessBatch. An empty metaPath_ switches off both the reading and the writing of
// metadata, and failures then flag the message.
class Workflow final : public component::processor::V1 {
 public:
  Workflow(bundle::NewManagementPtr mgr, std::shared_ptr<workflowBranchMap> children,
           std::vector<std::string> meta_path)
      : log_(mgr->Logger()),
        tracer_(mgr->Tracer()),
        children_(std::move(children)),
        metaPath_(std::move(meta_path)),
        m_(mgr->Metrics()) {
    // Taken once at construction; skipFromMeta uses this set to turn an `apply` list into skips
    // and to ignore names that are not branches here.
    std::vector<std::string> names = children_->Names();
    allStages_.insert(names.begin(), names.end());
  }

  Task<Error> Close(Context ctx) override { co_return co_await children_->Close(std::move(ctx)); }

  // Gives back one batch with the same messages in the same order. Branch failures are recorded on
  // the messages and do not fail the call; an ended context does, with its error.
  Task<Result<Batches>> ProcessBatch(Context ctx, message::Batch batch) override {
    const size_t n = batch.Len();
    m_.received->Incr(static_cast<int64_t>(n));
    m_.batchReceived->Incr(1);
    const auto start = std::chrono::steady_clock::now();
    Batches out;
    Result<lockedBranches> locked = co_await children_->Lock();
    // Without the branches nothing can run, so each message is marked with the error and the batch
    // is still passed on and counted as sent.
    if (!locked.ok()) {
      m_.error->Incr(1);
      log_->Error("Failed to establish workflow: %v\n", locked.error());
      for (size_t i = 0; i < n; ++i) batch.Get(static_cast<int64_t>(i)).ErrorSet(locked.error());
      m_.sent->Incr(static_cast<int64_t>(n));
      m_.batchSent->Incr(1);
      out.push_back(std::move(batch));
      co_return out;
    }
    // Held until this frame ends, whichever way it ends.
    std::unique_ptr<branchLease> lease = std::move(locked->lease);

    // Worked out once, before the first tier, so a branch that changes the metadata object during
    // this run has no effect on what later tiers skip.
    auto skips = std::make_shared<std::vector<std::set<std::string>>>(n);
    for (size_t i = 0; i < n; ++i) {
      // Parsed once here, so that the branches of a tier share the document instead of each
      // parsing it at the same time.
      (void)batch.At(i).AsStructured();
      (*skips)[i] = skipFromMeta(batch.At(i));
    }
    // The child spans sit on a separate batch. Its contexts are given to the branch copies below,
    // while `batch` itself goes on downstream without them.
    std::pair<message::Batch, std::vector<tracing::Span>> spanned =
        tracing::WithChildSpans(tracer_, "workflow", batch);

    std::vector<std::string> every;
    for (const auto& tier : locked->tiers) every.insert(every.end(), tier.begin(), tier.end());
    // Held by pointer because a tracker contains a mutex and cannot be moved into a vector. The
    // outer shared_ptr, like the one for skips, gives each branch task its own hold on the data.
    auto trackers = std::make_shared<std::vector<std::unique_ptr<resultTracker>>>();
    for (size_t i = 0; i < n; ++i) trackers->push_back(std::make_unique<resultTracker>(every));

    for (const std::vector<std::string>& tier : locked->tiers) {
      auto slots = std::make_shared<std::vector<tierSlot>>(tier.size());
      auto wg = std::make_shared<vt::xsync::WaitGroup>();
      // The full count is added before the first task starts, so the group cannot reach zero while
      // branches are still to be launched.
      wg->Add(static_cast<int64_t>(tier.size()));
      for (size_t j = 0; j < tier.size(); ++j) {
        // Copies of the current messages, made here before the task starts.
        std::vector<message::Part> copies;
        copies.reserve(n);
        // The copies are taken from `batch` anew for each tier, which is how a branch sees what
        // earlier tiers wrote. Branches of the same tier do not see each other's results.
        for (size_t i = 0; i < n; ++i) {
          copies.push_back(batch.At(i).ShallowCopy().WithContext(spanned.first.At(i).GetContext()));
        }
        // The last branch of the tier runs on this task while the others run beside it.
        const bool last = j + 1 == tier.size();
        // Each name in a tier must have an entry in locked->branches, since at() throws on a
        // missing key.
        Task<void> run = runBranch(locked->branches.at(tier[j]), tier[j], ctx, std::move(copies),
                                   skips, trackers, slots, j, wg, !last);
        // A tier with one branch spawns nothing. With three, the first two are spawned and the
        // third is awaited here, so it has to come last or it would hold up the launch of the
        // others.
        if (last) {
          co_await std::move(run);
        } else {
          vt::core::Spawn(std::move(run));
        }
      }
      // Waits for the whole tier whatever the state of ctx, so no branch of it is still at work
      // when this frame ends and the lease is given back. The slots may be read only after this
      // point.
      Error waited = co_await wg->Wait();
      (void)waited;
      // Tested before the overlay, so a tier during which the context ended writes nothing into
      // the batch.
      if (ctx.IsDone()) co_return ctx.Err();
      // The overlays run one by one on this task in the order of the tier, so writes to `batch`
      // need no lock.
      for (size_t j = 0; j < tier.size(); ++j) {
        const std::string& name = tier[j];
        BranchResult& res = (*slots)[j].res;
        Error err = res.err;
        Result<std::vector<branchMapError>> overlaid = std::vector<branchMapError>();
        // res.err stands for the branch as a whole. Errors of single messages were already
        // reported to the trackers by runBranch, and the overlay can add more of them below.
        if (!err) {
          overlaid = locked->branches.at(name)->overlayResult(batch, res.results);
          if (!overlaid.ok()) err = overlaid.error();
        }
        if (err) {
          m_.error->Incr(1);
          log_->Error("Failed to perform enrichment '%v': %v\n", name, err);
          // A failure of the whole branch is recorded on every message of the batch, and the loop
          // goes on, so the other branches of the tier and the later tiers still take effect.
          for (auto& t : *trackers) t->Failed(name, err.message());
          continue;
        }
        for (const branchMapError& e : *overlaid)
          (*trackers)[e.index]->Failed(name, e.err.message());
      }
    }

    // Outcomes are written after the last tier, when the trackers are complete and no branch can
    // see or overwrite this run's record.
    for (size_t i = 0; i < n; ++i) {
      message::Part part = batch.Get(static_cast<int64_t>(i));
      resultTracker& t = *(*trackers)[i];
      if (metaPath_.empty()) {
        flagFailures(part, t);
        continue;
      }
      writeRecord(part, t);
    }
    tracing::FinishSpans(spanned.first);
    m_.sent->Incr(static_cast<int64_t>(n));
    m_.batchSent->Incr(1);
    m_.latency->Timing(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
    out.push_back(std::move(batch));
    co_return out;
  }

 private:
  // Runs one branch over its copies and reports to the trackers and to slot j. It is static and
  // takes its arguments by value, so a spawned task owns what it needs and does not touch the
  // Workflow object. Wherever it runs it must reach wg->Done(), or ProcessBatch would wait
  // forever.
  static Task<void> runBranch(std::shared_ptr<Branch> b, std::string name, Context ctx,
                              std::vector<message::Part> copies,
                              std::shared_ptr<std::vector<std::set<std::string>>> skips,
                              std::shared_ptr<std::vector<std::unique_ptr<resultTracker>>> trackers,
                              std::shared_ptr<std::vector<tierSlot>> slots, size_t j,
                              std::shared_ptr<vt::xsync::WaitGroup> wg, bool apart) {
    if (apart) co_await StartApart();
    const size_t n = copies.size();
    AlignedParts requests(n);
    std::vector<message::Part> refs;
    refs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // The reference copy is taken before the error is cleared, so clearing applies to the
      // request and not to the message handed over for reference.
      refs.push_back(copies[i].ShallowCopy());
      copies[i].ErrorSet(Error());
      // A skipped message leaves its place empty rather than being taken out, so index i means the
      // same message in requests, results and trackers.
      if ((*skips)[i].count(name) == 0) requests[i] = copies[i];
    }
    BranchResult res =
        co_await b->createResult(ctx, std::move(requests), message::Batch(std::move(refs)));
    // An empty result counts as skipped, whatever the reason it is empty. This loop has to run
    // before the one over res.errs, so that a message with an error and no result ends up as
    // failed and not as skipped.
    for (size_t k = 0; k < res.results.size(); ++k) {
      if (!res.results[k]) (*trackers)[k]->Skipped(name);
    }
    for (const branchMapError& e : res.errs) (*trackers)[e.index]->Failed(name, e.err.message());
    (*slots)[j].res = std::move(res);
    // Comes last, after the slot is filled, because it lets ProcessBatch go on and read the slot.
    wg->Done();
  }

  // Gives the branches one message should not run. With branches a, b and c, `apply` [a, b] and
  // `succeeded` [a], the set starts as {c} and becomes {a, c}, so only b runs. Without a meta
  // path, or when the message does not parse, nothing is skipped. The `failed` group is not read,
  // so it does not keep a branch from running again.
  std::set<std::string> skipFromMeta(const message::Part& part) const {
    std::set<std::string> skip;
    if (metaPath_.empty()) return skip;
    Result<const Value*> doc = part.AsStructured();
    if (!doc.ok()) return skip;
    auto at = [&](const char* key) {
      std::vector<std::string> p = metaPath_;
      p.push_back(key);
      return Lookup(**doc, p);
    };
    const Value* apply = at("apply");
    // An empty `apply` list is treated like a missing one. A list that names no known branch skips
    // them all, since nothing is erased from the full set.
    if (apply != nullptr && apply->is(value::Kind::kArray) && !apply->array().empty()) {
      skip = allStages_;
      for (const Value& v : apply->array()) {
        if (v.is(value::Kind::kString)) skip.erase(std::string(v.str().view()));
      }
    }
    for (const char* key : {"succeeded", "skipped"}) {
      const Value* list = at(key);
      if (list == nullptr || !list->is(value::Kind::kArray)) continue;
      for (const Value& v : list->array()) {
        if (!v.is(value::Kind::kString)) continue;
        std::string name(v.str().view());
        // Names that are not branches of this workflow, such as those left by another one, are
        // dropped.
        if (allStages_.count(name) > 0) skip.insert(name);
      }
    }
    return skip;
  }

  // "workflow branches failed: [a b]" on a message with failed branches.
  static void flagFailures(message::Part& part, resultTracker& t) {
    std::vector<std::string> failed = t.FailedNames();
    // With no failed branch the message is left as it is, including an error it already carried.
    if (failed.empty()) return;
    std::string list = "[";
    for (size_t k = 0; k < failed.size(); ++k) list += (k ? " " : "") + failed[k];
    part.ErrorSet(vt::core::Errorf("workflow branches failed: %v", list + "]"));
  }

  // Stores the tracker's record at metaPath_ in the message. A message that cannot be read as a
  // document gets the parse error as its flag, since it has no place for a record.
  void writeRecord(message::Part& part, resultTracker& t) {
    Result<Value*> doc = part.AsStructuredMut();
    if (!doc.ok()) {
      m_.error->Incr(1);
      log_->Error("Failed to parse message for meta update: %v\n", doc.error());
      part.ErrorSet(doc.error());
      return;
    }
    Value record = t.ToObject();
    const Value* prev = Lookup(**doc, metaPath_);
    // The old object is copied in whole, so a message that passes through several times holds a
    // chain of `previous` objects. An `apply` list moves there too and no longer stands at the
    // path where skipFromMeta looks for it.
    if (prev != nullptr && !prev->is_null()) {
      record.mutable_object().insert_or_assign(value::Bytes("previous"), *prev);
    }
    // Works on a copy, so if the path cannot be reached the message keeps its document unchanged.
    Value updated = **doc;
    if (!SetAt(updated, metaPath_, std::move(record))) {
      // The record has nowhere to go (the document is a string or a number): failures would be
      // lost, so they flag the message instead.
      flagFailures(part, t);
      return;
    }
    part.SetStructuredMut(std::move(updated));
  }

  log::ModularPtr log_;
  tracing::ProviderPtr tracer_;
  std::shared_ptr<workflowBranchMap> children_;
  std::set<std::string> allStages_;
  std::vector<std::string> metaPath_;
  ProcessorMetrics m_;
};

}  // namespace

docs::ComponentSpec WorkflowProcessorSpec() {
  docs::ComponentSpec s = FlowSpec("workflow", "Composition", "", "");
  s.Summary =
      "Executes a topology of `branch` processors, performing them in parallel where possible.";
  s.Description =
      "## Why Use a Workflow\n\n### Performance\n\nMost of the time the best way to compose "
      "processors is also the simplest, just configure them in series. This is because "
      "processors are often CPU bound, low-latency, and you can gain vertical scaling by "
      "increasing the number of processor pipeline threads. However, some processors such as "
      "`http`, `aws_lambda` or `cache` interact with external services and therefore spend most "
      "of their time waiting for a response. These processors tend to be high-latency and low "
      "CPU activity, which causes messages to process slowly.\n\nWhen a processing pipeline "
      "contains multiple network processors that aren't dependent on each other we can benefit "
      "from performing these processors in parallel for each individual message, reducing the "
      "overall message processing latency.\n\n### Simplifying Processing\n\nA workflow is often "
      "expressed as a DAG of processing stages, where each stage can result in N possible next "
      "stages, until finally the flow ends at an exit node. For example, a tier of A, then B "
      "and C, then E, then D and F. The order can be given by hand with `order`, or resolved "
      "automatically from the fields each branch reads and writes.\n\n## Structured Metadata\n\n"
      "When the field `meta_path` is non-empty the workflow processor creates an object "
      "describing which workflows were successful, skipped or failed for each message and "
      "stores the object within the message at the end. The object is of the form: "
      "{\"succeeded\":[\"foo\"],\"skipped\":[\"bar\"],\"failed\":{\"baz\":\"the error\"}}. If a "
      "message already has a meta object at the given path when it is processed then the object "
      "is used in order to determine which branches have already been performed on the message "
      "(or skipped) and can therefore be skipped on this run; the previous object is kept under "
      "`previous`. An `apply` list in the object restricts the run to the branches it names. "
      "With `meta_path` empty failed messages carry an error flag instead.\n\n## Resources\n\n"
      "Branches can be processor resources of the `branch` type, named in `order` or in "
      "`branch_resources`; a batch fails when such a resource has been removed or is not a "
      "branch.";
  // `order`, `branch_resources` and `branches` default to empty values, while `meta_path` has a
  // real default, so metadata is written unless the field is set to an empty string.
  s.Config = docs::FieldObject("", "").WithChildren({
      docs::FieldString("meta_path",
                        "A dot path indicating where to store and reference structured metadata "
                        "about the workflow execution.")
          .HasDefault(Value::String("meta.workflow")),
      docs::FieldString("order",
                        "An explicit declaration of branch ordered tiers, which describes the "
                        "order in which parallel tiers of branches should be executed. Branches "
                        "should be identified by the name as they are configured in the field "
                        "`branches`. It's also possible to specify branch processors configured "
                        "as a resource.")
          .ArrayOfArrays()
          .HasDefault(Value::MakeArray()),
      docs::FieldString("branch_resources",
                        "An optional list of `branch` processor names that are configured as "
                        "resources. These resources will be included in the workflow with any "
                        "branches configured inline within the `branches` field.")
          .Array()
          .Advanced()
          .AtVersion("1.0.0")
          .HasDefault(Value::MakeArray()),
      docs::FieldObject("branches",
                        "An object of named `branch` processors that make up the workflow. The "
                        "order and parallelism in which branches are executed can either be made "
                        "explicit with the field `order`, or if omitted an attempt is made to "
                        "automatically resolve an ordering based on the mappings of each branch.")
          .Map()
          .WithChildren(BranchFields())
          .HasDefault(Value::MakeObject()),
  });
  return s;
}

Result<component::processor::V1Ptr> NewWorkflowProcessor(const docs::ParsedConfig& conf,
                                                         bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string meta_path, conf.FieldString({"meta_path"}));
  std::vector<std::string> segs;
  // "meta.workflow" becomes the two segments meta and workflow. For an empty path the split is not
  // called, so segs stays empty, which is the state the Workflow methods test for.
  if (!meta_path.empty()) segs = tarquish::query::DotPathToSlice(meta_path);
  // Errors in the branch settings come back from here, before a Workflow object exists. The map is
  // shared with the processor, which closes it in Close.
  VT_ASSIGN_OR_RETURN(std::shared_ptr<workflowBranchMap> m, newWorkflowBranchMap(conf, mgr));
  return component::processor::V1Ptr(
      std::make_shared<Workflow>(mgr, std::move(m), std::move(segs)));
}

}  // namespace morva::impl::pure
