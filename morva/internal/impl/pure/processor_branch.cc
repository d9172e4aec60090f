/*
 * Runs copies of a batch's messages through child processors and folds the results back into the
 * originals. ProcessBatch drives the two halves in order: createResult maps requests, executes the
 * children and lines the results up by position, then overlayResult maps each result onto its
 * origin message. Positions tie the halves together, so a request that was skipped or failed
 * leaves a vacant slot and not a shorter list. A failure of one message is kept as an index and an
 * error, while a failure of the children or of the alignment applies to the whole batch. The
 * target lists at the end report which paths the two mappings read and write.
 */
#include "morva/internal/impl/pure/processor_branch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/message/sort_group.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

// The single %v takes the error from alignBranchResult, which supplies the two message counts.
constexpr const char* kAlignAdvice =
    "Failed to align branch result: %v. Avoid using filters or archive/unarchive processors "
    "within your branch, or anything that increases or reduces the number of messages. These "
    "processors should instead be applied before or after the branch processor.\n";

// Results a child kept the request tags on are put back by tag, so a child that reorders them
// still enriches the right messages; any result without a tag (or a tag seen twice) leaves the
// order as it came.
std::vector<message::Part> ByTag(const message::SortGroup& group,
                                 std::vector<message::Part> results) {
  std::vector<std::optional<message::Part>> placed(results.size());
  // The parts are copied into their slots, not moved, because a bad tag found halfway returns
  // results as it came, and that list must still be whole.
  for (message::Part& p : results) {
    int64_t idx = group.GetIndex(p);
    // Rejecting repeated and out-of-range tags is what makes the dereference below valid: as many
    // distinct indexes as there are slots fill each slot. Results tagged 2, 0, 1 land in slots 2,
    // 0, 1 and come out in request order; tags 0, 0, 1 stop at the second 0.
    if (idx < 0 || static_cast<size_t>(idx) >= placed.size() || placed[idx]) return results;
    placed[idx] = p;
  }
  std::vector<message::Part> out;
  out.reserve(placed.size());
  for (std::optional<message::Part>& p : placed) out.push_back(std::move(*p));
  return out;
}

// A value target with segments doc and id becomes {"path", "doc", "id"}. Whatever is not metadata
// gets the "path" prefix, so targetsUsed filters the target types before it calls this.
BranchPath ToPath(const tarquish::query::TargetPath& t) {
  BranchPath p;
  p.push_back(t.Type == tarquish::query::TargetType::TargetMetadata ? "metadata" : "path");
  for (const std::string& s : t.Path) p.push_back(s);
  return p;
}

}  // namespace

// Walks the results with one cursor over the skipped positions, which is why these are sorted
// first; they must be distinct and below n. With n = 4, skipped {1, 2} and two results, the first
// goes to slot 0, then the cursor passes 1 and 2 and the second goes to slot 3.
Result<AlignedParts> alignBranchResult(size_t n, std::vector<size_t> skipped,
                                       const std::vector<message::Part>& results) {
  std::sort(skipped.begin(), skipped.end());
  // This equality also keeps the writes below in range: j + s can reach at most n - 1 when the two
  // counts add up to n.
  if (skipped.size() + results.size() != n) {
    return vt::core::Errorf(
        "message count from branch processors does not match request, started with %v messages, "
        "finished with %v",
        n, results.size() + skipped.size());
  }
  AlignedParts out(n);
  size_t s = 0;
  for (size_t j = 0; j < results.size(); ++j) {
    while (s < skipped.size() && j + s == skipped[s]) ++s;
    out[j + s] = results[j];
  }
  return out;
}

// Either mapping may be null. A null request map sends the messages to the children as they are,
// and a null result map leaves the origin messages untouched.
Branch::Branch(bundle::NewManagementPtr mgr, tarquish::mapping::ExecutorPtr request_map,
               tarquish::mapping::ExecutorPtr result_map, Children children)
    : log_(mgr->Logger()),
      tracer_(mgr->Tracer()),
      requestMap_(std::move(request_map)),
      resultMap_(std::move(result_map)),
      children_(std::move(children)),
      m_(mgr->Metrics()) {}

