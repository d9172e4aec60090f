#pragma once

// The public face of parsed mappings: running one on a bare value, the parse error users see,
// and what advanced plug-ins get to evaluate queries with.

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/error.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tarquish/text/runes.h"
#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::pub::tarquish {

namespace internal = ::morva::tarquish;
using value::Value;
using vt::core::Result;

// "root was deleted": Query and Overlay of a mapping that deleted its root. Compare by identity
// (core::Is).
const vt::core::Error& ErrRootDeleted();

// A failed parse with its position. It travels as the payload of a core::Error whose text is
// Text(); find it with core::As<ParseError>.
class ParseError : public vt::core::ErrorPayload {
 public:
  int64_t Line = 0;    // from 1
  int64_t Column = 0;  // from 1, in code points
  // The parse message with its "got" part, without the position.
  std::string Text() const { return iErr->Text(); }
  // The message with its line and column, the failing line and a caret under the column.
  std::string ErrorMultiline() const { return iErr->ErrorAtPositionStructured("", input); }

  internal::text::Runes input;                          // the whole text that was parsed
  std::shared_ptr<const internal::parser::Error> iErr;  // the failure itself
};

// A ParseError for a failure of parsing text, positioned by the failure's remaining input.
vt::core::Error NewParseError(std::string_view text,
                              std::shared_ptr<const internal::parser::Error> err);

// A parsed mapping.
class Executor {
 public:
  explicit Executor(std::shared_ptr<const internal::mapping::Executor> exec)
      : exec_(std::move(exec)) {}

  // Runs the mapping with v as this on an empty batch and returns the new root: v itself when
  // the mapping assigns nothing to the root, ErrRootDeleted when it deletes it.
  Result<Value> Query(const Value& v) const;
  // Runs the mapping with v as this and the content of onto as its starting root, leaving the
  // new root in onto: null when nothing was ever there, the delete marker (with
  // ErrRootDeleted) when the root was deleted. A failed run leaves onto as it was.
  vt::core::Error Overlay(const Value& v, Value* onto) const;

  // An untyped value offering Unwrap(), which gives the internal executor.
  std::any XUnwrapper() const;
  // The internal executor without the untyped detour, for the runtime's own message handles,
  // which run it once per message.
  friend const internal::mapping::Executor& XInternalExecutor(const Executor& e) {
    return *e.exec_;
  }

 private:
  std::shared_ptr<const internal::mapping::Executor> exec_;
};

struct executorUnwrapper {
  std::shared_ptr<const internal::mapping::Executor> child;
  std::shared_ptr<const internal::mapping::Executor> Unwrap() const { return child; }
};

// A query an advanced plug-in may evaluate.
class ExecFunction {
 public:
  explicit ExecFunction(internal::query::FunctionPtr fn) : fn_(std::move(fn)) {}
  const internal::query::FunctionPtr& fn() const { return fn_; }

 private:
  internal::query::FunctionPtr fn_;
};

// The evaluation during which an advanced plug-in runs. Valid only for that call: it refers to
// the evaluation's own state.
class ExecContext {
 public:
  explicit ExecContext(const internal::query::FunctionContext& ctx) : ctx_(ctx) {}
  // f's value, with the delete and nothing markers returned as ExecResultDelete and
  // ExecResultNothing values.
  Result<Value> Exec(const ExecFunction& f) const;
  // f's value as an integer (IToInt: exact numbers, and text with a base prefix).
  Result<int64_t> ExecToInt64(const ExecFunction& f) const;

 private:
  internal::query::FunctionContext ctx_;
};

// What Exec of ExecContext returns in place of the delete and nothing markers: values of these
// types, told apart from all others by their type.
class ExecResultDelete final : public value::Opaque {};
class ExecResultNothing final : public value::Opaque {};
bool IsExecResultDelete(const Value& v);
bool IsExecResultNothing(const Value& v);

}  // namespace morva::pub::tarquish
