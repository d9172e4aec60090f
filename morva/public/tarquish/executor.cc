/*
 * Runs parsed mappings on bare values and lets plug-ins evaluate queries, turning the engine's
 * delete and nothing markers into results a caller outside the engine can handle. Each mapping run
 * gets a fresh variable table and an empty batch, so variables do not carry over between runs.
 * Query and Overlay differ in where the root ends up: one returns it, the other writes it to the
 * caller's cell. ExecContext hands markers to plug-ins as opaque values instead.
 */
#include "morva/public/tarquish/executor.h"

#include <utility>

#include "morva/internal/message/batch.h"
#include "morva/internal/value/coerce.h"

namespace morva::pub::tarquish {

using value::Kind;
using vt::core::Error;

// Allocated once and never freed, so the reference outlives static destruction and callers can
// compare by identity.
const Error& ErrRootDeleted() {
  static const auto* e = new Error("root was deleted");
  return *e;
}

Error NewParseError(std::string_view text, std::shared_ptr<const internal::parser::Error> err) {
  auto p = std::make_shared<ParseError>();
  p->input = internal::text::Runes::FromUTF8(text);
  p->iErr = std::move(err);
  const internal::text::LineCol lc = internal::text::LineAndColOf(p->input, p->iErr->Input);
  p->Line = lc.line;
  p->Column = lc.column;
  // Read before p is moved into the payload below.
  std::string msg = p->Text();
  return Error::WithPayload(std::move(msg), std::move(p));
}

namespace {

// A context for running a mapping on a bare value: its named mappings, the caller's variables and
// an empty batch, with no message and no metadata.
internal::query::FunctionContext BareContext(const internal::mapping::Executor& exec,
                                             internal::query::VarTable* vars,
                                             message::Batch* empty) {
  // The context keeps raw pointers to vars and empty, so both must outlive the run.
  internal::query::FunctionContext ctx;
  ctx.Maps = &exec.Maps();
  ctx.Vars = vars;
  ctx.Index = 0;
  ctx.MsgBatch = empty;
  return ctx;
}

}  // namespace

Result<Value> Executor::Query(const Value& v) const {
  internal::query::VarTable vars;
  message::Batch empty;
  const internal::query::FunctionContext ctx = BareContext(*exec_, &vars, &empty);
  Result<Value> r = exec_->Exec(ctx.WithValue(v));
  if (!r.ok()) return r.error();
  if (r->is(Kind::kDelete)) return ErrRootDeleted();
  if (r->is(Kind::kNothing)) return v;
  return r;
}

Error Executor::Overlay(const Value& v, Value* onto) const {
  internal::query::VarTable vars;
  message::Batch empty;
  // The run writes into a copy-on-write shadow of the cell, which replaces it only on success.
  Value shadow = *onto;
  internal::query::FunctionContext ctx = BareContext(*exec_, &vars, &empty);
  // Shared with the assignment target below, so reads of the new value see the root as assigned so
  // far.
  ctx.NewValue = &shadow;
  const internal::mapping::AssignmentContext as{&vars, nullptr, &shadow};
  VT_RETURN_IF_ERROR(exec_->ExecOnto(ctx.WithValue(v), as));
  // Unlike a failed run, a deletion does change the cell even though an error is returned.
  if (shadow.is(Kind::kDelete)) {
    *onto = std::move(shadow);
    return ErrRootDeleted();
  }
  // Turned into null so that the marker does not reach the caller's cell.
  if (shadow.is(Kind::kNothing)) shadow = Value();
  *onto = std::move(shadow);
  return {};
}

std::any Executor::XUnwrapper() const { return executorUnwrapper{exec_}; }

namespace {

const Value& DeleteResult() {
  static const auto* v = new Value(Value::FromOpaque(std::make_shared<ExecResultDelete>()));
  return *v;
}

const Value& NothingResult() {
  static const auto* v = new Value(Value::FromOpaque(std::make_shared<ExecResultNothing>()));
  return *v;
}

}  // namespace

Result<Value> ExecContext::Exec(const ExecFunction& f) const {
  Result<Value> r = f.fn()->Exec(ctx_);
  if (!r.ok()) return r.error();
  if (r->is(Kind::kDelete)) return DeleteResult();
  if (r->is(Kind::kNothing)) return NothingResult();
  return r;
}

Result<int64_t> ExecContext::ExecToInt64(const ExecFunction& f) const {
  Result<Value> r = f.fn()->Exec(ctx_);
  if (!r.ok()) return r.error();
  // Markers are not translated here; they go to IToInt like other values.
  return value::IToInt(*r);
}

bool IsExecResultDelete(const Value& v) {
  // The kind is tested first, so opaque() is read only from an opaque value.
  return v.is(Kind::kOpaque) && dynamic_cast<const ExecResultDelete*>(v.opaque().get()) != nullptr;
}

bool IsExecResultNothing(const Value& v) {
  return v.is(Kind::kOpaque) && dynamic_cast<const ExecResultNothing*>(v.opaque().get()) != nullptr;
}

}  // namespace morva::pub::tarquish