Task<Error> Branch::Close(Context ctx) {
  co_return co_await CloseChildren(std::move(ctx), children_);
}

// Failures end up as error flags on the messages, so the returned Result holds the batch in every
// case.
Task<Result<Batches>> Branch::ProcessBatch(Context ctx, message::Batch batch) {
  const size_t n = batch.Len();
  m_.received->Incr(static_cast<int64_t>(n));
  m_.batchReceived->Incr(1);
  const auto start = std::chrono::steady_clock::now();
  // The requests are taken from a shallow copy that carries the child spans, while batch itself
  // stays behind as the mapping reference and as the target of the overlay.
  std::pair<message::Batch, std::vector<tracing::Span>> spanned =
      tracing::WithChildSpans(tracer_, "branch", batch.ShallowCopy());
  AlignedParts requests(n);
  for (size_t i = 0; i < n; ++i) {
    message::Part req = spanned.first.At(i);
    // An error flag the message already had is cleared on the request; otherwise createResult
    // would read it after the children ran and report it as their failure.
    req.ErrorSet(Error());
    requests[i] = std::move(req);
  }
  BranchResult res = co_await createResult(ctx, std::move(requests), batch);
  // The spans are finished before the outcome is examined, so the early returns below leave none
  // of them open.
  for (const tracing::Span& s : spanned.second) s.Finish();
  Batches out;
  if (res.err) {
    // The batch-wide error goes on first and the errors of single messages then replace it where
    // there is one. If request mapping failed for message 1 of 3 and the children then failed too,
    // messages 0 and 2 carry the children's error and message 1 keeps its mapping error.
    for (size_t i = 0; i < n; ++i) batch.Get(static_cast<int64_t>(i)).ErrorSet(res.err);
    for (const branchMapError& e : res.errs)
      batch.Get(static_cast<int64_t>(e.index)).ErrorSet(e.err);
    out.push_back(std::move(batch));
    co_return out;
  }
  // These positions are vacant in res.results, so the overlay below passes over them and the
  // flagged messages keep their content.
  for (const branchMapError& e : res.errs) {
    batch.Get(static_cast<int64_t>(e.index)).ErrorSet(e.err);
    log_->Error("Branch error: %v", e.err);
  }
  Result<std::vector<branchMapError>> overlaid = overlayResult(batch, res.results);
  if (!overlaid.ok()) {
    for (size_t i = 0; i < n; ++i) batch.Get(static_cast<int64_t>(i)).ErrorSet(overlaid.error());
    out.push_back(std::move(batch));
    co_return out;
  }
  for (const branchMapError& e : *overlaid) {
    batch.Get(static_cast<int64_t>(e.index)).ErrorSet(e.err);
    log_->Error("Branch error: %v", e.err);
  }
  // Latency is recorded for batches that got through both halves, including those with errors on
  // single messages; the early returns above skip it.
  m_.latency->Timing(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  out.push_back(std::move(batch));
  co_return out;
}

// Each request position ends in one of two lists: child, if it goes to the processors, or skipped.
// Their sizes add up to n, which alignBranchResult relies on later to put the results back.
Task<BranchResult> Branch::createResult(Context ctx, AlignedParts requests,
                                        message::Batch reference) const {
  BranchResult res;
  const size_t n = requests.size();
  std::vector<size_t> skipped;
  std::vector<message::Part> child;
  child.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!requests[i]) {
      skipped.push_back(i);
      continue;
    }
    message::Part req = std::move(*requests[i]);
    // Without a request map the message goes on with its payload and metadata as received.
    if (!requestMap_) {
      child.push_back(std::move(req));
      continue;
    }
    // The mapping reads its input from reference, so the request's own payload is emptied first
    // and acts as a blank target for what the mapping assigns.
    req.SetBytes(value::Bytes());
    Result<std::optional<message::Part>> mapped =
        requestMap_->MapOnto(req, static_cast<int64_t>(i), reference);
    if (!mapped.ok()) {
      m_.error->Incr(1);
      log_->Debug("Failed to map request '%v': %v\n", i, mapped.error());
      // A failed mapping is entered twice: in skipped, so that the slot stays vacant and the
      // counts still agree, and in errs, so that the caller can flag the message.
      skipped.push_back(i);
      res.errs.push_back({i, vt::core::Errorf("request mapping failed: %w", mapped.error())});
      continue;
    }
    // No value without an error means that the mapping dropped the request. The position is
    // skipped and the origin message gets no error for it.
    if (!mapped->has_value()) {
      skipped.push_back(i);
      continue;
    }
    child.push_back(std::move(**mapped));
  }
  std::vector<message::Part> flat;
  // When no request is left the children are not run and flat stays empty. That is a normal
  // outcome: n skipped positions and no results still align. Running the children on nothing could
  // instead end in the zero messages error below.
  if (!child.empty()) {
    message::Batch child_batch(std::move(child));
    std::pair<message::SortGroup, message::Batch> tagged = message::NewSortGroup(child_batch);
    Batches in;
    in.push_back(std::move(tagged.second));
    Result<Batches> out = co_await component::processor::ExecuteAll(ctx, children_, std::move(in));
    Error err;
    if (!out.ok()) {
      err = vt::core::Errorf("child processors failed: %v", out.error());
    } else if (out->empty()) {
      err = Error("child processors resulted in zero messages");
    }
    if (err) {
      m_.error->Incr(1);
      log_->Error("Child processors failed: %v\n", err);
      res.err = std::move(err);
      co_return res;
    }
    // Children may split the batch into several, so the results are flattened before they are
    // counted. Reordering by tag is tried only if no message was lost or added; with a different
    // count the list goes on as it is, and alignBranchResult rejects it.
    flat = Flatten(*out);
    if (flat.size() == tagged.first.Len()) flat = ByTag(tagged.first, std::move(flat));
  }
  Result<AlignedParts> aligned = alignBranchResult(n, skipped, flat);
  if (!aligned.ok()) {
    m_.error->Incr(1);
    log_->Error(kAlignAdvice, aligned.error());
    res.err = aligned.error();
    co_return res;
  }
  res.results = std::move(*aligned);
  for (size_t j = 0; j < n; ++j) {
    if (!res.results[j]) continue;
    const Error& flag = res.results[j]->ErrorGet();
    if (!flag) continue;
    // The wrapped error is built before the reset, since flag may refer to storage inside the
    // result that the reset destroys. Vacating the slot keeps a failed result out of the result
    // mapping.
    res.errs.push_back({j, vt::core::Errorf("processors failed: %w", flag)});
    res.results[j].reset();
  }
  co_return res;
}

// The result mapping reads from a batch of the branch results and writes onto the origin message
// at the same index. A count mismatch fails before anything has been mapped, so origin is then
// still unchanged.
Result<std::vector<branchMapError>> Branch::overlayResult(message::Batch& origin,
                                                          const AlignedParts& results) const {
  if (origin.Len() != results.size()) {
    m_.error->Incr(1);
    return vt::core::Errorf(
        "message count returned from branch has diverged from the request, started with %v "
        "messages, finished with %v",
        origin.Len(), results.size());
  }
  std::vector<branchMapError> errs;
  if (resultMap_) {
    // The reference keeps the full length, with vacant positions left at their default, so that
    // index i means the same message in the reference, the results and the origin.
    message::Batch reference(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      if (results[i]) reference.Set(i, *results[i]);
    }
    for (size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) continue;
      message::Part target = origin.Get(static_cast<int64_t>(i));
      Result<std::optional<message::Part>> mapped =
          resultMap_->MapOnto(target, static_cast<int64_t>(i), reference);
      if (!mapped.ok()) {
        m_.error->Incr(1);
        log_->Debug("Failed to map result '%v': %v\n", i, mapped.error());
        errs.push_back({i, vt::core::Errorf("result mapping failed: %w", mapped.error())});
        continue;
      }
      // A mapping that yields no message leaves the origin message in place; a result map cannot
      // remove messages from the batch.
      if (mapped->has_value()) origin.Set(i, std::move(**mapped));
    }
  }
  // The sent counters cover the whole origin batch, including messages that were skipped, failed
  // or had no result map to run.
  m_.batchSent->Incr(1);
  m_.sent->Incr(static_cast<int64_t>(origin.Len()));
  return errs;
}

vt::core::Result<std::vector<BranchPath>> Branch::targetsUsed() const {
  std::vector<BranchPath> out;
  // Without a request map the list is empty.
  if (!requestMap_) return out;
  tarquish::query::TargetsResult t = requestMap_->QueryTargets(tarquish::query::TargetsContext());
  // An incomplete list could leave out a branch this one depends on.
  if (t.ctx.Exhausted()) {
    return vt::core::Errorf("request_map reads more than %v paths, too many to order by",
                            tarquish::query::TargetsContext::kMaxPaths);
  }
  for (const tarquish::query::TargetPath& p : t.paths) {
    // Other kinds of target are left out, since a BranchPath can express just metadata and payload
    // paths.
    if (p.Type == tarquish::query::TargetType::TargetMetadata ||
        p.Type == tarquish::query::TargetType::TargetValue) {
      out.push_back(ToPath(p));
    }
  }
  return out;
}

std::vector<BranchPath> Branch::targetsProvided() const {
  std::vector<BranchPath> out;
  if (!resultMap_) return out;
  for (const tarquish::mapping::TargetPath& p : resultMap_->AssignmentTargets()) {
    // Assignments to variables are left out of the list. Of the rest, a metadata target with
    // segment foo becomes {"metadata", "foo"}, and one that is not metadata gets "path" in front.
    if (p.Type == tarquish::mapping::TargetType::TargetVariable) continue;
    BranchPath path{p.Type == tarquish::mapping::TargetType::TargetMetadata ? "metadata" : "path"};
    path.insert(path.end(), p.Path.begin(), p.Path.end());
    out.push_back(std::move(path));
  }
  return out;
}

// Both mappings default to an empty string, which newBranchFromParsed turns into a null executor,
// so leaving the field out and setting it empty behave alike. The processors field has no default,
// and an empty list is refused there.
docs::FieldSpecs BranchFields() {
  return {
      docs::FieldTarquish("request_map",
                          "A tarquish mapping that describes how to create a request payload "
                          "suitable for the child processors of this branch. If left empty then "
                          "the branch will begin with an exact copy of the origin message "
                          "(including metadata).",
                          {value::Value::String("root = {\n\t\"id\": this.doc.id,\n\t\"content\": "
                                                "this.doc.body.text\n}"),
                           value::Value::String("root = if this.type == \"foo\" {\n\tthis.foo."
                                                "request\n} else {\n\tdeleted()\n}")})
          .HasDefault(value::Value::String("")),
      docs::FieldProcessor("processors",
                           "A list of processors to apply to mapped requests. When processing "
                           "message batches the resulting batch must match the size and ordering "
                           "of the input batch, therefore filtering, grouping should not be "
                           "performed within these processors.")
          .Array(),
      docs::FieldTarquish("result_map",
                          "A tarquish mapping that describes how the resulting messages from "
                          "branched processing should be mapped back into the original payload. "
                          "If left empty the origin message will remain unchanged (including "
                          "metadata).",
                          {value::Value::String("meta foo = metadata(\"bar\")\nroot.bar = this"),
                           value::Value::String("meta = metadata()"),
                           value::Value::String("root.foo_result = content().string()"),
                           value::Value::String("root.bar.body = this.body\nroot.bar.id = "
                                                "this.user.id"),
                           value::Value::String("root.raw_result = content().string()"),
                           value::Value::String("root.enrichments.foo = if metadata(\"request_"
                                                "failed\") != null {\n  throw(metadata(\"request_"
                                                "failed\"))\n} else {\n  this\n}"),
                           value::Value::String("meta = metadata().filter(v -> @.get(v.key) != "
                                                "null)")})
          .HasDefault(value::Value::String("")),
  };
}

docs::ComponentSpec BranchProcessorSpec() {
  // The summary and description are passed empty here and filled in below.
  docs::ComponentSpec s = FlowSpec("branch", "Composition", "", "");
  s.Summary =
      "The `branch` processor allows you to create a new request message via a tarquish "
      "mapping, execute a list of processors on the request messages, and, finally, map the "
      "result back into the source message using another mapping.";
  s.Description =
      "This is useful for preserving the original message contents when using processors that "
      "would otherwise replace the entire contents.\n\n### Metadata\n\nMetadata fields that are "
      "added to messages during branch processing will not be automatically copied into the "
      "resulting message. In order to do this you should explicitly declare in your "
      "`result_map` either a wholesale copy with `meta = metadata()`, or selective copies with "
      "`meta foo = metadata(\"bar\")` and so on. It is also possible to reference the metadata "
      "of the origin message in the `result_map` using the `@` operator.\n\n### Error Handling"
      "\n\nIf the `request_map` fails the child processors will not be executed. If the child "
      "processors themselves result in an (uncaught) error then the `result_map` will not be "
      "executed. If the `result_map` fails the message will remain unchanged. Under any of these "
      "conditions standard error handling methods can be used in order to filter, DLQ or "
      "recover the failed messages.\n\n### Conditional Branching\n\nIf the root of your request "
      "map is set to `deleted()` then the branch processors are skipped for the given message, "
      "this allows you to conditionally branch messages.";
  s.Config = docs::FieldObject("", "").WithChildren(BranchFields());
  return s;
}

// The mappings are parsed here, so a malformed one fails the construction of the processor and not
// the first batch. The children are built before either mapping is looked at.
Result<std::shared_ptr<Branch>> newBranchFromParsed(const docs::ParsedConfig& conf,
                                                    const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(Children children, FieldChildren(conf, {"processors"}, mgr));
  if (children.empty()) return Error("the branch processor requires at least one child processor");
  tarquish::mapping::ExecutorPtr request_map, result_map;
  VT_ASSIGN_OR_RETURN(std::string req_text, conf.FieldString({"request_map"}));
  if (!req_text.empty()) {
    Result<tarquish::mapping::ExecutorPtr> m = mgr->TarquEnvironment()->NewMapping(req_text);
    if (!m.ok()) return vt::core::Errorf("failed to parse request mapping: %w", m.error());
    request_map = std::move(*m);
  }
  VT_ASSIGN_OR_RETURN(std::string res_text, conf.FieldString({"result_map"}));
  if (!res_text.empty()) {
    Result<tarquish::mapping::ExecutorPtr> m = mgr->TarquEnvironment()->NewMapping(res_text);
    if (!m.ok()) return vt::core::Errorf("failed to parse result mapping: %w", m.error());
    result_map = std::move(*m);
  }
  return std::make_shared<Branch>(mgr, std::move(request_map), std::move(result_map),
                                  std::move(children));
}

Result<component::processor::V1Ptr> NewBranchProcessor(const docs::ParsedConfig& conf,
                                                       bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<Branch> b, newBranchFromParsed(conf, mgr));
  // Branch is returned without an auto-observed wrapper because it keeps its own counters, latency
  // and spans.
  return component::processor::V1Ptr(std::move(b));
}

}  // namespace morva::impl::pure
